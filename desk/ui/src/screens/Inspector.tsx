import { useEffect } from "react";
import { ScreenFrame } from "../layout/ScreenFrame";
import { destText, httpHost } from "../lib/flowTraits";
import { clockText } from "../lib/format";
import { isTypingTarget } from "../lib/keys";
import { useUi, useUiPick, useUiStore } from "../store/uiStore";
import type { Flow } from "../store/pipeline";
import { WireText } from "../widgets/WireText";
import { Row } from "./connectionParts";

const BOGON_UNKNOWN = "Bogon classification is only computed by the engine; conntrack/observe leave it unknown.";

const yesNo = (b: boolean) => (b ? "yes" : "no");

/** The flow next to the selected one in the live list (newest first); null at either end or when it left the list. */
export function neighbourFlow(flows: readonly Pick<Flow, "uid">[], uid: string | null, by: -1 | 1): string | null {
  const i = uid === null ? -1 : flows.findIndex((f) => f.uid === uid);
  if (i < 0) return null;
  return flows[i + by]?.uid ?? null;
}

function FlowDetails({ flow }: { flow: Flow }) {
  const engineBogons = flow.source === "engine" || flow.source === "pipe";
  return (
    <section data-section="Flow details" data-testid="flow-details">
      <h3>Flow details</h3>
      <dl>
        <Row label="Process" value={flow.process} />
        <Row label="Path" value={flow.process_path} />
        <Row label="Verdict" value={flow.verdict} />
        <Row label="Protocol" value={flow.protocol} />
        <Row label="Direction" value={flow.direction} />
        <Row label="TCP flags" value={flow.tcp_flags} />
        <Row label="Source" value={flow.src} />
        <Row label="Destination" value={flow.dst} />
        <Row label="Domain" value={flow.domain} />
        <Row label="SNI" value={flow.tls_sni} />
        <Row label="HTTP host" value={httpHost(flow)} />
        <Row label="JA4" value={flow.ja4} />
        <Row label="Bogon" value={engineBogons ? `source ${yesNo(flow.src_is_bogon)} · destination ${yesNo(flow.dst_is_bogon)}` : BOGON_UNKNOWN} />
        <Row label="First seen" value={clockText(flow.firstSeen)} />
        <Row label="Last seen" value={clockText(flow.lastSeen)} />
        <Row label="Bytes" value={flow.bytes > 0 ? flow.bytes : "n/a"} />
        <Row label="Packets" value={flow.packets} />
        <Row label="Closed" value={flow.closed ? "yes" : "no — live"} />
      </dl>
    </section>
  );
}

/**
 * The flow that Connections, Events or a link chose ("quarnel:select-flow" sets `inspectedFlowId`), with
 * the way to step through the live list. Only the flow's details are drawn so far.
 */
export default function InspectorScreen() {
  const { selected, flows } = useUiPick((s) => ({ selected: s.inspectedFlowId, flows: s.flows }));
  const paused = useUi((s) => s.paused);
  const select = (uid: string | null) => useUiStore.getState().patch({ inspectedFlowId: uid });
  const flow = selected === null ? undefined : flows.find((f) => f.uid === selected);
  const prev = neighbourFlow(flows, selected, -1);
  const next = neighbourFlow(flows, selected, 1);
  useEffect(() => {
    const down = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || isTypingTarget(e.target)) return;
      const to = e.key === "k" || e.key === "K" ? prev : e.key === "j" || e.key === "J" ? next : undefined;
      if (to) {
        e.preventDefault();
        useUiStore.getState().patch({ inspectedFlowId: to });
      }
    };
    window.addEventListener("keydown", down);
    return () => window.removeEventListener("keydown", down);
  }, [prev, next]);
  return (
    <ScreenFrame panel="inspector">
      {selected === null ? (
        <div className="empty" data-testid="inspector-empty">
          <p className="not-built-title">Inspect any connection</p>
          <p className="muted">Click a row in Connections to bring it here.</p>
        </div>
      ) : (
        <>
          <div className="conn-header" data-testid="inspected" data-uid={selected}>
            {flow ? (
              <strong>
                <WireText text={`${flow.process} → ${destText(flow)}${flow.dst_port !== null ? `:${flow.dst_port}` : ""}`} max={120} />
              </strong>
            ) : (
              <span className="muted">This flow is no longer in the live list.</span>
            )}
            {flow && !flow.closed && !paused && <span className="dot live">LIVE</span>}
            <button type="button" className="ghost" disabled={!prev} onClick={() => prev && select(prev)}>
              Previous flow (K)
            </button>
            <button type="button" className="ghost" disabled={!next} onClick={() => next && select(next)}>
              Next flow (J)
            </button>
            <button type="button" className="ghost" onClick={() => select(null)}>
              Clear
            </button>
          </div>
          {flow && <FlowDetails flow={flow} />}
          <p className="muted" data-testid="inspector-tabs-later">
            Related, Port flow, Security, Lineage, Why?, Protocol and Raw are not built yet.
          </p>
        </>
      )}
    </ScreenFrame>
  );
}
