import { useState } from "react";
import { NotificationCentreContent } from "../layout/NotificationCentre";
import { ScreenFrame } from "../layout/ScreenFrame";
import { useNow } from "../layout/useNow";
import { readFlag, writeText } from "../lib/prefs";
import { ageText, useToastState } from "../store/toasts";
import { WireText } from "../widgets/WireText";

const TELEMETRY_KEY = "quarnel-pref-telemetry";

export default function NotificationsScreen() {
  const history = useToastState((s) => s.history);
  const now = useNow(5000);
  const [telemetry, setTelemetry] = useState(() => readFlag(TELEMETRY_KEY, false));
  return (
    <ScreenFrame panel="notifications">
      <section className="card" aria-labelledby="recent-activity">
        <h2 id="recent-activity">Recent activity</h2>
        {history.length === 0 ? (
          <p className="muted" data-testid="recent-empty">
            No notifications yet this session. Toasts you receive will appear here for quick reference.
          </p>
        ) : (
          <>
            <ul className="notification-list" data-testid="recent-list">
              {history.slice(0, 5).map((h) => (
                <li key={h.id} data-intent={h.intent}>
                  <strong>
                    <WireText text={h.title} max={200} />
                  </strong>{" "}
                  <span className="muted">{ageText(Date.parse(h.timestamp), now)}</span>
                </li>
              ))}
            </ul>
            <p className="muted">{history.length} total this session</p>
          </>
        )}
      </section>
      <NotificationCentreContent />
      <section className="card">
        <label className="switch">
          <input
            type="checkbox"
            role="switch"
            checked={telemetry}
            onChange={(e) => {
              // Nothing is sent: the switch only records the operator's choice.
              setTelemetry(e.target.checked);
              writeText(TELEMETRY_KEY, e.target.checked ? "1" : "0");
            }}
          />
          Anonymous usage telemetry <span className="chip">preview</span>
        </label>
      </section>
      <p className="muted keyboard-hints">
        <kbd>A</kbd> allow · <kbd>S</kbd> always allow · <kbd>B</kbd> block · <kbd>X</kbd> always block · <kbd>Esc</kbd> dismiss · <kbd>?</kbd> shortcuts
      </p>
    </ScreenFrame>
  );
}
