// Network: who talks to whom right now, as a force-directed graph of
// processes and destinations built from the live flows.

import { useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { drillDown } from "../app/links";
import { ScreenFrame } from "../layout/ScreenFrame";
import { useNow } from "../layout/useNow";
import { ageText } from "../lib/format";
import { GraphPlacer, type GraphNode } from "../lib/forceGraph";
import { useLiveUiPick } from "../store/uiStore";
import { WireInput } from "../widgets/WireField";
import { wireTextLine } from "../lib/wireText";
import { WireText } from "../widgets/WireText";

const W = 960;
const H = 600;

// Kept beside the screen, not in it: opening the screen again places the
// graph where it was, laid out again only as far as the flows changed.
const placer = new GraphPlacer(W, H);

function drill(n: GraphNode) {
  if (n.kind === "process") drillDown({ tab: "connections", storageKey: "conn:filters", filters: { proc: n.label }, label: n.label });
  else drillDown({ tab: "connections", storageKey: "conn:filters", filters: { dest: n.label }, label: n.label });
}

export default function NetworkScreen() {
  const { flows, lastPacketAt } = useLiveUiPick((s) => ({ flows: s.flows, lastPacketAt: s.lastPacketAt }));
  const now = useNow(1000);
  const [chosen, setChosen] = useState<string | null>(null);
  const [find, setFind] = useState("");
  const [view, setView] = useState({ x: 0, y: 0, k: 1 });
  const drag = useRef<{ x: number; y: number; vx: number; vy: number } | null>(null);
  const graph = useMemo(() => placer.place(flows), [flows]);
  const pos = new Map(graph.nodes.map((n) => [n.id, n]));
  const needle = find.trim().toLowerCase();
  const near = chosen ? new Set(graph.edges.flatMap((e) => (e.a === chosen || e.b === chosen ? [e.a, e.b] : []))) : null;
  const down = (e: ReactPointerEvent) => {
    drag.current = { x: e.clientX, y: e.clientY, vx: view.x, vy: view.y };
  };
  const move = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (d) setView({ ...view, x: d.vx + (e.clientX - d.x), y: d.vy + (e.clientY - d.y) });
  };
  return (
    <ScreenFrame panel="network">
      <p className="not-built-title">Who is talking to whom on my machine right now?</p>
      <p className="muted">
        Live process ↔ destination topology. Click a node to highlight its connections · click again to drill into Connections. Drag to pan · scroll to zoom.
      </p>
      <div className="row-actions">
        <label>
          <span className="sr-only">Find node</span>
          <WireInput value={find} onValue={setFind} placeholder="Find node…" aria-label="Find node" />
        </label>
        <span className="muted" data-testid="network-meta">
          store flows · {flows.length}
          {lastPacketAt !== null && ` · data ${ageText(Math.max(0, now - lastPacketAt))} old`}
        </span>
      </div>
      {graph.nodes.length === 0 ? (
        <p className="muted" data-testid="network-empty">
          Waiting for flows
        </p>
      ) : (
        <svg
          width="100%"
          viewBox={`0 0 ${W} ${H}`}
          role="img"
          aria-label="Process and destination graph"
          data-testid="network-graph"
          data-nodes={graph.nodes.length}
          onPointerDown={down}
          onPointerMove={move}
          onPointerUp={() => (drag.current = null)}
          onWheel={(e) => setView({ ...view, k: Math.min(4, Math.max(0.25, view.k * (e.deltaY < 0 ? 1.1 : 1 / 1.1))) })}
          style={{ background: "var(--panel, #0d1117)", touchAction: "none" }}
        >
          <g transform={`translate(${view.x} ${view.y}) scale(${view.k})`}>
            {graph.edges.map((e, i) => {
              const a = pos.get(e.a)!;
              const b = pos.get(e.b)!;
              const dim = near !== null && !(e.a === chosen || e.b === chosen);
              return <line key={i} x1={a.x} y1={a.y} x2={b.x} y2={b.y} stroke={e.blocked ? "#f85149" : "#8b949e"} strokeOpacity={dim ? 0.08 : 0.5} strokeWidth={Math.min(4, 1 + Math.log2(e.count))} />;
            })}
            {graph.nodes.map((n) => {
              const hit = needle !== "" && n.label.toLowerCase().includes(needle);
              const dim = (near !== null && !near.has(n.id)) || (needle !== "" && !hit);
              return (
                <g
                  key={n.id}
                  data-node={n.kind}
                  opacity={dim ? 0.25 : 1}
                  style={{ cursor: "pointer" }}
                  onPointerDown={(e) => e.stopPropagation()}
                  onClick={() => (chosen === n.id ? drill(n) : setChosen(n.id))}
                >
                  <circle cx={n.x} cy={n.y} r={4 + Math.min(10, Math.sqrt(n.weight) * 2)} fill={n.kind === "process" ? "#d2a8ff" : "#58a6ff"} stroke={hit ? "#f0f6fc" : "none"} strokeWidth={2} />
                  <title>{wireTextLine(n.label)}</title>
                </g>
              );
            })}
          </g>
        </svg>
      )}
      {chosen && pos.get(chosen) && (
        <p>
          Selected: <WireText text={pos.get(chosen)!.label} max={120} />{" "}
          <button type="button" className="ghost" onClick={() => setChosen(null)}>
            Clear
          </button>
        </p>
      )}
    </ScreenFrame>
  );
}
