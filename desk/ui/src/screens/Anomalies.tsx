// The Anomalies screen: the per-process baseline findings of the engine, by
// severity, with the score histogram, the processes flagged, the warm-up
// progress while nothing fired, and the CSV.

import { useMemo, useState } from "react";
import { ScreenFrame } from "../layout/ScreenFrame";
import {
  anomaliesCsv,
  anomalySeverity,
  histogram,
  HISTOGRAM_BUCKETS,
  processRows,
  readAnomaly,
  signalWeight,
  warmup,
  WARMUP_TARGET,
  type Anomaly,
} from "../lib/anomalies";
import { downloadText } from "../lib/download";
import { ageText } from "../lib/format";
import { navActions } from "../store/nav";
import { useUiPick, useUiStore } from "../store/uiStore";
import { WireText } from "../widgets/WireText";
import "./admin.css";

const TABS = ["all", "crit", "high", "med", "low"] as const;
type Tab = (typeof TABS)[number];
const TAB_SEVERITY: Record<Exclude<Tab, "all">, string> = { crit: "critical", high: "high", med: "medium", low: "low" };

function drill(a: Anomaly) {
  const s = useUiStore.getState();
  const byProc = s.flows.find((f) => f.process_path === a.process_path);
  const flow = byProc ?? s.flows.find((f) => f.dst_ip === a.dst_ip && f.dst_port === a.dst_port);
  s.patch({ inspectedFlowId: flow?.uid ?? null });
  navActions().open("inspector");
}

export default function AnomaliesScreen() {
  const { raw, source, flows } = useUiPick((s) => ({ raw: s.anomalies, source: s.engineStatus.data_source ?? "", flows: s.flows }));
  const all = useMemo(() => raw.map(readAnomaly).filter((a): a is Anomaly => a !== null), [raw]);
  const [tab, setTab] = useState<Tab>("all");
  const [open, setOpen] = useState<string | null>(null);
  const shown = tab === "all" ? all : all.filter((a) => anomalySeverity(a.score) === TAB_SEVERITY[tab]);
  const rows = processRows(shown);
  const hist = histogram(shown);
  const peak = Math.max(1, ...hist);
  const count = (t: Tab) => (t === "all" ? all.length : all.filter((a) => anomalySeverity(a.score) === TAB_SEVERITY[t]).length);
  let empty: React.ReactNode = null;
  if (source !== "engine" && all.length === 0) {
    empty = (
      <div className="empty">
        <p>Behavioral baselines are off in this mode</p>
        <p className="muted">Scoring needs the engine build and elevated mode; the current data source only observes.</p>
      </div>
    );
  } else if (all.length === 0 && flows.length === 0) {
    empty = <p className="empty">Waiting for connections</p>;
  } else if (all.length === 0) {
    const progress = warmup(flows);
    const ready = progress.filter((p) => p.ready).length;
    empty = (
      <div className="empty" data-testid="warmup">
        <p>Baseline still learning</p>
        <p className="muted">The scorer needs 20 samples per process before it can fire anomalies.</p>
        <p className="muted">
          {ready} of {progress.length} processes ready · silence here means no process is misbehaving.
        </p>
        <ul>
          {progress.slice(0, 5).map((p) => (
            <li key={p.process}>
              <WireText text={p.process} /> {p.ready ? "ready" : `${p.observed} / ${WARMUP_TARGET}`}
            </li>
          ))}
        </ul>
      </div>
    );
  } else if (shown.length === 0) {
    empty = <p className="muted">No anomalies match your filters</p>;
  }
  return (
    <ScreenFrame panel="anomalies">
      <p className="muted">
        Per-process behavioral baseline. Score 0-100; entries fire when ≥60. Engine scoring begins after a per-process warm-up (~20 connections).
      </p>
      <div className="conn-header">
        {TABS.map((t) => (
          <button key={t} type="button" className={tab === t ? "chip active" : "chip"} onClick={() => setTab(t)}>
            {t} {count(t)}
          </button>
        ))}
        <span>In window {shown.length}</span> <span>Processes {rows.length}</span>
        <button type="button" disabled={rows.length === 0} onClick={() => downloadText(`quarnel-anomalies-${Date.now()}.csv`, anomaliesCsv(rows), "text/csv")}>
          Export CSV
        </button>
      </div>
      {empty ?? (
        <>
          <section className="panel" aria-label="Score distribution">
            <strong>Score distribution</strong>
            <ul data-testid="histogram">
              {HISTOGRAM_BUCKETS.map((b, i) => (
                <li key={b} data-bucket={b}>
                  {b}: <span data-testid="bucket-count">{hist[i]}</span>{" "}
                  <span className="bar" style={{ display: "inline-block", width: `${(hist[i]! / peak) * 120}px`, height: 6, background: "currentColor" }} />
                </li>
              ))}
            </ul>
          </section>
          <section className="panel" aria-label="Processes flagged">
            <strong>Processes flagged</strong>
            <ul data-testid="flagged">
              {rows.map((r) => (
                <li key={r.process} data-testid="flagged-row">
                  <button type="button" className="ghost" aria-expanded={open === r.process} onClick={() => setOpen(open === r.process ? null : r.process)}>
                    <WireText text={r.process || "<unknown>"} /> {r.latest.score} · mean {r.mean.toFixed(1)} · {r.scores.join(" ")} ·{" "}
                    {ageText(Date.now() - r.latest.fired_at)}
                  </button>
                  {open === r.process && (
                    <div className="panel">
                      <dl>
                        <dt>Latest target</dt>
                        <dd>
                          <WireText text={`${r.latest.dst_ip}:${r.latest.dst_port ?? ""}`} />
                        </dd>
                        <dt>Protocol</dt>
                        <dd>
                          <WireText text={r.latest.l7_protocol || "—"} />
                        </dd>
                        <dt>Fires (recent)</dt>
                        <dd>{r.count}</dd>
                        <dt>Max score</dt>
                        <dd>{r.max}</dd>
                        <dt>Window</dt>
                        <dd>{r.scores.length} samples</dd>
                      </dl>
                      <p>Contributing signals ({r.latest.reasons.length})</p>
                      <ul>
                        {r.latest.reasons.map((why) => (
                          <li key={why}>
                            <WireText text={why} />{" "}
                            <span style={{ display: "inline-block", width: `${(signalWeight(why) / 35) * 100}px`, height: 6, background: "currentColor" }} />
                          </li>
                        ))}
                      </ul>
                      <button type="button" onClick={() => drill(r.latest)}>
                        Drill to Inspector
                      </button>
                    </div>
                  )}
                </li>
              ))}
            </ul>
          </section>
        </>
      )}
    </ScreenFrame>
  );
}
