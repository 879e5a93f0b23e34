// What the DNS screen computes from the live rows and the shell's records:
// range filter, grouping by domain, latency percentiles, the posture band's
// texts, the custom DoH list rules, bypass offenders and the leak history.

import { isPlainObject } from "./guards";

export * from "./dnsProxy";

export const DNS_RANGES = ["1m", "5m", "15m", "1h", "24h", "All"] as const;
export type DnsRange = (typeof DNS_RANGES)[number];

const RANGE_MS: Record<Exclude<DnsRange, "All">, number> = {
  "1m": 60_000,
  "5m": 5 * 60_000,
  "15m": 15 * 60_000,
  "1h": 3_600_000,
  "24h": 86_400_000,
};

/** A row passes when the range is All, its time cannot be read, or it is no older than the range. */
export function inRange(timestamp: string, range: DnsRange, now: number): boolean {
  if (range === "All") return true;
  const t = Date.parse(timestamp);
  if (Number.isNaN(t)) return true;
  return now - t <= RANGE_MS[range];
}

export type VerdictClass = "allowed" | "blocked" | "other";

export function verdictClass(verdict: string): VerdictClass {
  const v = verdict.toLowerCase();
  if (v === "accept" || v === "allow" || v === "allowed") return "allowed";
  if (v.includes("block") || v === "drop" || v === "deny") return "blocked";
  return "other";
}

export interface DnsRowLike {
  timestamp: string;
  ts: number;
  domain: string;
  verdict: string;
}

export interface DomainGroup<R> {
  domain: string;
  count: number;
  latest: R;
  allowed: number;
  blocked: number;
  other: number;
}

export const NO_DOMAIN = "(no domain)";

/** Rows grouped by domain, each group with its count, latest row and verdict mix; groups by latest time, newest first. */
export function groupByDomain<R extends DnsRowLike>(rows: readonly R[]): DomainGroup<R>[] {
  const groups = new Map<string, DomainGroup<R>>();
  for (const r of rows) {
    const key = r.domain || NO_DOMAIN;
    let g = groups.get(key);
    if (!g) groups.set(key, (g = { domain: key, count: 0, latest: r, allowed: 0, blocked: 0, other: 0 }));
    g.count++;
    if (r.ts > g.latest.ts) g.latest = r;
    g[verdictClass(r.verdict)]++;
  }
  return [...groups.values()].sort((a, b) => b.latest.ts - a.latest.ts);
}

export const mixText = (g: { allowed: number; blocked: number; other: number }): string =>
  `${g.allowed} allowed, ${g.blocked} blocked, ${g.other} other`;

/** The p-th percentile (0–1) with linear interpolation between ranks; null for no values. */
export function percentile(values: readonly number[], p: number): number | null {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const rank = p * (sorted.length - 1);
  const lo = Math.floor(rank);
  const hi = Math.ceil(rank);
  return sorted[lo]! + (sorted[hi]! - sorted[lo]!) * (rank - lo);
}

// --- leak test -----------------------------------------------------------

/** "failed" is a run that could not happen (browser mode, a command error): it says nothing about leaks. */
export type LeakVerdict = "secure" | "partial" | "leaking" | "failed";
export interface LeakEntry {
  verdict: LeakVerdict;
  at: number;
}

export const LEAK_HISTORY_KEY = "quarnel-dns-leak-history";
export const LEAK_HISTORY_LIMIT = 8;
const LEAK_VERDICTS: readonly string[] = ["secure", "partial", "leaking", "failed"];

/** The stored history, defensively: malformed entries are dropped, at most 8 newest kept. */
export function parseLeakHistory(raw: string | null): LeakEntry[] {
  if (raw === null) return [];
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(v)) return [];
  return v
    .filter((e): e is LeakEntry => isPlainObject(e) && LEAK_VERDICTS.includes(e.verdict as string) && Number.isFinite(e.at))
    .map((e) => ({ verdict: e.verdict, at: e.at }))
    .slice(-LEAK_HISTORY_LIMIT);
}

export const withLeak = (history: readonly LeakEntry[], e: LeakEntry): LeakEntry[] => [...history, e].slice(-LEAK_HISTORY_LIMIT);

/**
 * What one run stores: null when the test could not run at all. A verdict the
 * program answers other than the two good ones is kept as a leak, the safe reading.
 */
export function leakVerdict(answered: string | null): LeakVerdict {
  if (answered === null) return "failed";
  return answered === "secure" || answered === "partial" ? answered : "leaking";
}

export const LEAK_FAILED_TEXT = "failed to run";

/** One stored run as the history lists it. */
export const leakEntryText = (v: LeakVerdict): string => (v === "failed" ? LEAK_FAILED_TEXT : v);

export function leakText(history: readonly LeakEntry[]): string {
  const newest = history[history.length - 1];
  if (!newest) return "not run — see Settings";
  // A run that failed keeps the last real answer in view rather than hiding it.
  const last = [...history].reverse().find((e) => e.verdict !== "failed");
  const text = last ? (last.verdict === "secure" ? "no leak" : last.verdict) : LEAK_FAILED_TEXT;
  return newest.verdict === "failed" && last ? `${text} · last run ${LEAK_FAILED_TEXT}` : text;
}

// --- custom DoH endpoints ------------------------------------------------

export const DOH_LIMIT = 16;
export const DOH_EMPTY = "Enter a DoH URL, for example https://dns.example.com/dns-query";

/** The list with `url` added, or the reason it is refused. */
export function addDoh(list: readonly string[], input: string): { list: string[] } | { error: string } {
  const url = input.trim();
  if (url === "") return { error: DOH_EMPTY };
  if (!url.toLowerCase().startsWith("https://")) return { error: "DoH URL must start with https://" };
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return { error: "Not a valid URL" };
  }
  if (parsed.hostname === "") return { error: "Not a valid URL" };
  if (list.includes(url)) return { error: "This endpoint is already configured" };
  if (list.length >= DOH_LIMIT) return { error: "At most 16 custom endpoints supported" };
  return { list: [...list, url] };
}

export const dohRemovedText = (remaining: number): string =>
  remaining === 0 ? "List is now empty; transport set to System." : `${remaining} endpoint(s) remain.`;

/** The `set_dns_profile` arguments that write a custom DoH list. */
export const dohProfile = (list: readonly string[]) => ({
  profile_id: "custom-doh",
  dot_servers: [] as string[],
  doq_servers: [] as string[],
  doh_servers: [...list],
  transport: list.length === 0 ? "system" : "doh",
});

// --- domain lists --------------------------------------------------------

const LABEL = /^(?!-)[a-z0-9_-]{1,63}(?<!-)$/;

/** A domain as the lists keep it (trimmed, lower-case), or null when it is not a host name. */
export function listDomain(input: string): string | null {
  const d = input.trim().toLowerCase().replace(/\.$/, "");
  if (d.length === 0 || d.length > 253) return null;
  const labels = d.split(".");
  if (labels.length < 2 || !labels.every((l) => LABEL.test(l))) return null;
  return d;
}

// --- bypass prevention ---------------------------------------------------

export interface Offender {
  name: string;
  count: number;
}

export const OFFENDERS_SHOWN = 5;

/** Offenders by count, then name; the top five. */
export const rankOffenders = (list: readonly Offender[]): Offender[] =>
  [...list].sort((a, b) => b.count - a.count || a.name.localeCompare(b.name)).slice(0, OFFENDERS_SHOWN);

/** One more blocked attempt by `name`. */
export function countAttempt(list: readonly Offender[], name: string): Offender[] {
  const found = list.some((o) => o.name === name);
  const next = found ? list.map((o) => (o.name === name ? { ...o, count: o.count + 1 } : o)) : [...list, { name, count: 1 }];
  return rankOffenders(next);
}

/** Said while bypass prevention is not enforced in this session, whatever its switch says. */
export const BYPASS_NOT_ENFORCED =
  "Toggle and allowlist persist now, but nothing is enforced in this session — start Quarnel as administrator in engine mode to activate blocking. Counters stay at zero until then.";

export const allowlistSavedText = (n: number): string => `${n} process(es) exempt from bypass prevention.`;

/** Process names typed comma- or newline-separated, each trimmed, empty ones dropped. */
export const splitProcesses = (input: string): string[] =>
  input
    .split(/[,\r\n]+/)
    .map((p) => p.trim())
    .filter((p) => p !== "");

// --- live query log ------------------------------------------------------

export interface QueryLogEntry {
  ts_ms: number;
  domain: string;
  query_type: string;
  status: string;
  latency_ms: number;
  cname_chain: string[];
  dnssec_validated: boolean;
  upstream: string;
}

export function queryLogCounts(entries: readonly QueryLogEntry[]) {
  let blocked = 0;
  let nxdomain = 0;
  let err = 0;
  let dnssec = 0;
  for (const e of entries) {
    if (e.status === "blocked") blocked++;
    else if (e.status === "nxdomain") nxdomain++;
    else if (e.status === "error") err++;
    if (e.dnssec_validated) dnssec++;
  }
  return { blocked, nxdomain, err, dnssec };
}

/** p50 and p95 over the successful queries' latencies. */
export function latencySummary(entries: readonly QueryLogEntry[]): { p50: number | null; p95: number | null; spark: number[] } {
  const ok = entries.filter((e) => e.status === "ok").map((e) => e.latency_ms);
  return { p50: percentile(ok, 0.5), p95: percentile(ok, 0.95), spark: ok.slice(0, 40).reverse() };
}

/** Upstreams ranked by the share of their queries over 500 ms. */
export function slowResolvers(entries: readonly QueryLogEntry[]): Array<{ upstream: string; share: number; p95: number }> {
  const by = new Map<string, number[]>();
  for (const e of entries) {
    if (!e.upstream) continue;
    let l = by.get(e.upstream);
    if (!l) by.set(e.upstream, (l = []));
    l.push(e.latency_ms);
  }
  return [...by.entries()]
    .map(([upstream, l]) => ({ upstream, share: l.filter((x) => x > 500).length / l.length, p95: percentile(l, 0.95) ?? 0 }))
    .sort((a, b) => b.share - a.share || a.upstream.localeCompare(b.upstream));
}

/** Domains of the query log by count, with blocked and failed counts and the median latency of their answers. */
export function topQueried(entries: readonly QueryLogEntry[]): Array<{ domain: string; count: number; blocked: number; failed: number; p50: number }> {
  const by = new Map<string, QueryLogEntry[]>();
  for (const e of entries) {
    if (!e.domain) continue;
    let l = by.get(e.domain);
    if (!l) by.set(e.domain, (l = []));
    l.push(e);
  }
  return [...by.entries()]
    .map(([domain, l]) => ({
      domain,
      count: l.length,
      blocked: l.filter((e) => e.status === "blocked").length,
      failed: l.filter((e) => e.status === "error" || e.status === "nxdomain").length,
      p50: percentile(l.filter((e) => e.status === "ok").map((e) => e.latency_ms), 0.5) ?? 0,
    }))
    .sort((a, b) => b.count - a.count || a.domain.localeCompare(b.domain));
}
