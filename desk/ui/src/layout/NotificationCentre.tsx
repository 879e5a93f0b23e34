import * as Dialog from "@radix-ui/react-dialog";
import { AlertCircle, AlertTriangle, CheckCircle2, Info } from "lucide-react";
import { useEffect, useState } from "react";
import { onSignal } from "../shell/bridge";
import type { PromptStyle } from "../lib/prompts";
import { setPromptGrouping, setPromptStyle, usePromptPick } from "../store/prompts";
import { ageText, filterHistory, useToasts, useToastState, type HistoryFilter, type Intent } from "../store/toasts";
import { useNow } from "./useNow";
import { WireText } from "../widgets/WireText";

import { CLOSE_NOTIFICATIONS } from "./notificationSignals";

export const STYLES: ReadonlyArray<[PromptStyle, string, string]> = [
  ["toast", "Toast (recommended)", "Bottom-right notification stack. Non-blocking; keep working while deciding."],
  ["banner", "Banner", "Slim warn-tinted strip above the panel content. One prompt visible at a time."],
  ["modal", "Modal", "Centred dialog with a dimmed backdrop. Most intrusive — captures full attention."],
];

const FILTERS: ReadonlyArray<[HistoryFilter, string]> = [
  ["all", "All"],
  ["error", "Errors"],
  ["warn", "Warnings"],
  ["info", "Info"],
  ["success", "Success"],
];

const ICONS: Record<Intent, typeof Info> = { error: AlertCircle, warn: AlertTriangle, info: Info, success: CheckCircle2 };

/** The sheet from the right (mounted while open); Esc or the close signal closes it. */
export function NotificationCentre({ onClose }: { onClose(): void }) {
  useEffect(() => {
    useToasts.getState().markAllRead();
    return onSignal(CLOSE_NOTIFICATIONS, onClose);
  }, [onClose]);
  return (
    <Dialog.Root open onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="sheet" data-testid="notification-centre">
          <Dialog.Title>Notifications</Dialog.Title>
          <Dialog.Description className="muted">Session toast history + prompt style. Press Esc to close.</Dialog.Description>
          <NotificationCentreContent />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

/** The prompt-style section and the history with its filters; the centre and the Notifications screen share it. */
export function NotificationCentreContent() {
  return (
    <>
      <PromptStyleSection />
      <HistorySection />
    </>
  );
}

function PromptStyleSection() {
  const { style, grouping } = usePromptPick((s) => ({ style: s.style, grouping: s.grouping }));
  return (
    <section className="card" aria-labelledby="prompt-style-title">
      <h2 id="prompt-style-title">Connection Prompt Style</h2>
      <p className="muted">How Quarnel asks you to allow or deny new connections.</p>
      <div className="style-cards">
        {STYLES.map(([id, label, text]) => (
          <button key={id} type="button" className={style === id ? "style-card active" : "style-card"} aria-pressed={style === id} onClick={() => setPromptStyle(id)}>
            <strong>{label}</strong> {style === id && <span className="chip">Active</span>}
            <span className="muted">{text}</span>
            {id === "toast" && style === "toast" && (
              <label className="switch" onClick={(e) => e.stopPropagation()}>
                <input type="checkbox" role="switch" checked={grouping} onChange={(e) => setPromptGrouping(e.target.checked)} />
                Group same-process requests in the inbox
                <span className="muted">
                  Multiple connections from the same process collapse into one entry with bulk Allow/Block actions. Recommended.
                </span>
              </label>
            )}
          </button>
        ))}
      </div>
    </section>
  );
}

function HistorySection() {
  const history = useToastState((s) => s.history);
  const [filter, setFilter] = useState<HistoryFilter>("all");
  const now = useNow(5000);
  const shown = filterHistory(history, filter);
  const label = FILTERS.find(([f]) => f === filter)![1];
  return (
    <section className="card" aria-labelledby="centre-title">
      <h2 id="centre-title">Notification Center</h2>
      <button type="button" className="ghost" onClick={() => useToasts.getState().clearHistory()}>
        Clear all
      </button>
      <div className="chips" role="group" aria-label="Filter">
        {FILTERS.map(([f, text]) => (
          <button key={f} type="button" className={filter === f ? "chip active" : "chip"} aria-pressed={filter === f} data-filter={f} onClick={() => setFilter(f)}>
            {text} <span className="count">{filterHistory(history, f).length}</span>
          </button>
        ))}
      </div>
      {shown.length === 0 ? (
        history.length === 0 ? (
          <div className="empty" data-testid="centre-empty">
            <strong>No notifications yet</strong>
            <p className="muted">Toasts that fire while you're working will be archived here.</p>
          </div>
        ) : (
          <div className="empty" data-testid="centre-empty">
            <strong>No {label} notifications</strong>
            <p className="muted">Try a different filter or clear to see all.</p>
          </div>
        )
      ) : (
        <ul className="notification-list" data-testid="centre-list">
          {shown.map((h) => {
            const Icon = ICONS[h.intent];
            return (
              <li key={h.id} data-intent={h.intent}>
                <Icon size={14} aria-hidden />
                <strong>
                  <WireText text={h.title} max={200} />
                </strong>
                {h.description && (
                  <div className="clamp-2">
                    <WireText text={h.description} wrap max={400} />
                  </div>
                )}
                <span className="muted">{ageText(Date.parse(h.timestamp), now)}</span>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
