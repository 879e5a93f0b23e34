// The Live Canvas's widgets, one component per type. Each reads the store
// slices it draws; none holds data of its own beyond short trends.

import { Suspense, useEffect, useMemo, useRef, useState } from "react";
import { lazyPart } from "../../layout/ErrorBoundary";
import { useNow } from "../../layout/useNow";
import { inWindow, isBlocked, processCounts } from "../../lib/flowTally";
import { formatRate } from "../../lib/format";
import { readChoice, readInt, TIME_WINDOW_KEY, TIME_WINDOWS, writeText } from "../../lib/prefs";
import { geoCache } from "../../store/live";
import { navActions } from "../../store/nav";
import { useLiveUi, useUi } from "../../store/uiStore";
import { WireText } from "../../widgets/WireText";
import { drillConnections } from "../../app/links";
import { useGeoVersion } from "../geoVersion";

const GlobeView = lazyPart("Globe", () => import("./Globe"));

function Trend({ samples }: { samples: readonly number[] }) {
  const top = Math.max(1, ...samples);
  const pts = samples.map((v, i) => `${(i / Math.max(1, samples.length - 1)) * 100},${30 - (v / top) * 28}`).join(" ");
  return (
    <svg viewBox="0 0 100 30" className="dash-trend" aria-hidden preserveAspectRatio="none">
      <polyline points={pts} />
    </svg>
  );
}

function KpiFlows() {
  const n = useUi((s) => s.flows.length);
  const latest = useRef(n);
  latest.current = n;
  const [samples, setSamples] = useState<number[]>([n]);
  useEffect(() => {
    const id = window.setInterval(() => setSamples((s) => [...s, latest.current].slice(-20)), 2000);
    return () => window.clearInterval(id);
  }, []);
  return (
    <div className="w-kpi">
      <span className="dash-big">{n}</span>
      <Trend samples={samples} />
    </div>
  );
}

function KpiRate() {
  const rate = useUi((s) => s.eventRate);
  return (
    <div className="w-kpi">
      <span className="dash-big">{rate.toFixed(1)}</span> <span className="muted">rolling 2 s</span>
    </div>
  );
}

function KpiBlocked() {
  const n = useUi((s) => s.flowStats.blocked);
  return (
    <button type="button" className="w-kpi ghost" onClick={() => drillConnections({ verdict: "Block" }, "Blocked")}>
      <span className="dash-big">{n}</span>
    </button>
  );
}

function KpiThreats() {
  const n = useUi((s) => s.detections.length);
  return (
    <button type="button" className="w-kpi ghost" onClick={() => navActions().open("threats")}>
      <span className="dash-big">{n}</span>
    </button>
  );
}

const HONEY_VIEWS = ["hex", "grid", "treemap"] as const;
const HONEY_SORTS = ["recent", "type", "bandwidth", "blocked", "name"] as const;
const CATEGORIES = ["all", "browser", "system", "developer", "communication", "other"] as const;

/** A process's category by its name (the page's own short list). */
export function processCategory(name: string): (typeof CATEGORIES)[number] {
  const n = name.toLowerCase();
  if (/^(chrome|msedge|firefox|brave|opera|vivaldi|safari|iexplore)(\.exe)?$/.test(n)) return "browser";
  if (/^(svchost|system|lsass|services|wininit|spoolsv|dns|dnscache|explorer|searchhost|msmpeng)(\.exe)?$/.test(n)) return "system";
  if (/^(code|git|node|python\d*|java|dotnet|npm|cargo|go|devenv|docker)(\.exe)?$/.test(n)) return "developer";
  if (/^(teams|slack|discord|zoom|skype|outlook|thunderbird|signal|telegram|whatsapp)(\.exe)?$/.test(n)) return "communication";
  return "other";
}

function Honeycomb() {
  const procs = useUi((s) => s.topProcs);
  const [view, setView] = useState(() => readChoice("quarnel-honeycomb-view", HONEY_VIEWS, "hex"));
  const [sort, setSort] = useState(() => readChoice("quarnel-honeycomb-sort", HONEY_SORTS, "recent"));
  const [filter, setFilter] = useState(() => readChoice("quarnel-honeycomb-filter", CATEGORIES, "all"));
  const [zoom, setZoom] = useState(() => readInt("quarnel-honeycomb-zoom", 50, 200, 100));
  const tiles = useMemo(() => {
    const list = procs.filter((p) => filter === "all" || processCategory(p.name) === filter);
    const key: Record<(typeof HONEY_SORTS)[number], (a: (typeof list)[number], b: (typeof list)[number]) => number> = {
      recent: (a, b) => b.lastSeen - a.lastSeen,
      type: (a, b) => processCategory(a.name).localeCompare(processCategory(b.name)),
      bandwidth: (a, b) => b.bytesPerSec - a.bytesPerSec,
      blocked: (a, b) => b.blocked / Math.max(1, b.packets) - a.blocked / Math.max(1, a.packets),
      name: (a, b) => a.name.localeCompare(b.name),
    };
    return [...list].sort(key[sort]);
  }, [procs, sort, filter]);
  const set = <T extends string | number>(k: string, v: T, f: (v: T) => void) => {
    writeText(k, String(v));
    f(v);
  };
  return (
    <div className="w-honey">
      <div className="w-tools">
        <select aria-label="Honeycomb view" value={view} onChange={(e) => set("quarnel-honeycomb-view", e.target.value as typeof view, setView)}>
          {HONEY_VIEWS.map((v) => <option key={v}>{v}</option>)}
        </select>
        <select aria-label="Honeycomb sort" value={sort} onChange={(e) => set("quarnel-honeycomb-sort", e.target.value as typeof sort, setSort)}>
          {HONEY_SORTS.map((v) => <option key={v}>{v}</option>)}
        </select>
        <select aria-label="Honeycomb category" value={filter} onChange={(e) => set("quarnel-honeycomb-filter", e.target.value as typeof filter, setFilter)}>
          {CATEGORIES.map((v) => <option key={v}>{v}</option>)}
        </select>
        <input aria-label="Honeycomb zoom" type="range" min={50} max={200} step={10} value={zoom} onChange={(e) => set("quarnel-honeycomb-zoom", Number(e.target.value), setZoom)} />
      </div>
      <div className={`w-tiles w-${view}`} style={{ fontSize: `${zoom}%` }}>
        {tiles.map((p) => (
          <button
            key={p.name}
            type="button"
            className={`w-tile ${p.blocked > 0 ? "blocked" : ""}`}
            style={view === "treemap" ? { flexGrow: Math.max(1, p.packets) } : undefined}
            title={`${p.packets} packets · ${p.blocked} blocked · ${formatRate(p.bytesPerSec)}`}
            onClick={() => drillConnections({ proc: p.name }, p.name)}
          >
            <WireText text={p.name} max={24} />
          </button>
        ))}
      </div>
    </div>
  );
}

function TrafficStack() {
  const buckets = useUi((s) => s.fineBuckets);
  const last = buckets.slice(-30);
  const top = Math.max(1, ...last.map((b) => b.allowed + b.blocked));
  const w = 100 / Math.max(1, last.length);
  return (
    <svg viewBox="0 0 100 60" className="w-stack" preserveAspectRatio="none" role="img" aria-label="Allowed and blocked, last 5 minutes">
      {last.map((b, i) => {
        const ha = (b.allowed / top) * 58;
        const hb = (b.blocked / top) * 58;
        return (
          <g key={b.ts}>
            <rect x={i * w} y={60 - ha} width={w * 0.9} height={ha} className="w-allowed" />
            <rect x={i * w} y={60 - ha - hb} width={w * 0.9} height={hb} className="w-blocked" />
          </g>
        );
      })}
    </svg>
  );
}

function TopDestinationsWidget() {
  const dests = useUi((s) => s.topDests);
  return (
    <ul className="dash-list">
      {dests.map((d) => (
        <li key={d.ip}>
          <button type="button" className="ghost" onClick={() => drillConnections({ dest: d.ip }, d.domain || d.ip)}>
            <WireText text={d.domain || d.ip} />
          </button>{" "}
          <span className="muted">
            {d.count} · {d.allowed}/{d.blocked}
          </span>
        </li>
      ))}
    </ul>
  );
}

const MATRIX_VERDICTS = ["Accept", "Block", "RerouteDNS", "Allow", "DNS"] as const;

function ActivityMatrix() {
  const rows = useLiveUi((s) => s.liveConnections);
  const { procs, cells } = useMemo(() => {
    const procs = processCounts(rows.map((r) => ({ process: r.process_name }))).slice(0, 7).map(([p]) => p);
    const cells = new Map<string, number>();
    for (const r of rows) {
      const v = r.dst_port === 53 || r.l7_protocol === "Dns" ? "DNS" : r.verdict;
      cells.set(`${r.process_name}\n${v}`, (cells.get(`${r.process_name}\n${v}`) ?? 0) + 1);
    }
    return { procs, cells };
  }, [rows]);
  return (
    <table className="w-matrix">
      <thead>
        <tr>
          <th />
          {MATRIX_VERDICTS.map((v) => <th key={v}>{v}</th>)}
        </tr>
      </thead>
      <tbody>
        {procs.map((p) => (
          <tr key={p}>
            <th><WireText text={p} max={20} /></th>
            {MATRIX_VERDICTS.map((v) => (
              <td key={v}>
                <button type="button" className="ghost" onClick={() => navActions().drilldown({ tab: "events", storageKey: "events:filters", filters: { search: p }, label: p })}>
                  {cells.get(`${p}\n${v}`) ?? 0}
                </button>
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function RecentRuleHits() {
  const rows = useLiveUi((s) => s.liveConnections);
  const rules = useUi((s) => s.rules);
  const hits = rows.filter((r) => isBlocked(r.verdict)).slice(0, 5);
  const nameOf = (id: string) => rules.find((r) => r.id === id)?.name ?? id;
  return hits.length === 0 ? (
    <p className="muted">No blocked connections yet.</p>
  ) : (
    <ul className="dash-list">
      {hits.map((r, i) => (
        <li key={`${r.timestamp}-${i}`}>
          <WireText text={r.process_name} /> → <WireText text={r.domain || r.dst_ip} />{" "}
          <span className="muted">
            <WireText text={r.matched_rule ? nameOf(r.matched_rule) : "no rule named"} />
          </span>
        </li>
      ))}
    </ul>
  );
}

function DirectionSplit() {
  const rows = useLiveUi((s) => s.liveConnections);
  const counts = { outbound: 0, inbound: 0, unknown: 0 };
  for (const r of rows) {
    const d = r.direction.toLowerCase();
    if (d === "outbound") counts.outbound++;
    else if (d === "inbound") counts.inbound++;
    else counts.unknown++;
  }
  const total = Math.max(1, rows.length);
  return (
    <ul className="dash-list">
      {(Object.keys(counts) as Array<keyof typeof counts>).map((k) => (
        <li key={k}>
          {k} {Math.round((counts[k] / total) * 100)}% <span className="muted">({counts[k]})</span>
        </li>
      ))}
    </ul>
  );
}

function NetworkGraph() {
  const flows = useLiveUi((s) => s.flows);
  const { procs, dests, edges } = useMemo(() => {
    const procs = processCounts(flows).slice(0, 8).map(([p]) => p);
    const dests = processCounts(flows.filter((f) => procs.includes(f.process)).map((f) => ({ process: f.domain || f.dst_ip }))).slice(0, 10).map(([d]) => d);
    const edges = new Set<string>();
    for (const f of flows) {
      const d = f.domain || f.dst_ip;
      if (procs.includes(f.process) && dests.includes(d)) edges.add(`${procs.indexOf(f.process)}:${dests.indexOf(d)}`);
    }
    return { procs, dests, edges: [...edges].map((e) => e.split(":").map(Number) as [number, number]) };
  }, [flows]);
  const y = (i: number, n: number) => ((i + 0.5) / Math.max(1, n)) * 100;
  return (
    <svg viewBox="0 0 100 100" className="w-graph" role="img" aria-label="Processes and their destinations" onClick={() => navActions().open("network")}>
      {edges.map(([a, b]) => <line key={`${a}-${b}`} x1={20} y1={y(a, procs.length)} x2={80} y2={y(b, dests.length)} />)}
      {procs.map((p, i) => <text key={p} x={19} y={y(i, procs.length)} textAnchor="end">{p.slice(0, 16)}</text>)}
      {dests.map((d, i) => <text key={d} x={81} y={y(i, dests.length)}>{d.slice(0, 20)}</text>)}
    </svg>
  );
}

function DnsHealthWidget() {
  const rows = useLiveUi((s) => s.liveDns);
  const by = processCounts(rows.map((r) => ({ process: r.dst_ip || "?" }))).slice(0, 4);
  return (
    <button type="button" className="ghost w-fill" onClick={() => navActions().open("dns")}>
      <p className="muted">Cache hit rate: not reported by this source</p>
      <ul className="dash-list">
        {by.map(([ip, n]) => <li key={ip}><WireText text={ip} /> · {n}</li>)}
      </ul>
    </button>
  );
}

function EgressByCountry() {
  const flows = useLiveUi((s) => s.flows);
  const geo = useGeoVersion();
  const top = useMemo(() => {
    void geo;
    const out = flows.filter((f) => /^(outbound|unknown|)$/i.test(f.direction)).map((f) => ({ process: geoCache.get(f.dst_ip)?.country_code ?? "" }));
    return processCounts(out.filter((x) => x.process)).slice(0, 5);
  }, [flows, geo]);
  return top.length === 0 ? (
    <p className="muted">No destination has a known country yet.</p>
  ) : (
    <ul className="dash-list">
      {top.map(([c, n]) => (
        <li key={c}>
          <button type="button" className="ghost" onClick={() => navActions().drilldown({ tab: "geomap", storageKey: "geomap:filters", filters: { country: c }, label: c })}>
            {c}
          </button>{" "}
          · {n}
        </li>
      ))}
    </ul>
  );
}

function TlsHandshakes() {
  const flows = useLiveUi((s) => s.flows);
  const tw = readChoice(TIME_WINDOW_KEY, TIME_WINDOWS, "15m");
  const now = useNow(5000);
  const top = processCounts(inWindow(flows, tw, now).filter((f) => f.tls_sni).map((f) => ({ process: f.tls_sni }))).slice(0, 3);
  return top.length === 0 ? <p className="muted">No TLS server names seen.</p> : (
    <ul className="dash-list">{top.map(([s, n]) => <li key={s}><WireText text={s} /> · {n}</li>)}</ul>
  );
}

function ProcessBandwidth() {
  const procs = useUi((s) => s.topProcs);
  return (
    <ul className="dash-list">
      {[...procs].sort((a, b) => b.bytesPerSec - a.bytesPerSec).map((p) => (
        <li key={p.name}><WireText text={p.name} /> <span className="muted">{formatRate(p.bytesPerSec)}</span></li>
      ))}
    </ul>
  );
}

function DnsVolume() {
  const rows = useLiveUi((s) => s.liveDns);
  const now = useNow(5000);
  const per = Array.from({ length: 12 }, (_, i) => {
    const end = now - (11 - i) * 60_000;
    return rows.filter((r) => r.ts > end - 60_000 && r.ts <= end).length;
  });
  return (
    <div>
      <Trend samples={per} />
      <p className="muted">{per[per.length - 1]} queries in the last minute</p>
    </div>
  );
}

function SavedQuery() {
  // The Analytics screen keeps no saved query yet; nothing is run or invented here.
  return <p className="muted">No saved Analytics query yet — save one in Analytics to show its rows here.</p>;
}

const COMPONENTS: Record<string, () => JSX.Element> = {
  "kpi-flows": KpiFlows,
  "kpi-rate": KpiRate,
  "kpi-blocked": KpiBlocked,
  "kpi-threats": KpiThreats,
  honeycomb: Honeycomb,
  "traffic-stack": TrafficStack,
  "top-destinations": TopDestinationsWidget,
  "activity-matrix": ActivityMatrix,
  "recent-rule-hits": RecentRuleHits,
  "direction-split": DirectionSplit,
  network: NetworkGraph,
  globe: () => (
    <Suspense fallback={<p className="muted">Loading…</p>}>
      <GlobeView height={300} onOpen={() => navActions().open("geomap")} />
    </Suspense>
  ),
  "dns-health": DnsHealthWidget,
  "egress-by-country": EgressByCountry,
  "tls-handshakes": TlsHandshakes,
  "process-bandwidth": ProcessBandwidth,
  "dns-volume": DnsVolume,
  "analytics-query": SavedQuery,
};

export function Widget({ type }: { type: string }) {
  const C = Object.prototype.hasOwnProperty.call(COMPONENTS, type) ? COMPONENTS[type] : undefined;
  return C ? <C /> : <p className="muted">Unknown widget type <WireText text={type} /></p>;
}
