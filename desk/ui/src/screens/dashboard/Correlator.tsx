// The timeline correlator: flows, detections, rule hits and DNS on one time
// axis over the Dashboard's window. A marker opens the panel its lane belongs to.

import { useMemo } from "react";
import { useNow } from "../../layout/useNow";
import { TIME_WINDOW_MS } from "../../lib/dashboardLive";
import { isPlainObject } from "../../lib/guards";
import type { PanelId } from "../../lib/panels";
import { navActions } from "../../store/nav";
import { useLiveUiPick, useUi } from "../../store/uiStore";

const MARKERS_PER_LANE = 200;

/** A detection's time in ms, from whichever time field it carries. */
export function recordTime(d: unknown): number | null {
  if (!isPlainObject(d)) return null;
  for (const k of ["ts_ms", "timestamp_ms", "at_ms", "ts"]) {
    const v = d[k];
    if (typeof v === "number" && Number.isFinite(v) && v > 0) return v;
  }
  for (const k of ["timestamp", "time"]) {
    const v = d[k];
    if (typeof v === "string") {
      const t = Date.parse(v);
      if (Number.isFinite(t)) return t;
    }
  }
  return null;
}

export default function Correlator({ timeWindow }: { timeWindow: string }) {
  const { flows, detections, rows, dns } = useLiveUiPick((s) => ({
    flows: s.flows,
    detections: s.detections,
    rows: s.liveConnections,
    dns: s.liveDns,
  }));
  const paused = useUi((s) => s.paused);
  const now = useNow(paused ? 60_000 : 2000);
  const lanes = useMemo(() => {
    const all: Array<[string, PanelId, number[]]> = [
      ["Flows", "connections", flows.map((f) => f.firstSeen)],
      ["Detections", "threats", detections.map(recordTime).filter((t): t is number => t !== null)],
      ["Rule hits", "rules", rows.filter((r) => r.matched_rule).map((r) => r.ts)],
      ["DNS", "dns", dns.map((r) => r.ts)],
    ];
    const times = all.flatMap(([, , t]) => t);
    const span = TIME_WINDOW_MS[timeWindow] ?? Math.max(60_000, now - Math.min(now, ...times));
    return { start: now - span, span, lanes: all.map(([n, p, t]) => [n, p, t.filter((x) => x >= now - span && x <= now).slice(-MARKERS_PER_LANE)] as const) };
  }, [flows, detections, rows, dns, timeWindow, now]);
  return (
    <svg viewBox="0 0 1000 130" className="dash-correlator" role="img" aria-label="Timeline correlator">
      {lanes.lanes.map(([name, panel, ts], i) => (
        <g key={name} transform={`translate(0, ${i * 32 + 4})`}>
          <text x={0} y={16} className="lane-name">
            {name} ({ts.length})
          </text>
          <line x1={130} x2={1000} y1={12} y2={12} className="lane-line" />
          {ts.map((t, j) => (
            <circle
              key={j}
              cx={130 + ((t - lanes.start) / lanes.span) * 870}
              cy={12}
              r={4}
              className={`marker m-${i}`}
              onClick={() => navActions().open(panel)}
            >
              <title>{`${name} · ${new Date(t).toLocaleTimeString()}`}</title>
            </circle>
          ))}
        </g>
      ))}
    </svg>
  );
}
