import { HeartPulse } from "lucide-react";
import { useState } from "react";
import { classifyError, errorText } from "../lib/errors";
import { call } from "../shell/commands";
import { notify } from "../store/toasts";
import { WireText } from "../widgets/WireText";
import { useEngineView } from "./engineState";

export function EngineBanner() {
  const { shell, banner: b, posture, restartOffered, readError } = useEngineView();
  const [restarting, setRestarting] = useState(false);

  if (!shell) {
    return (
      <div className="engine-banner tone-info" role="status" data-testid="engine-banner">
        <strong>Browser demo</strong>
        <span>No desktop shell is attached: there is no engine, nothing is captured, and any sample values are labelled as demo data.</span>
      </div>
    );
  }

  const restart = async () => {
    setRestarting(true);
    try {
      await call("relaunch_elevated");
    } catch (err) {
      notify({ intent: "error", title: "Could not restart elevated", description: errorText(err) || "Unknown error.", durationMs: 5000 });
    } finally {
      setRestarting(false);
    }
  };
  return (
    <div className={`engine-banner tone-${b.tone}`} role={b.tone === "alert" ? "alert" : "status"} data-testid="engine-banner" data-kind={b.kind}>
      <strong>{b.title}</strong>
      <span className={`banner-posture posture-${posture.rail.toLowerCase().replace(/\s+/g, "-")}`} data-testid="banner-posture" title={posture.detail}>
        {posture.rail}
      </span>
      <span>
        <WireText text={b.detail} wrap max={1024} />
      </span>
      {b.counters && (
        <span className="mono">
          frames {b.counters.frames}
          {b.counters.dropped !== undefined && ` · dropped ${b.counters.dropped}`}
        </span>
      )}
      {b.heart && (
        <span className="heart" title="Heartbeat age">
          <HeartPulse size={12} aria-hidden /> {b.heart}
        </span>
      )}
      {restartOffered && (
        <button type="button" onClick={() => void restart()} disabled={restarting}>
          {restarting ? "Restarting…" : "Restart as administrator"}
        </button>
      )}
      {readError !== null && (
        <span className="banner-error" role="alert" data-testid="engine-read-error">
          Status could not be read — {classifyError(readError).title}:{" "}
          <WireText text={classifyError(readError).body} max={300} />
        </span>
      )}
    </div>
  );
}
