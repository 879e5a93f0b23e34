// The update notice (bottom-left): the offered version and its notes, "Install"
// with the download's progress, then the relaunch through the framework's
// process plugin; "Later" hides this version's notice only.

import { useEffect, useState } from "react";
import { errorText } from "../lib/errors";
import { readText, writeText } from "../lib/prefs";
import { updateChannel } from "../lib/rollout";
import { dismissedKey, installErrorText, progressOf } from "../lib/updateProgress";
import { subscribe } from "../shell/bridge";
import { call, PROCESS_RESTART } from "../shell/commands";
import { useGuidance } from "../store/guidance";
import "./guidance.css";

type Phase = { kind: "offer" } | { kind: "downloading"; progress: number } | { kind: "relaunching" } | { kind: "failed"; error: string };

export function UpdateNotice() {
  const update = useGuidance((s) => s.update);
  const [phase, setPhase] = useState<Phase>({ kind: "offer" });
  const [hidden, setHidden] = useState<string | null>(null);
  const version = update.kind === "available" ? update.version : null;
  useEffect(() => {
    setPhase({ kind: "offer" });
  }, [version]);
  if (update.kind !== "available" || hidden === update.version) return null;
  if (phase.kind === "offer" && readText(dismissedKey(update.version)) === "1") return null;
  const later = () => {
    writeText(dismissedKey(update.version), "1");
    setHidden(update.version);
  };
  const install = async () => {
    setPhase({ kind: "downloading", progress: 0 });
    useGuidance.setState({ installing: true });
    const release = subscribe("update-progress", (p) =>
      setPhase((cur) => (cur.kind === "downloading" ? { kind: "downloading", progress: progressOf(p, cur.progress) } : cur)),
    );
    try {
      await call("install_verified_update", { channel: updateChannel() });
      setPhase({ kind: "relaunching" });
      await call(PROCESS_RESTART);
    } catch (err) {
      setPhase({ kind: "failed", error: installErrorText(errorText(err)) });
    } finally {
      release();
      useGuidance.setState({ installing: false });
    }
  };
  return (
    <aside className="update-notice" role="status" aria-label="Update available" data-testid="update-notice" data-phase={phase.kind}>
      <h3>Update available</h3>
      <p>
        <strong>v{update.version}</strong> {update.date && <span className="muted">{update.date}</span>}
      </p>
      {update.notes && <p className="update-notes">{update.notes.slice(0, 2000)}</p>}
      <p className="muted">Active enforcement survives the swap via persistent WFP filters.</p>
      {phase.kind === "downloading" && (
        <p data-testid="update-progress">
          <progress max={1} value={phase.progress} /> {`Downloading… ${Math.round(phase.progress * 100)}%`}
        </p>
      )}
      {phase.kind === "relaunching" && <p>Installed — relaunching…</p>}
      {phase.kind === "failed" && (
        <p className="warn" role="alert">
          {phase.error}
        </p>
      )}
      {(phase.kind === "offer" || phase.kind === "failed") && (
        <footer className="dialog-actions">
          <button type="button" className="ghost" onClick={later}>
            Later
          </button>
          <button type="button" onClick={() => void install()}>
            Install
          </button>
        </footer>
      )}
    </aside>
  );
}
