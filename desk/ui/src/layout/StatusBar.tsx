import { Pause, Play } from "lucide-react";
import { ageText, clockText, formatRate } from "../lib/format";
import { inShell } from "../shell/bridge";
import { useUiStore } from "../store/uiStore";
import { useNow } from "./useNow";

/** No packet for this long in a live source shows the stale warning. */
export const STALE_AFTER_MS = 30_000;
const LIVE_SOURCES = new Set(["engine", "pipe", "observe", "conntrack"]);

export function StatusBar({ profileName }: { profileName: string }) {
  const s = useUiStore();
  const now = useNow(1000);
  const live = inShell() && s.engineStatus.engine_running === true && LIVE_SOURCES.has(s.engineStatus.data_source ?? "");
  const since = s.lastPacketAt ?? null;
  const stale = live && since !== null && now - since > STALE_AFTER_MS;
  return (
    <footer className="status-bar">
      <span title="Events per second">{s.eventRate.toFixed(1)} ev/s</span>
      <span title="Throughput">{formatRate(s.throughputBps)}</span>
      <span title="Active flows">{s.flows.filter((f) => !f.closed).length} flows</span>
      <span title="Rules loaded">{s.rules.length} rules</span>
      <span title="Active profile">{profileName}</span>
      <button
        type="button"
        className="ghost"
        title={s.paused && s.pausedAt ? `Resume live data (paused at ${clockText(s.pausedAt)})` : "Pause live data"}
        onClick={() => s.setPaused(!s.paused)}
      >
        {s.paused ? <Play size={12} /> : <Pause size={12} />} {s.paused ? "Paused" : "Live"}
      </button>
      {stale && since !== null && <span className="stale">STALE {ageText(now - since)}</span>}
    </footer>
  );
}
