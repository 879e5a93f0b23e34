// The DNS screen: Monitor (posture band, counters, the live DNS log with its
// filters, grouping, pause, selection and detail, and the query-log, trends
// and insights cards) and Settings (dns/Settings.tsx).

import { useMemo, useState } from "react";
import { ScreenFrame } from "../layout/ScreenFrame";
import { toggledIn } from "../lib/bounded";
import {
  blocklistText,
  DNS_RANGES,
  filteringLive,
  groupByDomain,
  inRange,
  latencySummary,
  leakText,
  mixText,
  queryLogCounts,
  secureDnsText,
  slowResolvers,
  topQueried,
  verdictClass,
  type DnsRange,
  type QueryLogEntry,
} from "../lib/dnsView";
import { domainJudge } from "../lib/domainRisk";
import { isPlainObject } from "../lib/guards";
import { readSession, readText, writeSession, writeText } from "../lib/prefs";
import { inShell } from "../shell/bridge";
import { blockDomain, blockDomains } from "../shell/blockActions";
import { useCommand } from "../shell/query";
import { navActions } from "../store/nav";
import type { LogRow } from "../store/pipeline";
import { useLiveUi, useUiPick } from "../store/uiStore";
import { BROWSER_STATE, ReadNote, readState } from "../widgets/ReadNote";
import { WireInput } from "../widgets/WireField";
import { WireText } from "../widgets/WireText";
import { useProxyStatus } from "./dnsShared";
import { ProcSyncButton, useProcSync } from "./ProcSync";
import { SavePresetButton, useStoredPresets } from "./SavePresetButton";
import { DnsSettings } from "./dns/Settings";
import { readLeakHistory } from "./dns/state";
import "./admin.css";

const SHOWN = 500;
const timeOf = (r: LogRow) => (r.timestamp.length >= 19 ? r.timestamp.slice(11, 19) : r.timestamp);

interface DnsFilters {
  search: string;
  range: DnsRange;
  verdict: "all" | "allowed" | "blocked" | "other";
}
const NO_FILTERS: DnsFilters = { search: "", range: "All", verdict: "all" };
const VERDICTS = ["all", "allowed", "blocked", "other"] as const;

/** The session's filters, defensively: an unknown value reads as its default. */
export function readDnsFilters(raw: string | null): DnsFilters | null {
  try {
    const v: unknown = raw === null ? null : JSON.parse(raw);
    if (!isPlainObject(v)) return null;
    return {
      search: typeof v.search === "string" ? v.search.slice(0, 300) : "",
      range: (DNS_RANGES as readonly unknown[]).includes(v.range) ? (v.range as DnsRange) : "All",
      verdict: (VERDICTS as readonly unknown[]).includes(v.verdict) ? (v.verdict as DnsFilters["verdict"]) : "all",
    };
  } catch {
    return null;
  }
}

function rowMatches(r: LogRow, f: DnsFilters, now: number): boolean {
  if (!inRange(r.timestamp, f.range, now)) return false;
  if (f.verdict !== "all" && verdictClass(r.verdict) !== f.verdict) return false;
  const q = f.search.trim().toLowerCase();
  return q === "" || [r.domain, r.dst_ip, r.process_name].some((x) => x.toLowerCase().includes(q));
}

function PostureBand() {
  const { source, feed, serviceUp } = useUiPick((s) => ({
    source: s.engineStatus.data_source ?? "",
    feed: s.engineStats.blocklist_entries ?? 0,
    serviceUp: s.engineStatus.pipe_connected !== false,
  }));
  const { status, state } = useProxyStatus();
  const shell = inShell();
  const user = useCommand("get_user_blocklist", undefined, { enabled: shell });
  const bypass = useCommand("get_bypass_prevention", undefined, { enabled: shell, every: 5000, refreshOn: ["bypass-prevention-changed", "settings-changed"] });
  const bypassState = readState(shell, bypass);
  return (
    <section className="panel" aria-label="DNS posture" data-testid="dns-posture">
      <strong>DNS posture</strong>
      <dl>
        <dt>Secure DNS</dt>
        <dd data-testid="posture-secure">{status ? secureDnsText(status, source, serviceUp) : <ReadNote what="Secure DNS" state={state} />}</dd>
        <dt>Blocklist</dt>
        <dd data-testid="posture-blocklist">
          {status ? blocklistText(feed, user.data?.length ?? null, filteringLive(status, source)) : <ReadNote what="Blocklist" state={state} />}
        </dd>
        <dt>Bypass prevention</dt>
        <dd>
          {bypass.data ? (
            `${bypass.data.enabled ? "ON" : "OFF"} · ${bypass.data.blocked_total ?? 0} blocked`
          ) : (
            <ReadNote what="Bypass prevention" state={shell ? bypassState : BROWSER_STATE} />
          )}
        </dd>
        <dt>Leak test</dt>
        <dd data-testid="posture-leak">{leakText(readLeakHistory())}</dd>
      </dl>
    </section>
  );
}

function Kpis({ rows }: { rows: readonly LogRow[] }) {
  const { allowed, blocked, unique } = useMemo(() => {
    let a = 0;
    let b = 0;
    const names = new Set<string>();
    for (const r of rows) {
      const c = verdictClass(r.verdict);
      if (c === "allowed") a++;
      else if (c === "blocked") b++;
      if (r.domain) names.add(r.domain);
    }
    return { allowed: a, blocked: b, unique: names.size };
  }, [rows]);
  const kpi = (title: string, value: number, sub: string) => (
    <div className="kpi" data-testid={`kpi-${title}`}>
      <strong>{value}</strong> <span>{title}</span> <span className="muted">{sub}</span>
    </div>
  );
  return (
    <div className="kpis">
      {kpi("DNS queries", rows.length, "this session")}
      {kpi("Resolved", allowed, "passed through")}
      {kpi("Blocked", blocked, "blocklist match")}
      {kpi("Unique domains", unique, "distinct hostnames")}
    </div>
  );
}

function Detail({ row, rows, onClose, onOnly }: { row: LogRow; rows: readonly LogRow[]; onClose(): void; onOnly(d: string): void }) {
  const seen = useLiveUi((s) => s.recentFirstSeenByProcess);
  const rotated = !rows.includes(row);
  const fresh = seen.find((x) => x.ip === row.dst_ip);
  const field = (k: string, v: string | number | null | undefined) => (
    <>
      <dt>{k}</dt>
      <dd>
        <WireText text={v === null || v === undefined || v === "" ? "—" : String(v)} />
      </dd>
    </>
  );
  return (
    <aside className="panel" aria-label="DNS detail" data-testid="dns-detail">
      <button type="button" className="ghost" onClick={onClose}>
        Close
      </button>
      {rotated && <p className="warn">This entry has rotated out of the buffer (cap 500).</p>}
      {fresh && (
        <span className="badge-inline" title={`First observed on this device ${new Date(fresh.ts).toLocaleString()} — newly-seen domains warrant a second look. Not a reputation verdict.`}>
          Newly seen
        </span>
      )}
      <dl>
        {field("Query", typeof row.dns_qname === "string" ? row.dns_qname : row.domain)}
        <dt>Domain</dt>
        <dd>{row.domain ? <WireText text={row.domain} /> : "No domain on this entry — the query targeted a raw IP, or the name wasn't captured on this path."}</dd>
        {field("Resolved IP", row.dst_ip)}
        {field("DNS port", row.dst_port)}
        {field("Type", typeof row.dns_qtype === "string" ? row.dns_qtype : row.protocol)}
        {field("Source", row.source)}
        {field("Process", row.process_name)}
        {field("Source IP", row.src_ip)}
        {field("Direction", row.direction)}
        {field("Time", timeOf(row))}
        {field("Timestamp", row.timestamp)}
      </dl>
      {row.domain && (
        <>
          <button type="button" className="danger" onClick={() => void blockDomain(row.domain)}>
            Block this domain
          </button>
          <button type="button" onClick={() => onOnly(row.domain)}>
            Show only this domain
          </button>
        </>
      )}
      <button
        type="button"
        onClick={() => navActions().drilldown({ tab: "connections", storageKey: "conn:filters", filters: { search: row.domain || row.dst_ip }, label: row.domain || row.dst_ip })}
      >
        Open in Connections
      </button>
    </aside>
  );
}

function useCardOpen(card: string): [boolean, () => void] {
  const key = `quarnel-dns-card-open-${card}`;
  const [open, setOpen] = useState(() => readText(key) !== "0");
  return [open, () => (writeText(key, open ? "0" : "1"), setOpen(!open))];
}

function CardShell({ id, title, children }: { id: string; title: string; children: React.ReactNode }) {
  const [open, toggle] = useCardOpen(id);
  return (
    <section className="panel" aria-label={title} data-testid={`card-${id}`}>
      <button type="button" className="ghost" aria-expanded={open} onClick={toggle}>
        {title}
      </button>
      {open && children}
    </section>
  );
}

function readLog(data: ReadonlyArray<Record<string, unknown>>): QueryLogEntry[] {
  return data.map((e) => ({
    ts_ms: typeof e.ts_ms === "number" ? e.ts_ms : 0,
    domain: typeof e.domain === "string" ? e.domain : "",
    query_type: typeof e.query_type === "string" ? e.query_type : "",
    status: typeof e.status === "string" ? e.status : "",
    latency_ms: typeof e.latency_ms === "number" ? e.latency_ms : 0,
    cname_chain: Array.isArray(e.cname_chain) ? (e.cname_chain as string[]) : [],
    dnssec_validated: e.dnssec_validated === true,
    upstream: typeof e.upstream === "string" ? e.upstream : "",
  }));
}

const STATUS_TITLES: Record<string, string> = {
  blocked: "Served NXDOMAIN by the Quarnel blocklist",
  nxdomain: "Upstream answered: no such domain",
};

function Sparkline({ values }: { values: readonly number[] }) {
  if (values.length < 2) return null;
  const peak = Math.max(1, ...values);
  const pts = values.map((v, i) => `${(i / (values.length - 1)) * 120},${20 - (v / peak) * 20}`).join(" ");
  return (
    <svg width="120" height="20" role="img" aria-label="Latency of the last successful queries">
      <polyline points={pts} fill="none" stroke="currentColor" />
    </svg>
  );
}

function QueryLogCard({ entries, state }: { entries: QueryLogEntry[]; state: ReturnType<typeof readState> }) {
  const [filter, setFilter] = useState("");
  const f = filter.trim().toLowerCase();
  const shown = entries.filter((e) => f === "" || [e.domain, e.query_type, e.status].some((x) => x.toLowerCase().includes(f)));
  const counts = queryLogCounts(entries);
  const lat = latencySummary(entries);
  return (
    <CardShell id="query-log" title="Live query log">
      {state.kind !== "read" ? (
        <ReadNote what="Live query log" state={state} />
      ) : entries.length === 0 ? (
        <p className="muted">The log fills only while DNS is intercepted (source secure-dns or engine), within about 2 s of each query.</p>
      ) : (
        <>
          <p className="muted" data-testid="query-log-counts">
            {counts.blocked} blocked · {counts.nxdomain} nxdomain · {counts.err} err · {counts.dnssec} DNSSEC
            {lat.p50 !== null && ` · p50 ${Math.round(lat.p50)} ms · p95 ${Math.round(lat.p95 ?? 0)} ms`}
          </p>
          <Sparkline values={lat.spark} />
          <WireInput aria-label="Filter query log" placeholder="domain / type / status" value={filter} onValue={setFilter} />
          <ul>
            {shown.slice(0, 200).map((e, i) => (
              <li key={`${e.ts_ms}-${i}`}>
                <WireText text={e.query_type} /> {e.latency_ms} ms{" "}
                <span title={e.dnssec_validated ? "DNSSEC validated (upstream resolver confirms authenticity)" : "No DNSSEC validation (zone unsigned, resolver doesn't validate, or validation failed)"}>
                  {e.dnssec_validated ? "🔒" : "·"}
                </span>{" "}
                <span title={STATUS_TITLES[e.status]}>
                  <WireText text={e.status} />
                </span>{" "}
                <WireText text={e.domain} />
                {e.cname_chain.length > 0 && (
                  <details>
                    <summary>CNAME chain</summary>
                    <WireText text={e.cname_chain.join(" → ")} wrap max={1000} />
                  </details>
                )}
              </li>
            ))}
          </ul>
        </>
      )}
    </CardShell>
  );
}

function TrendsCard({ rows, now }: { rows: readonly LogRow[]; now: number }) {
  const groups = useMemo(() => groupByDomain(rows), [rows]);
  const blocked = rows.filter((r) => verdictClass(r.verdict) === "blocked").length;
  const perMin = useMemo(() => {
    const out = new Array<number>(15).fill(0);
    for (const r of rows) {
      const age = now - Date.parse(r.timestamp);
      if (age >= 0 && age < 15 * 60_000) out[14 - Math.floor(age / 60_000)]!++;
    }
    return out;
  }, [rows, now]);
  const top = [...groups].sort((a, b) => b.count - a.count).slice(0, 5);
  return (
    <CardShell id="trends" title="Trends">
      <p>
        {rows.length} queries · {groups.length} unique domains · {rows.length === 0 ? 0 : Math.round((blocked / rows.length) * 100)}% blocked by policy
      </p>
      <p className="muted">Volume · queries/min (15 min): {perMin.join(" ")}</p>
      <p className="muted">Top domains</p>
      <ul>
        {top.map((g) => (
          <li key={g.domain}>
            <WireText text={g.domain} /> — {g.blocked} of {g.count} blocked by policy
          </li>
        ))}
      </ul>
    </CardShell>
  );
}

function InsightsCard({ rows, log }: { rows: readonly LogRow[]; log: QueryLogEntry[] }) {
  const names = useMemo(() => [...new Set(rows.map((r) => r.domain).filter(Boolean))], [rows]);
  const judged = names.map((n) => ({ name: n, v: domainJudge.verdict(n) }));
  const suspicious = judged.filter((j) => j.v.risk !== null).slice(0, 6);
  const dga = judged.filter((j) => j.v.dga >= 0.6).slice(0, 6);
  const slow = slowResolvers(log).slice(0, 5);
  const top = topQueried(log).slice(0, 5);
  if (suspicious.length === 0 && dga.length === 0 && slow.length === 0 && top.length === 0) return null;
  return (
    <CardShell id="insights" title="Insights">
      <p className="muted">Name-risk &amp; upstream-latency rollups over the live DNS log</p>
      {top.length > 0 && (
        <>
          <p>Top domains</p>
          <ul>
            {top.map((t) => (
              <li key={t.domain}>
                <WireText text={t.domain} /> — {t.count} · {t.blocked} blocked · {t.failed} failed · {Math.round(t.p50)}ms p50
              </li>
            ))}
          </ul>
        </>
      )}
      <p>Suspicious domains</p>
      <ul data-testid="suspicious">
        {suspicious.map((j) => (
          <li key={j.name}>
            <WireText text={j.name} /> — {j.v.reasons.join(", ")}
          </li>
        ))}
      </ul>
      <p>Likely generated (DGA)</p>
      <ul>
        {dga.map((j) => (
          <li key={j.name}>
            <WireText text={j.name} />
          </li>
        ))}
      </ul>
      {slow.length > 0 && (
        <>
          <p>Slowest resolvers (&gt;500ms = outlier)</p>
          <ul>
            {slow.map((s) => (
              <li key={s.upstream}>
                <WireText text={s.upstream} /> — {Math.round(s.share * 100)}% of queries over 500ms · p95 {Math.round(s.p95)} ms
              </li>
            ))}
          </ul>
        </>
      )}
    </CardShell>
  );
}

function Monitor() {
  const rows = useLiveUi((s) => s.liveDns);
  const { running, paused, setPaused, globalProc, setGlobalProc } = useUiPick((s) => ({
    running: s.engineStatus.engine_running === true,
    paused: s.paused,
    setPaused: s.setPaused,
    globalProc: s.globalProcFilter,
    setGlobalProc: s.setGlobalProcFilter,
  }));
  const [synced, toggleSync] = useProcSync("dns", () => null);
  const [presets, setPresets] = useStoredPresets("dns");
  const [restored] = useState(() => readDnsFilters(readSession("dns:filters")));
  const [filters, setFiltersState] = useState<DnsFilters>(restored ?? NO_FILTERS);
  const [grouped, setGrouped] = useState(() => readSession("dns:group-by") === "1");
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<Set<LogRow>>(new Set());
  const [detail, setDetail] = useState<LogRow | null>(null);
  const now = Date.now();
  const setFilters = (f: DnsFilters) => {
    writeSession("dns:filters", JSON.stringify(f));
    setFiltersState(f);
  };
  const shell = inShell();
  const logQ = useCommand("get_dns_query_log", { limit: 200 }, { enabled: shell, every: 2000 });
  const log = useMemo(() => readLog(logQ.data ?? []), [logQ.data]);
  const logState = shell ? readState(shell, logQ) : BROWSER_STATE;
  const proc = synced ? globalProc : null;
  const visible = rows.filter((r) => rowMatches(r, filters, now) && (proc === null || r.process_name.toLowerCase() === proc.toLowerCase()));
  const groups = grouped ? groupByDomain(visible) : [];
  const chosen = visible.filter((r) => selected.has(r));
  const stop = () => {
    setSelecting(false);
    setSelected(new Set());
  };
  const filtered = filters.search !== "" || filters.range !== "All" || filters.verdict !== "all" || proc !== null;
  return (
    <>
      <PostureBand />
      <Kpis rows={rows} />
      {restored && filtered && <p className="muted">DNS filter restored from previous session</p>}
      <div className="conn-header">
        <WireInput aria-label="Search DNS" placeholder="domain / IP / process" value={filters.search} onValue={(v) => setFilters({ ...filters, search: v })} maxLength={300} />
        <select aria-label="Range" value={filters.range} onChange={(e) => setFilters({ ...filters, range: e.target.value as DnsRange })}>
          {DNS_RANGES.map((r) => (
            <option key={r}>{r}</option>
          ))}
        </select>
        <select aria-label="Verdict" value={filters.verdict} onChange={(e) => setFilters({ ...filters, verdict: e.target.value as DnsFilters["verdict"] })}>
          {VERDICTS.map((v) => (
            <option key={v}>{v}</option>
          ))}
        </select>
        <button
          type="button"
          className={grouped ? "chip active" : "chip"}
          title={grouped ? "Showing one row per domain. Click to flatten." : "Showing one row per query. Click to collapse by domain."}
          onClick={() => {
            writeSession("dns:group-by", grouped ? "0" : "1");
            setGrouped(!grouped);
          }}
        >
          {grouped ? "Grouped" : "Group by domain"}
        </button>
        <button
          type="button"
          className="ghost"
          title={paused ? "Feed paused — click to resume. (Cmd+. anywhere also resumes.)" : "Pause the live feed"}
          onClick={() => setPaused(!paused)}
        >
          {paused ? "Resume" : "Pause"}
        </button>
        <button type="button" className="ghost" onClick={() => (selecting ? stop() : setSelecting(true))}>
          {selecting ? "Done" : "Select"}
        </button>
        <ProcSyncButton synced={synced} onToggle={toggleSync} />
        {proc && (
          <button type="button" className="chip" aria-label={`Remove proc: ${proc}`} onClick={() => setGlobalProc(null)}>
            <WireText text={`proc: ${proc}`} max={60} /> ×
          </button>
        )}
        <SavePresetButton panel="dns" presets={presets} onSaved={setPresets} filter={() => ({ search: filters.search, verdict: filters.verdict })} />
        {presets.length > 0 && (
          <select
            aria-label="Presets"
            value=""
            onChange={(e) => {
              const p = presets.find((x) => x.name === e.target.value);
              if (p) setFilters(readDnsFilters(JSON.stringify({ ...filters, ...p.filter })) ?? filters);
            }}
          >
            <option value="">Presets</option>
            {presets.map((p) => (
              <option key={p.name}>{p.name}</option>
            ))}
          </select>
        )}
      </div>
      {paused && (
        <p className="warn" data-testid="dns-paused">
          Feed paused. New queries continue arriving but aren’t shown until you resume — DNS log frozen at the current moment.
        </p>
      )}
      {selecting && (
        <div className="bulk-bar" data-testid="bulk-bar">
          <span>{chosen.length} selected</span>
          <button
            type="button"
            className="danger"
            disabled={chosen.length === 0}
            onClick={() => {
              const picked = chosen;
              stop();
              void blockDomains(picked);
            }}
          >
            Block domain
          </button>
          <button type="button" className="ghost" onClick={stop}>
            Cancel
          </button>
        </div>
      )}
      {rows.length === 0 && !running ? (
        <div className="empty">
          <p className="not-built-title">Engine reports not running</p>
          <p className="muted">DNS resolutions appear here as they happen. Start the engine under Settings → Engine to populate this view with your real queries.</p>
        </div>
      ) : visible.length === 0 && filtered ? (
        <div className="empty">
          <p>No DNS queries match your filters</p>
          <button type="button" onClick={() => setFilters(NO_FILTERS)}>
            Clear filters
          </button>
        </div>
      ) : grouped ? (
        <ul className="dns-log" data-testid="dns-groups">
          {groups.slice(0, SHOWN).map((g) => (
            <li key={g.domain} className="dns-row" data-domain={g.domain} onClick={() => setDetail(g.latest)}>
              <span>{timeOf(g.latest)}</span> <span>{mixText(g)}</span> <span>{g.count}</span> <WireText text={g.domain} max={80} />
            </li>
          ))}
        </ul>
      ) : (
        <ul className="dns-log" data-testid="dns-log">
          {visible.slice(0, SHOWN).map((r, i) => (
            <li key={`${r.ts}-${i}`} className="dns-row" data-domain={r.domain} onClick={() => !selecting && setDetail(r)}>
              {selecting && (
                <input type="checkbox" aria-label={`Select ${r.domain || r.dst_ip}`} checked={selected.has(r)} onChange={() => setSelected((c) => toggledIn(c, r))} />
              )}
              <span>{timeOf(r)}</span> <WireText text={r.verdict} max={20} />{" "}
              <WireText text={r.domain ? `${r.domain} · ${r.dst_ip}` : r.dst_ip} max={80} /> <WireText text={r.process_name} max={40} />{" "}
              <span>{r.dst_port ?? ""}</span>
            </li>
          ))}
        </ul>
      )}
      <p className="muted" data-testid="dns-footer">
        Showing {Math.min(grouped ? groups.length : visible.length, SHOWN)} of {grouped ? groups.length : rows.length}
      </p>
      {detail && <Detail row={detail} rows={rows} onClose={() => setDetail(null)} onOnly={(d) => setFilters({ ...filters, search: d })} />}
      <QueryLogCard entries={log} state={logState} />
      <TrendsCard rows={rows} now={now} />
      <InsightsCard rows={rows} log={log} />
    </>
  );
}

type Tab = "monitor" | "settings";

export default function DnsScreen() {
  const [tab, setTabState] = useState<Tab>(() => (readSession("dns:view") === "settings" ? "settings" : "monitor"));
  const setTab = (t: Tab) => {
    writeSession("dns:view", t);
    setTabState(t);
  };
  return (
    <ScreenFrame panel="dns">
      <div role="tablist" className="tabs">
        {(["monitor", "settings"] as const).map((t) => (
          <button key={t} type="button" role="tab" aria-selected={tab === t} onClick={() => setTab(t)}>
            {t === "monitor" ? "Monitor" : "Settings"}
          </button>
        ))}
      </div>
      {tab === "monitor" ? <Monitor /> : <DnsSettings />}
    </ScreenFrame>
  );
}
