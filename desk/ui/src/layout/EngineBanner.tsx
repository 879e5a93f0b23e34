import { HeartPulse } from "lucide-react";
import { useEffect, useState } from "react";
import { engineBanner, offerRestartAsAdmin, type CaptureStatus } from "../lib/banner";
import { errorText } from "../lib/errors";
import { inShell, invoke } from "../shell/bridge";
import { CMD } from "../shell/commands";
import { toast } from "../store/toasts";
import { useUiStore } from "../store/uiStore";
import { useNow } from "./useNow";

function useCaptureStatus(): CaptureStatus | null {
  const [capture, setCapture] = useState<CaptureStatus | null>(null);
  useEffect(() => {
    if (!inShell()) return;
    let live = true;
    const read = () =>
      invoke<CaptureStatus>(CMD.getWindivertStatus).then(
        (c) => live && setCapture(c ?? null),
        () => {},
      );
    void read();
    const id = window.setInterval(read, 30_000);
    return () => {
      live = false;
      window.clearInterval(id);
    };
  }, []);
  return capture;
}

export function EngineBanner() {
  const status = useUiStore((s) => s.engineStatus);
  const stats = useUiStore((s) => s.engineStats);
  const now = useNow(1000);
  const capture = useCaptureStatus();
  const [restarting, setRestarting] = useState(false);
  const shell = inShell();

  if (!shell) {
    return (
      <div className="engine-banner tone-info" role="status" data-testid="engine-banner">
        <strong>Browser demo</strong>
        <span>No desktop shell is attached: there is no engine, nothing is captured, and any sample values are labelled as demo data.</span>
      </div>
    );
  }

  const offered = offerRestartAsAdmin(capture, status.data_source);
  const b = engineBanner(status, stats, now, offered);
  const restart = async () => {
    setRestarting(true);
    try {
      await invoke(CMD.relaunchElevated);
    } catch (err) {
      toast({ tone: "error", title: "Could not restart elevated", body: errorText(err) || "Unknown error.", ttlMs: 5000 });
    } finally {
      setRestarting(false);
    }
  };
  return (
    <div className={`engine-banner tone-${b.tone}`} role={b.tone === "alert" ? "alert" : "status"} data-testid="engine-banner">
      <strong>{b.title}</strong>
      <span>{b.detail}</span>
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
      {offered && (
        <button type="button" onClick={() => void restart()} disabled={restarting}>
          {restarting ? "Restarting…" : "Restart as administrator"}
        </button>
      )}
    </div>
  );
}
