import { useEffect, useLayoutEffect, useState } from "react";
import { ScreenFrame } from "../layout/ScreenFrame";
import { destText, httpHost } from "../lib/flowTraits";
import { isBlockedVerdict } from "../lib/connections";
import { errorText, isNotAvailable } from "../lib/errors";
import { clockText, formatRate } from "../lib/format";
import { glossaryFor } from "../lib/glossary";
import { dnsGapText, flowSnapshot, INSPECTOR_TAB_KEY, INSPECTOR_TABS, precedingDns, TAB_LABELS, type InspectorTab } from "../lib/inspect";
import { isTypingTarget } from "../lib/keys";
import { readChoice, writeText } from "../lib/prefs";
import { evidenceText, whyHeading, whySignals, whySummary } from "../lib/why";
import { inShell } from "../shell/bridge";
import { call, type FlowLogRecord } from "../shell/commands";
import { explainKey } from "../shell/explainKey";
import { useLineage } from "../shell/processInfo";
import { notify } from "../store/toasts";
import { useUi, useUiPick, useUiStore } from "../store/uiStore";
import type { Flow } from "../store/pipeline";
import { WireText } from "../widgets/WireText";
import { LineageTree, Row } from "./connectionParts";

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

const extraText = (f: Flow, k: string): string | null => {
  const v = f.extra[k];
  return typeof v === "string" || typeof v === "number" ? String(v) : null;
};

function TlsHandshake({ flow }: { flow: Flow }) {
  return (
    <section data-section="TLS handshake">
      <h3>TLS handshake</h3>
      <dl>
        <Row label="SNI" value={flow.tls_sni || "—"} />
        <Row label="Version" value={extraText(flow, "tls_version") ?? "—"} />
        <Row label="ALPN" value={extraText(flow, "tls_alpn") ?? "—"} />
        <Row label="JA4" value={flow.ja4 || "—"} />
        <Row label="Certificate subject" value={extraText(flow, "tls_cert_subject") ?? "—"} />
      </dl>
      <p className="muted">Negotiated cipher suite is not captured.</p>
    </section>
  );
}

/** The flow's byte rate at each 2 s tick the live store keeps, with its peak and the flow's total. */
function Throughput({ flow }: { flow: Flow }) {
  const s = flow.rate;
  const max = Math.max(1, ...s);
  const pts = s.map((v, i) => `${(s.length > 1 ? (i * 240) / (s.length - 1) : 0).toFixed(1)},${(38 - (v / max) * 36).toFixed(1)}`).join(" ");
  return (
    <section data-section="Throughput" data-testid="throughput">
      <h3>Throughput (last {s.length * 2} s)</h3>
      {s.length === 0 ? (
        <p className="muted">No byte-rate samples for this flow yet.</p>
      ) : (
        <svg width="240" height="40" role="img" aria-label="Throughput sparkline">
          {s.length > 1 && <polyline points={pts} fill="none" stroke="currentColor" strokeWidth="1.5" />}
        </svg>
      )}
      <p className="muted">
        Peak {formatRate(Math.max(0, ...s))} · total {flow.bytes > 0 ? `${flow.bytes} B` : "n/a"}
      </p>
    </section>
  );
}

function VerdictHistory({ flow }: { flow: Flow }) {
  const rows = useUi((s) => s.liveConnections);
  const mine = rows.filter((r) => r.process_name === flow.process).slice(0, 20);
  return (
    <section data-section="Verdict history">
      <h3>Verdict history of the process</h3>
      {mine.length === 0 ? (
        <p className="muted">No other events of this process in the live log.</p>
      ) : (
        <ul className="plain-list">
          {mine.map((r, i) => (
            <li key={i}>
              <span className={isBlockedVerdict(r.verdict) ? "chip sev-high" : "chip"}>
                <WireText text={r.verdict} max={20} />
              </span>{" "}
              {clockText(r.ts)} → <WireText text={r.domain || r.dst_ip} max={80} />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

type Read<T> = { kind: "waiting" } | { kind: "read"; data: T } | { kind: "unavailable" } | { kind: "failed"; error: string } | { kind: "browser" };

/** A command read for the open tab: not asked outside the shell; "not available yet" said as the shell says it. */
function useRead<T>(key: string, read: (() => Promise<T>) | null): Read<T> {
  const [state, setState] = useState<Read<T>>({ kind: "waiting" });
  useEffect(() => {
    if (!inShell() || read === null) {
      setState({ kind: "browser" });
      return;
    }
    let live = true;
    setState({ kind: "waiting" });
    read().then(
      (data) => live && setState({ kind: "read", data }),
      (err) => live && setState(isNotAvailable(err) ? { kind: "unavailable" } : { kind: "failed", error: errorText(err) }),
    );
    return () => {
      live = false;
    };
    // The key names what is read.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return state;
}

function ReadLine({ state, what }: { state: Read<unknown>; what: string }) {
  if (state.kind === "read") return null;
  const text =
    state.kind === "unavailable"
      ? `${what}: not available yet in this build.`
      : state.kind === "failed"
        ? `Engine query failed: ${state.error}`
        : state.kind === "browser"
          ? `${what}: desktop-app only.`
          : `${what}: reading…`;
  return (
    <p className={state.kind === "failed" ? "warn" : "muted"} data-testid="read-note" data-state={state.kind}>
      <WireText text={text} wrap max={400} />
    </p>
  );
}

function LogList({ rows }: { rows: ReadonlyArray<{ timestamp?: string; verdict?: string | null; process_name?: string | null; dst_ip?: string | null; dst_port?: number | null; domain?: string | null }> }) {
  return (
    <ul className="plain-list">
      {rows.map((r, i) => (
        <li key={i}>
          <WireText text={`${r.timestamp ?? ""} · ${r.verdict ?? ""} · ${r.process_name ?? ""} → ${r.domain || r.dst_ip || ""}${r.dst_port != null ? `:${r.dst_port}` : ""}`} max={200} />
        </li>
      ))}
    </ul>
  );
}

function Related({ flow }: { flow: Flow }) {
  const live = useUi((s) => s.liveConnections);
  const touching = live.filter((r) => r.dst_ip === flow.dst_ip || r.process_name === flow.process).slice(0, 100);
  const ring = useRead<FlowLogRecord[]>(`recent:${flow.dst_ip}`, flow.dst_ip ? () => call("get_recent_logs", { dst_ip: flow.dst_ip, limit: 200 }) : null);
  return (
    <div data-testid="tab-related">
      <section>
        <h3>Live log rows touching this destination or process ({touching.length})</h3>
        {touching.length === 0 ? <p className="muted">None in the live log.</p> : <LogList rows={touching} />}
      </section>
      <section>
        <h3>Shell's recent-events ring</h3>
        <ReadLine state={ring} what="Recent events" />
        {ring.kind === "read" && (
          <>
            <p className="muted">{ring.data.length} of up to 50 000</p>
            <LogList rows={ring.data} />
          </>
        )}
      </section>
    </div>
  );
}

/** Process → destination port → destination for this process's live flows, with counts. */
function PortFlow({ flow }: { flow: Flow }) {
  const flows = useUi((s) => s.flows);
  const mine = flows.filter((f) => f.process === flow.process);
  const byPort = new Map<string, Map<string, number>>();
  for (const f of mine) {
    const port = f.dst_port === null ? "—" : String(f.dst_port);
    const dests = byPort.get(port) ?? new Map<string, number>();
    const d = f.domain || f.dst_ip;
    dests.set(d, (dests.get(d) ?? 0) + 1);
    byPort.set(port, dests);
  }
  return (
    <section data-testid="tab-sankey">
      <h3>
        <WireText text={flow.process || "unknown process"} /> → port → destination
      </h3>
      <ul className="plain-list">
        {[...byPort].map(([port, dests]) => (
          <li key={port}>
            <strong>:{port}</strong> ({[...dests.values()].reduce((a, b) => a + b, 0)})
            <ul>
              {[...dests].map(([d, n]) => (
                <li key={d}>
                  <WireText text={d} max={120} /> ×{n}
                </li>
              ))}
            </ul>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Security({ flow }: { flow: Flow }) {
  return (
    <section data-testid="tab-security">
      <h3>Security findings</h3>
      {flow.severity === null || flow.severity.findings.length === 0 ? (
        <p className="muted">No finding for this flow.</p>
      ) : (
        <ul className="plain-list">
          {flow.severity.findings.map((f, i) => (
            <li key={i}>
              <span className={`chip sev-${f.level}`}>{f.level}</span> <WireText text={f.text} max={200} />
              {f.mitre && <span className="muted"> · MITRE {f.mitre}</span>}
            </li>
          ))}
        </ul>
      )}
      {flow.unchecked.length > 0 && (
        <p className="muted">
          Not checked: <WireText text={flow.unchecked.join("; ")} wrap max={400} />
        </p>
      )}
    </section>
  );
}

function LineageTab({ flow }: { flow: Flow }) {
  const dns = useUi((s) => s.liveDns);
  const lookup = precedingDns(flow, dns);
  const lineage = useLineage(flow.pid);
  return (
    <div data-testid="tab-lineage">
      {flow.pid === null ? (
        <p className="muted">The flow carries no process id, so its process tree cannot be read.</p>
      ) : lineage === null ? (
        <p className="muted">Reading the process tree…</p>
      ) : "lineage" in lineage ? (
        <LineageTree lineage={lineage.lineage} />
      ) : (
        <p className="muted" data-testid="lineage-unavailable">
          <WireText text={isNotAvailable(lineage.unavailable) ? "Process lineage: not available yet in this build." : lineage.unavailable} wrap max={300} />
        </p>
      )}
      <section data-testid="preceding-dns">
        <h3>Preceded by DNS lookup</h3>
        {lookup ? (
          <p>
            <WireText text={lookup.domain} max={200} /> — {dnsGapText(flow.firstSeen - lookup.ts)}
          </p>
        ) : (
          <p className="muted">No DNS answer for this flow's domain in the live DNS log just before it.</p>
        )}
        <p className="muted">A best-effort causal link: the newest lookup of the same name shortly before the connection.</p>
      </section>
    </div>
  );
}

const copyText = async (text: string): Promise<boolean> => {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
};

function AiSummary({ flow }: { flow: Flow }) {
  const [state, setState] = useState<{ kind: "idle" } | { kind: "thinking" } | { kind: "done"; text: string } | { kind: "error"; text: string }>({ kind: "idle" });
  useEffect(() => setState({ kind: "idle" }), [flow.uid]);
  if (!inShell()) return <p className="muted">Desktop-app only.</p>;
  const key = explainKey();
  const run = () => {
    setState({ kind: "thinking" });
    const args: { snap: Record<string, unknown>; api_key?: string } = { snap: flowSnapshot(flow) };
    if (key) args.api_key = key;
    call("engine_explain", args).then(
      (reply) =>
        setState(typeof reply === "string" ? { kind: "done", text: reply } : { kind: "error", text: "Engine returned an unexpected error." }),
      (err) => {
        const text = errorText(err);
        setState({ kind: "error", text: isNotAvailable(err) ? "AI summary: not available yet in this build." : text || "Engine returned an unexpected error." });
      },
    );
  };
  return (
    <section data-testid="ai-summary">
      <h3>AI summary</h3>
      {!key && <p className="muted">Add an Anthropic API key in Settings → Engine → AI explanations.</p>}
      <button type="button" disabled={state.kind === "thinking"} onClick={run}>
        {state.kind === "thinking" ? "Thinking…" : state.kind === "done" ? "Regenerate" : "Generate AI summary"}
      </button>
      {state.kind === "done" && (
        <p data-testid="ai-text">
          <WireText text={state.text} wrap max={4000} />
        </p>
      )}
      {state.kind === "error" && (
        <p className="warn" data-testid="ai-error">
          <WireText text={state.text} wrap max={400} />
        </p>
      )}
    </section>
  );
}

function Why({ flow }: { flow: Flow }) {
  const ctx = useUiPick((s) => ({ rules: s.rules, detections: s.detections, intelMatches: s.intelMatches }));
  const signals = whySignals(flow, ctx);
  return (
    <div data-testid="tab-why">
      <h3>{whyHeading(flow)}</h3>
      <p data-testid="why-summary">
        <WireText text={whySummary(flow, ctx)} wrap max={1000} />
      </p>
      <ol className="why-signals">
        {signals.map((s, i) => (
          <li key={i} data-severity={s.severity}>
            <span className={`chip sev-${s.severity}`}>{s.severity.toUpperCase()}</span>{" "}
            <strong>
              <WireText text={s.title} wrap max={400} />
            </strong>
            {s.technique && <span className="muted"> · {s.technique}</span>}
            <br />
            <span className="muted">
              <WireText text={s.detail} wrap max={600} />
            </span>
          </li>
        ))}
      </ol>
      <button
        type="button"
        onClick={() =>
          void copyText(evidenceText(flow, signals, new Date())).then((ok) =>
            notify(ok ? { intent: "success", title: "Evidence copied" } : { intent: "error", title: "Copy failed" }),
          )
        }
      >
        Copy evidence
      </button>
      <AiSummary flow={flow} />
    </div>
  );
}

function Protocol({ flow }: { flow: Flow }) {
  const g = glossaryFor(flow.l7_protocol, flow.protocol);
  return (
    <section className="card" data-testid="tab-protocol">
      <h3>{g.title}</h3>
      <p className="muted">{g.subtitle}</p>
      {g.body.map((p, i) => (
        <p key={i}>{p}</p>
      ))}
      <p>
        <strong>Watch for:</strong> {g.watch}
      </p>
    </section>
  );
}

function Raw({ flow }: { flow: Flow }) {
  const json = JSON.stringify(flow, null, 2);
  return (
    <section data-testid="tab-raw">
      <h3>Raw flow JSON</h3>
      <button
        type="button"
        onClick={() => void copyText(json).then((ok) => notify(ok ? { intent: "success", title: "Flow JSON copied" } : { intent: "error", title: "Copy failed" }))}
      >
        Copy flow JSON
      </button>
      <pre className="raw-json">
        <WireText text={json} wrap max={200_000} />
      </pre>
    </section>
  );
}

function TabBody({ tab, flow }: { tab: InspectorTab; flow: Flow }) {
  switch (tab) {
    case "overview":
      return (
        <>
          <FlowDetails flow={flow} />
          <TlsHandshake flow={flow} />
          <Throughput flow={flow} />
          <VerdictHistory flow={flow} />
        </>
      );
    case "related":
      return <Related flow={flow} />;
    case "sankey":
      return <PortFlow flow={flow} />;
    case "security":
      return <Security flow={flow} />;
    case "lineage":
      return <LineageTab flow={flow} />;
    case "why":
      return <Why flow={flow} />;
    case "protocol":
      return <Protocol flow={flow} />;
    case "raw":
      return <Raw flow={flow} />;
  }
}

function Tabs({ flow }: { flow: Flow }) {
  const [tab, setTab] = useState<InspectorTab>(() => readChoice(INSPECTOR_TAB_KEY, INSPECTOR_TABS, "overview"));
  const choose = (t: InspectorTab) => {
    writeText(INSPECTOR_TAB_KEY, t);
    setTab(t);
  };
  return (
    <>
      <div role="tablist" className="tabs" aria-label="Inspector">
        {INSPECTOR_TABS.map((t) => (
          <button key={t} type="button" role="tab" aria-selected={tab === t} data-tab={t} onClick={() => choose(t)}>
            {TAB_LABELS[t]}
          </button>
        ))}
      </div>
      <div role="tabpanel" data-tab-panel={tab}>
        <TabBody tab={tab} flow={flow} />
      </div>
    </>
  );
}

/**
 * The flow that Connections, Events or a link chose ("quarnel:select-flow" sets `inspectedFlowId`), with
 * the way to step through the live list and eight tabs about it.
 */
export default function InspectorScreen() {
  const { selected, flows, kept } = useUiPick((s) => ({ selected: s.inspectedFlowId, flows: s.flows, kept: s.inspectedFlow }));
  const paused = useUi((s) => s.paused);
  const select = (uid: string | null) => useUiStore.getState().patch({ inspectedFlowId: uid });
  const live = selected === null ? undefined : flows.find((f) => f.uid === selected);
  const flow = live ?? (kept !== null && kept.uid === selected ? kept : undefined);
  const prev = neighbourFlow(flows, selected, -1);
  const next = neighbourFlow(flows, selected, 1);
  // One listener for the screen's life, attached before the first paint and reading the neighbours from the
  // store when the key arrives: a listener re-made after paint for each new pair missed a key pressed as soon as
  // the flow was drawn, and stepped twice to the same flow when two keys came before the next redraw.
  useLayoutEffect(() => {
    const down = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || isTypingTarget(e.target)) return;
      const by = e.key === "k" || e.key === "K" ? -1 : e.key === "j" || e.key === "J" ? 1 : 0;
      if (by === 0) return;
      const { flows: now, inspectedFlowId } = useUiStore.getState();
      const to = neighbourFlow(now, inspectedFlowId, by);
      if (to) {
        e.preventDefault();
        useUiStore.getState().patch({ inspectedFlowId: to });
      }
    };
    window.addEventListener("keydown", down);
    return () => window.removeEventListener("keydown", down);
  }, []);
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
            {live && !live.closed && !paused && <span className="dot live">LIVE</span>}
            {flow && !live && (
              <span className="muted" data-testid="inspected-kept">
                Left the live list · as last seen at {clockText(flow.lastSeen)}
              </span>
            )}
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
          {flow && <Tabs flow={flow} />}
        </>
      )}
    </ScreenFrame>
  );
}
