import { Pause, Play } from "lucide-react";
import { ageText, clockText, formatRate } from "../lib/format";
import { inShell } from "../shell/bridge";
import { useUi, useUiPick } from "../store/uiStore";
import { useNow } from "./useNow";

/** No packet for this long in a live source shows the stale warning. */
export const STALE_AFTER_MS = 30_000;
const LIVE_SOURCES = new Set(["engine", "pipe", "observe", "conntrack"]);

/** "STALE <age>" when a live source has sent nothing for a while; null otherwise. */
export function staleText(live: boolean, lastPacketAt: number | null, now: number): string | null {
  if (!live || lastPacketAt === null || now - lastPacketAt <= STALE_AFTER_MS) return null;
  return `STALE ${ageText(now - lastPacketAt)}`;
}

function Stale() {
  const { running, source, since } = useUiPick((s) => ({
    running: s.engineStatus.engine_running === true,
    source: s.engineStatus.data_source ?? "",
    since: s.lastPacketAt,
  }));
  const now = useNow(1000);
  const text = staleText(inShell() && running && LIVE_SOURCES.has(source), since, now);
  return text === null ? null : <span className="stale">{text}</span>;
}

const COUNT = new Intl.NumberFormat("en-US");

/** Live events the page could not take in time, dropped and counted by the shell. */
function Dropped() {
  const n = useUi((s) => s.streamDropped);
  if (n <= 0) return null;
  return (
    <span className="stale" data-testid="stream-dropped" title="Live events the page could not take in time were dropped by the shell; the counts and tables above miss them">
      {COUNT.format(n)} events dropped
    </span>
  );
}

export function StatusBar({ profileName }: { profileName: string }) {
  const eventRate = useUi((s) => s.eventRate);
  const throughput = useUi((s) => s.throughputBps);
  const activeFlows = useUi((s) => s.flows.reduce((n, f) => (f.closed ? n : n + 1), 0));
  const rules = useUi((s) => s.rules.length);
  const { paused, pausedAt } = useUiPick((s) => ({ paused: s.paused, pausedAt: s.pausedAt }));
  const setPaused = useUi((s) => s.setPaused);
  return (
    <footer className="status-bar">
      <span title="Events per second">{eventRate.toFixed(1)} ev/s</span>
      <span title="Throughput">{formatRate(throughput)}</span>
      <span title="Active flows">{activeFlows} flows</span>
      <span title="Rules loaded">{rules} rules</span>
      <span title="Active profile">{profileName}</span>
      <button
        type="button"
        className="ghost"
        title={paused && pausedAt ? `Resume live data (paused at ${clockText(pausedAt)})` : "Pause live data"}
        onClick={() => setPaused(!paused)}
      >
        {paused ? <Play size={12} /> : <Pause size={12} />} {paused ? "Paused" : "Live"}
      </button>
      <span id="status-lockdown" />
      <Stale />
      <Dropped />
    </footer>
  );
}
