// The live part of the Dashboard as pure functions over the store and the
// status records: egress encryption, the story, the first-seen registries,
// data usage with its quotas, the self-assessment, the attack surface, what
// changed (the AI egress grouping is lib/aiEgress). Records from local storage are parsed
// defensively and held to their bounds; a malformed one reads as the default.

import { inWindow, isBlocked, processCounts, TIME_WINDOW_MS } from "./flowTally";
import { isPlainObject } from "./guards";

// ---------------------------------------------------------------- flows, common

/** The flow fields the dashboard reads. */
export interface DashFlow {
  uid: string;
  process: string;
  process_path: string;
  dst_ip: string;
  dst_port: number | null;
  domain: string;
  tls_sni: string;
  l7_protocol: string;
  direction: string;
  verdict: string;
  bytes: number;
  firstSeen: number;
  lastSeen: number;
  ja4?: string;
  extra?: Record<string, unknown>;
}

// The flow tallies the dashboard shares with the canvas widgets.
export { inWindow, isBlocked, processCounts, TIME_WINDOW_MS };

const UNKNOWN_PROCESS = "<unknown>";

// ---------------------------------------------------------------- egress encryption

export type EgressClass = "encrypted" | "opportunistic" | "cleartext";

const words = (s: string): Set<string> => new Set(s.split(/\s+/).filter(Boolean));

const ENCRYPTED = words(
  "https http3 quic wss ftps smtps imaps pop3s ldaps sips mqtttls dnsovertls dnsoverhttps ssh sftp wireguard openvpn l2tpipsec sstp ike pptp rdp teamviewer anydesk citrixica tor steam grpc grpcweb",
);
const CLEARTEXT = words(
  "http http2 websocket ftp telnet dns mdns llmnr snmp syslog ntp netbios tftp bgp dhcp dhcpv6 modbus dnp3 bacnet s7comm iec104 ethernetip netflow ipfix sflow ipmi rtsp rtp coap mqtt sip stun ssdp gnutella bittorrent bittorrentdht x11 lmtp irc vxlan geneve",
);
const OPPORTUNISTIC = words(
  "smtp imap pop3 ldap xmpp winrm amqp mysql postgresql mongodb redis mssql oracle couchdb cassandra elasticsearch influxdb memcached smb nfs afp iscsi rsync vnc kerberos radius tacacs h323 turn opcua stomp tr069",
);

const present = (v: unknown): boolean => v !== undefined && v !== null && v !== "";

/** TLS was seen on the flow: a version, SNI, JA3 or JA4. */
export function tlsSeen(f: Pick<DashFlow, "tls_sni" | "ja4" | "extra">): boolean {
  const x = f.extra ?? {};
  return present(f.tls_sni) || present(f.ja4) || present(x.tls_version) || present(x.ja3) || present(x.ja4);
}

/** The flow's egress class, or null when it cannot be classed. */
export function egressClass(f: Pick<DashFlow, "tls_sni" | "ja4" | "extra" | "l7_protocol">): EgressClass | null {
  if (tlsSeen(f)) return "encrypted";
  const l7 = f.l7_protocol.toLowerCase();
  if (ENCRYPTED.has(l7)) return "encrypted";
  if (CLEARTEXT.has(l7)) return "cleartext";
  if (OPPORTUNISTIC.has(l7)) return "opportunistic";
  return null;
}

export interface EgressSummary {
  encrypted: number;
  opportunistic: number;
  cleartext: number;
  total: number;
  /** Encrypted share in whole percent (0 with no classified flow). */
  pct: number;
}

const outboundOrUnknown = (d: string): boolean => {
  const x = d.toLowerCase();
  return x === "" || x === "outbound" || x === "unknown";
};

export function egressSummary(flows: readonly DashFlow[]): EgressSummary {
  const s = { encrypted: 0, opportunistic: 0, cleartext: 0, total: 0, pct: 0 };
  for (const f of flows) {
    if (!outboundOrUnknown(f.direction)) continue;
    const c = egressClass(f);
    if (c === null) continue;
    s[c] += 1;
    s.total += 1;
  }
  s.pct = s.total === 0 ? 0 : Math.round((s.encrypted / s.total) * 100);
  return s;
}

// ---------------------------------------------------------------- story

export const STORY_NEW_MS = 120_000;
export const STORY_TREND_MIN = 3;

/** The first-seen time of each process among the flows. */
export function processFirstSeen(flows: readonly Pick<DashFlow, "process" | "firstSeen">[]): Map<string, number> {
  const m = new Map<string, number>();
  for (const f of flows) m.set(f.process, Math.min(m.get(f.process) ?? Infinity, f.firstSeen));
  return m;
}

/**
 * At most four highlights: up to two processes first reached in the last two
 * minutes, up to two that moved by at least three connections since the
 * snapshot, the leader, and the quietest known process.
 */
export function storyItems(
  counts: ReadonlyMap<string, number>,
  firstSeen: ReadonlyMap<string, number>,
  snapshot: ReadonlyMap<string, number> | null,
  now: number,
): string[] {
  const out: string[] = [];
  const fresh = [...firstSeen].filter(([, t]) => now - t <= STORY_NEW_MS && t <= now).sort((a, b) => b[1] - a[1]);
  for (const [p, t] of fresh.slice(0, 2)) out.push(`new: ${p} (${Math.round((now - t) / 1000)} s ago)`);
  if (snapshot) {
    const moves = [...counts]
      .map(([p, n]): [string, number] => [p, n - (snapshot.get(p) ?? 0)])
      .filter(([, d]) => Math.abs(d) >= STORY_TREND_MIN)
      .sort((a, b) => Math.abs(b[1]) - Math.abs(a[1]) || (a[0] < b[0] ? -1 : 1));
    for (const [p, d] of moves.slice(0, 2)) out.push(d > 0 ? `${p} ▲ +${d} conns` : `${p} ▼ ${d} conns`);
  }
  const ranked = [...counts].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1));
  if (ranked.length >= 2) out.push(`${ranked[0]![0]} leads — ${ranked[0]![1]} conn(s)`);
  const known = ranked.filter(([p]) => p !== UNKNOWN_PROCESS);
  if (known.length >= 3) {
    const quiet = known[known.length - 1]!;
    if (quiet[0] !== ranked[0]![0]) out.push(`${quiet[0]} is quietest — ${quiet[1]} conn(s)`);
  }
  return out.slice(0, 4);
}

// ---------------------------------------------------------------- first-seen registry

export const FIRST_SEEN_LIMIT = 2000;
const KEY_MAX = 1024;

export interface FirstSeenRegistry {
  v: 1;
  trackingSince: number;
  seen: Record<string, number>;
}

export const emptyRegistry = (): FirstSeenRegistry => ({ v: 1, trackingSince: 0, seen: {} });

/** A record without a prototype: keys from the wire ("__proto__" too) stay plain keys. */
export const dict = <T>(from?: Record<string, T>): Record<string, T> => Object.assign(Object.create(null) as Record<string, T>, from);

const finiteMs = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0;

/** Keeps the `limit` newest keys. */
function keepNewest(seen: Record<string, number>, limit: number): Record<string, number> {
  const entries = Object.entries(seen);
  if (entries.length <= limit) return seen;
  entries.sort((a, b) => b[1] - a[1]);
  return Object.fromEntries(entries.slice(0, limit));
}

/** A stored registry; anything malformed reads as a fresh one, and it is held to its bound. */
export function parseRegistry(raw: string | null): FirstSeenRegistry {
  if (raw === null) return emptyRegistry();
  try {
    const v: unknown = JSON.parse(raw);
    if (!isPlainObject(v) || v.v !== 1 || !finiteMs(v.trackingSince) || !isPlainObject(v.seen)) return emptyRegistry();
    const seen = dict<number>();
    for (const [k, t] of Object.entries(v.seen)) {
      if (k.length === 0 || k.length > KEY_MAX || !finiteMs(t)) return emptyRegistry();
      seen[k] = t;
    }
    return { v: 1, trackingSince: v.trackingSince, seen: dict(keepNewest(seen, FIRST_SEEN_LIMIT)) };
  } catch {
    return emptyRegistry();
  }
}

/**
 * Records the keys present now. The very first observation only starts
 * tracking (nothing is new); later, each unknown key is new. The registry
 * keeps its newest `limit` keys.
 */
export function observeRegistry(
  reg: FirstSeenRegistry,
  keys: Iterable<string>,
  now: number,
  limit = FIRST_SEEN_LIMIT,
): { reg: FirstSeenRegistry; fresh: string[] } {
  const list = [...new Set(keys)].filter((k) => k.length > 0 && k.length <= KEY_MAX);
  if (list.length === 0) return { reg, fresh: [] };
  const starting = reg.trackingSince === 0;
  const seen = dict(reg.seen);
  const fresh: string[] = [];
  for (const k of list) {
    if (Object.prototype.hasOwnProperty.call(seen, k)) continue;
    seen[k] = now;
    if (!starting) fresh.push(k);
  }
  if (!starting && fresh.length === 0) return { reg, fresh };
  return { reg: { v: 1, trackingSince: starting ? now : reg.trackingSince, seen: dict(keepNewest(seen, limit)) }, fresh };
}

/** Keys first seen after tracking began and within `spanMs`, newest first. */
export function newSince(reg: FirstSeenRegistry, now: number, spanMs = 86_400_000): Array<[string, number]> {
  return Object.entries(reg.seen)
    .filter(([, t]) => t > reg.trackingSince && now - t <= spanMs)
    .sort((a, b) => b[1] - a[1]);
}

/** "just now", "<n> min ago", "1 h ago", "<n> h ago". */
export function sinceText(ms: number, now: number): string {
  const min = Math.floor(Math.max(0, now - ms) / 60_000);
  if (min < 1) return "just now";
  if (min < 60) return `${min} min ago`;
  const h = Math.floor(min / 60);
  return h === 1 ? "1 h ago" : `${h} h ago`;
}

// ---------------------------------------------------------------- data usage

export const USAGE_DAYS = 14;
const USAGE_PROCS_PER_DAY = 5000;
export const MB = 1_048_576;

export interface Usage {
  v: 1;
  days: Record<string, Record<string, number>>;
}

export interface Quotas {
  v: 1;
  quotas: Record<string, number>;
}

const DAY_KEY = /^\d{4}-\d{2}-\d{2}$/;
const two = (n: number) => String(n).padStart(2, "0");

/** The local date as "YYYY-MM-DD". */
export function localDay(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

function byteMap(v: unknown, positive: boolean): Record<string, number> | null {
  if (!isPlainObject(v)) return null;
  const out = dict<number>();
  const entries = Object.entries(v);
  if (entries.length > USAGE_PROCS_PER_DAY) return null;
  for (const [k, n] of entries) {
    if (k.length === 0 || k.length > KEY_MAX || !finiteMs(n) || (positive && n <= 0)) return null;
    out[k] = n;
  }
  return out;
}

/** The last `USAGE_DAYS` days, by date. */
function keepRecentDays(days: Record<string, Record<string, number>>): Record<string, Record<string, number>> {
  const keys = Object.keys(days).sort();
  return Object.fromEntries(keys.slice(Math.max(0, keys.length - USAGE_DAYS)).map((k) => [k, days[k]!]));
}

export function parseUsage(raw: string | null): Usage {
  const empty: Usage = { v: 1, days: {} };
  if (raw === null) return empty;
  try {
    const v: unknown = JSON.parse(raw);
    if (!isPlainObject(v) || v.v !== 1 || !isPlainObject(v.days)) return empty;
    const days: Record<string, Record<string, number>> = {};
    for (const [day, procs] of Object.entries(v.days)) {
      const m = byteMap(procs, false);
      if (!DAY_KEY.test(day) || m === null) return empty;
      days[day] = m;
    }
    return { v: 1, days: keepRecentDays(days) };
  } catch {
    return empty;
  }
}

export function parseQuotas(raw: string | null): Quotas {
  const empty: Quotas = { v: 1, quotas: {} };
  if (raw === null) return empty;
  try {
    const v: unknown = JSON.parse(raw);
    if (!isPlainObject(v) || v.v !== 1) return empty;
    const m = byteMap(v.quotas, true);
    return m === null ? empty : { v: 1, quotas: m };
  } catch {
    return empty;
  }
}

/**
 * Adds each listed flow's byte growth since it was last seen to its process's
 * bytes for today. `tracker` (flow uid → bytes last counted) is updated in
 * place; flows no longer listed are forgotten. A flow seen for the first time
 * counts all its bytes.
 */
export function addUsage(usage: Usage, tracker: Map<string, number>, flows: readonly Pick<DashFlow, "uid" | "process" | "bytes">[], now: number): Usage {
  const day = localDay(now);
  const today = dict(usage.days[day]);
  let changed = false;
  const listed = new Set<string>();
  for (const f of flows) {
    listed.add(f.uid);
    const before = tracker.get(f.uid) ?? 0;
    const growth = Math.max(0, f.bytes - before);
    tracker.set(f.uid, Math.max(before, f.bytes));
    if (growth === 0) continue;
    today[f.process] = (today[f.process] ?? 0) + growth;
    changed = true;
  }
  for (const uid of [...tracker.keys()]) if (!listed.has(uid)) tracker.delete(uid);
  if (!changed) return usage;
  return { v: 1, days: keepRecentDays({ ...usage.days, [day]: today }) };
}

export interface UsageRow {
  process: string;
  bytes: number;
  quota: number | null;
  over: boolean;
}

/** Today's five biggest processes with their quotas, and how many are at or over their alert. */
export function usageToday(usage: Usage, quotas: Quotas, now: number): { rows: UsageRow[]; over: number } {
  const today = usage.days[localDay(now)] ?? dict<number>();
  const all = Object.entries(today).map(([process, bytes]): UsageRow => {
    const quota = Object.prototype.hasOwnProperty.call(quotas.quotas, process) ? quotas.quotas[process]! : null;
    return { process, bytes, quota, over: quota !== null && bytes >= quota };
  });
  all.sort((a, b) => b.bytes - a.bytes);
  return { rows: all.slice(0, 5), over: all.filter((r) => r.over).length };
}

/** The operator's answer in MB: a positive number sets the alert, anything else clears it. */
export function setQuota(q: Quotas, process: string, answer: string): Quotas {
  const mb = Number(answer.trim());
  const quotas = dict(q.quotas);
  if (answer.trim() !== "" && Number.isFinite(mb) && mb > 0) quotas[process] = Math.round(mb * MB);
  else delete quotas[process];
  return { v: 1, quotas };
}


// ---------------------------------------------------------------- self-assessment

export type ControlStatus = "pass" | "warn" | "fail" | "n/a";

export interface Control {
  id: string;
  title: string;
  status: ControlStatus;
  reference: string;
  detail: string;
}

export interface AssessmentInput {
  running: boolean;
  source: string;
  rules: ReadonlyArray<Record<string, unknown>>;
  /** null until read. */
  retention: { sealed_days?: number | null; events_today?: number | null } | null;
  /** Whether any SIEM sink is enabled; null until read. */
  siemConfigured: boolean | null;
  /** The engine settings' encrypted resolvers; null until read. */
  encryptedDnsServers: number | null;
  /** Enabled block-list categories; null until read. */
  blocklistCategories: number | null;
  /** Rules persisted to the protected store; null until read. */
  persistentRules: boolean | null;
}

const unknownDetail = "Not read yet — the status could not be fetched.";

/** pass when true, fail when false, REVIEW while unknown. */
const judge = (v: boolean | null): ControlStatus => (v === null ? "warn" : v ? "pass" : "fail");

export function assessControls(i: AssessmentInput): Control[] {
  const activeRules = i.rules.filter((r) => r.active !== false);
  const anyBlock = activeRules.some((r) => String(r.rule_type ?? "").toLowerCase() === "block");
  const perApp = activeRules.some((r) => typeof r.process_path === "string" && r.process_path.length > 0);
  const logging = i.retention === null ? null : (i.retention.sealed_days ?? 0) > 0 || (i.retention.events_today ?? 0) > 0;
  const firewall = i.running && i.source === "engine";
  return [
    {
      id: "firewall", title: "Host firewall active & enforcing", status: firewall ? "pass" : "fail",
      reference: "CIS Control 4.5 — host-based firewall on end-user devices",
      detail: firewall ? "The engine runs in this process and enforces rules." : "The engine is not enforcing here (not running, or only observing).",
    },
    {
      id: "outbound", title: "Restrictive outbound posture", status: "pass",
      reference: "CIS Control 4.4 — default-deny traffic filtering",
      detail: anyBlock ? "At least one Block rule is active." : "Lockdown is available to block all new outbound traffic.",
    },
    {
      id: "per-app", title: "Per-application control", status: perApp ? "pass" : "fail",
      reference: "CIS Control 2.7 — allowlist authorised software",
      detail: perApp ? "Rules target individual programs." : "No rule targets a program path.",
    },
    {
      id: "logging", title: "Network activity logging retained", status: judge(logging),
      reference: "CIS Control 8.2 — collect and retain audit logs",
      detail: logging === null ? unknownDetail : logging ? "The retention store holds sealed days or today's events." : "Nothing is retained yet.",
    },
    {
      id: "siem", title: "Log forwarding to SIEM", status: i.siemConfigured === null ? "warn" : i.siemConfigured ? "pass" : "n/a",
      reference: "CIS Control 8.9 — centralise audit logs",
      detail: i.siemConfigured === null ? unknownDetail : i.siemConfigured ? "A SIEM sink is enabled." : "No SIEM sink is configured.",
    },
    {
      id: "dns", title: "Encrypted DNS", status: judge(i.encryptedDnsServers === null ? null : i.encryptedDnsServers > 0),
      reference: "CIS Control 3.10 — encrypt sensitive data in transit",
      detail: i.encryptedDnsServers === null ? unknownDetail : i.encryptedDnsServers > 0 ? "DoH, DoT or DoQ resolvers are configured." : "No encrypted resolver is configured.",
    },
    {
      id: "filtering", title: "DNS/web content filtering", status: judge(i.blocklistCategories === null ? null : i.blocklistCategories > 0),
      reference: "CIS Control 9.2 — DNS filtering services",
      detail: i.blocklistCategories === null ? unknownDetail : i.blocklistCategories > 0 ? `${i.blocklistCategories} block-list categories enabled.` : "No block-list category is enabled.",
    },
    {
      id: "tamper", title: "Rule store tamper-protection", status: judge(i.persistentRules),
      reference: "CIS Control 4.1 — secure configuration process",
      detail: i.persistentRules === null ? unknownDetail : i.persistentRules ? "Rules are persisted to the protected store." : "Rules are not persisted to the protected store.",
    },
  ];
}

/** A control's status as shown: pass, REVIEW, fail or n/a. */
export const statusLabel = (s: ControlStatus): string => (s === "warn" ? "REVIEW" : s === "n/a" ? "N/A" : s.toUpperCase());

/** pass ÷ (controls − n/a) × 100, rounded; 0 when every control is n/a. */
export function assessmentScore(statuses: readonly ControlStatus[]): number {
  const counted = statuses.filter((s) => s !== "n/a").length;
  return counted === 0 ? 0 : Math.round((statuses.filter((s) => s === "pass").length / counted) * 100);
}

// ---------------------------------------------------------------- attack surface

export const KNOWN_PORTS: Readonly<Record<number, string>> = {
  135: "RPC/DCOM", 139: "NetBIOS", 445: "SMB", 3389: "RDP", 5985: "WinRM", 5986: "WinRM-TLS", 22: "SSH", 23: "Telnet",
  3306: "MySQL", 5432: "PostgreSQL", 1433: "MSSQL", 6379: "Redis", 27017: "MongoDB", 5900: "VNC", 21: "FTP",
  111: "RPCBind", 2049: "NFS", 389: "LDAP", 636: "LDAPS", 5060: "SIP",
};

export type SocketScope = "world" | "local" | "interface";

export interface ListeningSocket {
  local_addr: string;
  local_port: number;
  protocol?: string | null;
  pid?: number | null;
  process_path?: string | null;
}

export function socketScope(addr: string): SocketScope {
  const a = addr.trim();
  if (a === "0.0.0.0" || a === "::" || a === "[::]" || a === "*") return "world";
  if (a.startsWith("127.") || a === "::1" || a === "[::1]") return "local";
  return "interface";
}

export interface SurfaceRow extends ListeningSocket {
  scope: SocketScope;
  service: string | null;
  risky: boolean;
}

export function attackSurface(sockets: readonly ListeningSocket[]): { rows: SurfaceRow[]; total: number; world: number } {
  const rows = sockets.map((s): SurfaceRow => {
    const scope = socketScope(s.local_addr);
    const service = KNOWN_PORTS[s.local_port] ?? null;
    return { ...s, scope, service, risky: scope === "world" && service !== null };
  });
  rows.sort((a, b) => Number(b.risky) - Number(a.risky) || Number(b.scope === "world") - Number(a.scope === "world") || a.local_port - b.local_port);
  return { rows, total: rows.length, world: rows.filter((r) => r.scope === "world").length };
}

// ---------------------------------------------------------------- what changed

export interface ChangeRow {
  ts: number;
  process_name: string;
  dst_ip: string;
}

export interface Changes {
  newProcesses: string[];
  stoppedProcesses: string[];
  newDestinations: string[];
  /** [process, prior rows, recent rows]. */
  shifts: Array<[string, number, number]>;
  /** All changes; `capped` when the volume shifts were cut at ten. */
  count: number;
  capped: boolean;
}

export const CHANGE_SPAN_MS = 120_000;
const SHIFT_MIN = 5;
const SHIFT_CAP = 10;

/** The last two minutes of the ring against the two before. */
export function whatChanged(rows: readonly ChangeRow[], now: number): Changes {
  const recent = new Map<string, number>();
  const prior = new Map<string, number>();
  const recentDst = new Set<string>();
  const earlierDst = new Set<string>();
  for (const r of rows) {
    const age = now - r.ts;
    if (age < 0) continue;
    if (age < CHANGE_SPAN_MS) {
      recent.set(r.process_name, (recent.get(r.process_name) ?? 0) + 1);
      if (r.dst_ip) recentDst.add(r.dst_ip);
    } else {
      if (age < 2 * CHANGE_SPAN_MS) prior.set(r.process_name, (prior.get(r.process_name) ?? 0) + 1);
      if (r.dst_ip) earlierDst.add(r.dst_ip);
    }
  }
  // With nothing in the prior window there is nothing to compare against.
  if (prior.size === 0) return { newProcesses: [], stoppedProcesses: [], newDestinations: [], shifts: [], count: 0, capped: false };
  const newProcesses = [...recent.keys()].filter((p) => !prior.has(p)).sort();
  const stoppedProcesses = [...prior.keys()].filter((p) => !recent.has(p)).sort();
  const newDestinations = [...recentDst].filter((d) => !earlierDst.has(d)).sort();
  const allShifts = [...recent]
    .filter(([p]) => prior.has(p))
    .map(([p, n]): [string, number, number] => [p, prior.get(p)!, n])
    .filter(([, a, b]) => Math.abs(b - a) >= SHIFT_MIN && (b >= 2 * a || a >= 2 * b))
    .sort((x, y) => Math.abs(y[2] - y[1]) - Math.abs(x[2] - x[1]));
  const shifts = allShifts.slice(0, SHIFT_CAP);
  return {
    newProcesses,
    stoppedProcesses,
    newDestinations,
    shifts,
    count: newProcesses.length + stoppedProcesses.length + newDestinations.length + shifts.length,
    capped: allShifts.length >= SHIFT_CAP,
  };
}
