// Analytics: the snapshot tables the SQL engine holds (names and column
// types), the rows they are filled with from the live store, the cold range's
// bounds, the no-SQL builder and the quick-start templates. Values always go
// into the engine bound, never spliced into SQL text.

import type { Flow, LogRow, TopDest, TopProc } from "../store/pipeline";
import type { IdRecord, RuleRow } from "../store/uiStore";
import { csvField } from "./connections";
import { isPlainObject } from "./guards";

export type SqlType = "TEXT" | "INTEGER" | "BIGINT" | "BOOLEAN" | "REAL";
export type Column = readonly [name: string, type: SqlType];

export interface TableDef {
  name: string;
  columns: readonly Column[];
}

const T = (names: string, type: SqlType): Column[] => names.split(" ").map((n) => [n, type] as const);

const CONNECTIONS_COLUMNS: readonly Column[] = [
  ...T("timestamp verdict process_name src_ip", "TEXT"),
  ["src_port", "INTEGER"],
  ["dst_ip", "TEXT"],
  ["dst_port", "INTEGER"],
  ...T("protocol direction domain l7_protocol tls_sni", "TEXT"),
  ["bytes_total", "BIGINT"],
  ["matched_rule", "TEXT"],
];

export const TABLES: readonly TableDef[] = [
  { name: "connections", columns: CONNECTIONS_COLUMNS },
  {
    name: "flows",
    columns: [
      ...T("uid process verdict src_addr dst_addr dst_ip", "TEXT"),
      ["dst_port", "INTEGER"],
      ...T("protocol direction domain l7_protocol tls_sni http_host ja4 severity country_code", "TEXT"),
      ...T("bytes_total first_seen last_seen", "BIGINT"),
      ["closed", "BOOLEAN"],
    ],
  },
  {
    name: "detections",
    columns: [...T("id rule_id rule_name mitre_tactic mitre_technique severity src_ip process_name", "TEXT"), ["matched_count", "INTEGER"], ["fired_at", "BIGINT"]],
  },
  {
    name: "rules",
    columns: [
      ...T("id name rule_type", "TEXT"),
      ["active", "BOOLEAN"],
      ["priority", "INTEGER"],
      ...T("process_path dst_ip", "TEXT"),
      ...T("dst_port_min dst_port_max", "INTEGER"),
      ["protocol", "TEXT"],
    ],
  },
  {
    name: "top_processes",
    columns: [...T("name path", "TEXT"), ...T("packets blocked", "INTEGER"), ...T("last_seen bytes_total", "BIGINT"), ["bytes_per_sec", "REAL"]],
  },
  { name: "top_destinations", columns: [...T("ip domain", "TEXT"), ...T("count allowed blocked", "INTEGER")] },
];

export const COLD_TABLE: TableDef = { name: "connections_cold", columns: CONNECTIONS_COLUMNS };

export const SNAPSHOT_EVERY_MS = 30_000;
export const COLD_MAX_ROWS = 100_000;
export const COLD_DEFAULT_ROWS = 10_000;

type Cell = string | number | boolean | null;
const txt = (v: unknown): string | null => (typeof v === "string" ? v : v === null || v === undefined ? null : String(v));
const int = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? Math.trunc(v) : null);
const bool = (v: unknown): boolean | null => (typeof v === "boolean" ? v : null);

export function connectionCells(r: Record<string, unknown>): Cell[] {
  return [
    txt(r.timestamp), txt(r.verdict), txt(r.process_name), txt(r.src_ip), int(r.src_port), txt(r.dst_ip), int(r.dst_port),
    txt(r.protocol), txt(r.direction), txt(r.domain), txt(r.l7_protocol), txt(r.tls_sni), int(r.bytes_total), txt(r.matched_rule),
  ];
}

export interface SnapshotSource {
  liveConnections: readonly LogRow[];
  flows: readonly Flow[];
  detections: readonly IdRecord[];
  rules: readonly RuleRow[];
  topProcs: readonly TopProc[];
  topDests: readonly TopDest[];
}

/**
 * What each snapshot table is made from: a table whose sources are the same
 * values as at its last load holds those rows already. `geo` stands for what
 * the address-to-country cache knew (the flows table carries countries).
 */
export function snapshotSources(s: SnapshotSource, geo: number): Record<string, readonly unknown[]> {
  return {
    connections: [s.liveConnections],
    flows: [s.flows, geo],
    detections: [s.detections],
    rules: [s.rules],
    top_processes: [s.topProcs],
    top_destinations: [s.topDests],
  };
}

/** The tables whose sources changed since their last load (all of them the first time). */
export function changedTables(now: Record<string, readonly unknown[]>, loaded: ReadonlyMap<string, readonly unknown[]>): Set<string> {
  const out = new Set<string>();
  for (const [table, sources] of Object.entries(now)) {
    const last = loaded.get(table);
    if (!last || last.length !== sources.length || sources.some((v, i) => !Object.is(v, last[i]))) out.add(table);
  }
  return out;
}

/** Each snapshot table's rows, in its column order; with `only`, just those tables. */
export function snapshotRows(
  s: SnapshotSource,
  countryOf: (ip: string) => string | null,
  httpHost: (f: Flow) => string,
  only?: ReadonlySet<string>,
): Record<string, Cell[][]> {
  const port = (v: unknown, k: "min" | "max") => (isPlainObject(v) ? int(v[k]) : null);
  const make: Record<string, () => Cell[][]> = {
    connections: () => s.liveConnections.map((r) => connectionCells(r)),
    flows: () =>
      s.flows.map((f) => [
        f.uid, f.process, f.verdict, f.src, f.dst, f.dst_ip, f.dst_port, f.protocol, f.direction, f.domain, f.l7_protocol, f.tls_sni,
        httpHost(f), f.ja4, f.severity?.level ?? null, countryOf(f.dst_ip), int(f.bytes), int(f.firstSeen), int(f.lastSeen), f.closed,
      ]),
    detections: () =>
      s.detections.map((d) => [
        d.id, txt(d.rule_id), txt(d.rule_name), txt(d.mitre_tactic), txt(d.mitre_technique), txt(d.severity), txt(d.src_ip),
        txt(d.process_name), int(d.matched_count), int(d.fired_at),
      ]),
    rules: () =>
      s.rules.map((r) => [
        r.id, txt(r.name), txt(r.rule_type), bool(r.active), int(r.priority), txt(r.process_path), txt(r.dst_ip),
        port(r.dst_port, "min"), port(r.dst_port, "max"), txt(r.protocol),
      ]),
    top_processes: () => s.topProcs.map((p) => [p.name, p.path, int(p.packets), int(p.blocked), int(p.lastSeen), int(p.bytesTotal), p.bytesPerSec]),
    top_destinations: () => s.topDests.map((d) => [d.ip, d.domain, int(d.count), int(d.allowed), int(d.blocked)]),
  };
  return Object.fromEntries(Object.entries(make).filter(([t]) => !only || only.has(t)).map(([t, rows]) => [t, rows()]));
}

/** The cold range's row cap: a whole number from 1 to 100,000, else the reason it is refused. */
export function checkColdCap(n: number): string | null {
  if (!Number.isInteger(n) || n < 1 || n > COLD_MAX_ROWS) return `Row cap must be 1 to ${COLD_MAX_ROWS.toLocaleString("en-US")}.`;
  return null;
}

/** The CSV export's file name: "quarnel-analytics-<ISO time with : and . replaced by ->.csv". */
export const csvFileName = (now: Date): string => `quarnel-analytics-${now.toISOString().replace(/[:.]/g, "-")}.csv`;
export const parquetFileName = (now: Date): string => `quarnel-analytics-${now.toISOString().replace(/[:.]/g, "-")}.parquet`;

/** A result as CSV; formula-leading cells are neutralised. */
export function resultCsv(columns: readonly string[], rows: readonly unknown[][]): string {
  const cell = (v: unknown) => (v === null || v === undefined ? "" : csvField(typeof v === "number" ? v : typeof v === "object" ? JSON.stringify(v) : String(v)));
  return [columns.map(cell).join(","), ...rows.map((r) => r.map(cell).join(","))].join("\n") + "\n";
}

// The no-SQL builder. Table and column names come from the table list above,
// never from a free text; a filter value is a quoted literal because it is the
// operator's own query text (as if typed in the editor).

export type FilterOp = "=" | "!=" | ">" | "<" | "contains";
export interface BuilderFilter {
  column: string;
  op: FilterOp;
  value: string;
}
export interface BuilderSpec {
  table: string;
  groupBy: string;
  aggregate: "count" | "sum" | "avg" | "min" | "max";
  column: string;
  filters: BuilderFilter[];
}

const quote = (s: string) => `'${s.replace(/'/g, "''")}'`;

function known(table: string, column: string): boolean {
  return TABLES.concat(COLD_TABLE).some((t) => t.name === table && t.columns.some(([c]) => c === column));
}

/** The builder's SQL, or null when it names a table or column that does not exist. */
export function builderSql(b: BuilderSpec): string | null {
  if (!TABLES.concat(COLD_TABLE).some((t) => t.name === b.table)) return null;
  if (b.groupBy && !known(b.table, b.groupBy)) return null;
  if (b.aggregate !== "count" && !known(b.table, b.column)) return null;
  const agg = b.aggregate === "count" ? "COUNT(*)" : `${b.aggregate.toUpperCase()}("${b.column}")`;
  const where: string[] = [];
  for (const f of b.filters) {
    if (!known(b.table, f.column)) return null;
    const col = `"${f.column}"`;
    where.push(f.op === "contains" ? `CAST(${col} AS TEXT) LIKE ${quote(`%${f.value}%`)}` : `${col} ${f.op} ${quote(f.value)}`);
  }
  const select = b.groupBy ? `"${b.groupBy}", ${agg} AS value` : `${agg} AS value`;
  return (
    `SELECT ${select} FROM ${b.table}` +
    (where.length ? ` WHERE ${where.join(" AND ")}` : "") +
    (b.groupBy ? ` GROUP BY "${b.groupBy}" ORDER BY value DESC` : "") +
    " LIMIT 1000;"
  );
}

export interface Template {
  category: string;
  name: string;
  sql: string;
}

export const TEMPLATES: readonly Template[] = [
  { category: "Overview", name: "Top destinations by block count", sql: "SELECT dst_ip, domain, COUNT(*) AS blocks FROM connections WHERE verdict IN ('Block', 'Drop') GROUP BY dst_ip, domain ORDER BY blocks DESC LIMIT 20;" },
  { category: "Overview", name: "Verdict mix by hour", sql: "SELECT substr(timestamp, 1, 13) AS hour, verdict, COUNT(*) AS n FROM connections GROUP BY hour, verdict ORDER BY hour, verdict;" },
  { category: "Threats", name: "Detections by severity", sql: "SELECT severity, COUNT(*) AS n FROM detections GROUP BY severity ORDER BY n DESC;" },
  { category: "Threats", name: "Most recent detection fires", sql: "SELECT rule_name, severity, src_ip, process_name, matched_count, fired_at FROM detections ORDER BY fired_at DESC LIMIT 50;" },
  { category: "Processes", name: "Process verdict breakdown", sql: "SELECT process_name, verdict, COUNT(*) AS n FROM connections GROUP BY process_name, verdict ORDER BY n DESC LIMIT 50;" },
  { category: "Processes", name: "Processes on unusual ports", sql: "SELECT process_name, dst_port, COUNT(*) AS n FROM connections WHERE dst_port > 1023 AND dst_port NOT IN (3389, 5432, 8080, 8443) GROUP BY process_name, dst_port ORDER BY n DESC LIMIT 50;" },
  { category: "DNS", name: "DNS queries per process", sql: "SELECT process_name, COUNT(*) AS queries FROM connections WHERE dst_port = 53 OR l7_protocol = 'Dns' GROUP BY process_name ORDER BY queries DESC;" },
  { category: "DNS", name: "Most-resolved domains", sql: "SELECT domain, COUNT(*) AS n FROM connections WHERE domain IS NOT NULL AND domain <> '' GROUP BY domain ORDER BY n DESC LIMIT 50;" },
  { category: "TLS", name: "TLS SNIs in use", sql: "SELECT tls_sni, COUNT(*) AS flows, SUM(bytes_total) AS bytes FROM flows WHERE tls_sni IS NOT NULL AND tls_sni <> '' GROUP BY tls_sni ORDER BY flows DESC LIMIT 50;" },
  { category: "Rules", name: "Most-fired rules", sql: "SELECT matched_rule, COUNT(*) AS hits FROM connections WHERE matched_rule IS NOT NULL AND matched_rule <> '' GROUP BY matched_rule ORDER BY hits DESC LIMIT 20;" },
  { category: "Rules", name: "Inactive / unused rules", sql: "SELECT r.id, r.name, r.active FROM rules r LEFT JOIN connections c ON c.matched_rule = r.id GROUP BY r.id, r.name, r.active HAVING NOT r.active OR COUNT(c.matched_rule) = 0 ORDER BY r.name;" },
  { category: "Forensics", name: "Recent blocked flows (cold)", sql: "SELECT timestamp, process_name, dst_ip, dst_port, domain, matched_rule FROM connections_cold WHERE verdict IN ('Block', 'Drop') ORDER BY timestamp DESC LIMIT 200;" },
  { category: "Forensics", name: "Daily flow volume (cold)", sql: "SELECT substr(timestamp, 1, 10) AS day, COUNT(*) AS flows FROM connections_cold GROUP BY day ORDER BY day;" },
];

export interface SavedQuery {
  name: string;
  sql: string;
}
export const SAVED_KEY = "quarnel-saved-queries";
export const HISTORY_KEY = "quarnel-query-history";
export const DASHBOARD_QUERY_KEY = "quarnel-dashboard-analytics-query";
export const HISTORY_LIMIT = 20;
export const SAVED_LIMIT = 100;

export const isSavedList = (v: unknown): v is SavedQuery[] =>
  Array.isArray(v) && v.length <= SAVED_LIMIT && v.every((q) => isPlainObject(q) && typeof q.name === "string" && typeof q.sql === "string");

/** The recent list with `sql` first, without repeats, at most HISTORY_LIMIT. */
export function pushHistory(list: readonly string[], sql: string): string[] {
  return [sql, ...list.filter((s) => s !== sql)].slice(0, HISTORY_LIMIT);
}
