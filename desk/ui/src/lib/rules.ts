// What the page knows about a user rule without asking the shell: which layer
// can enforce it (and what it silently drops), which other rule makes it dead,
// the editor's checks in the order the operator sees them, rule files,
// templates and packs, the blocked-destination suggestions and the list's
// search. Pure functions over plain records; the screens and the rules write
// path call them.

import { isPlainObject } from "./guards";

import {
  countries,
  DEEP_FLAG_FIELDS,
  DEEP_TEXT_FIELDS,
  DEEP_VALUE_FIELDS,
  enforcementOf,
  filled,
  isBlock,
  type Enforcement,
  type PortRange,
  type Rule,
  type TimeWindow,
} from "./ruleModel";

export * from "./ruleModel";

export interface EnforcementText {
  pill: string | null;
  title: string;
  lines: string[];
}

/** The pill and detail of a rule, given whether the enforcer and deep inspection are on. */
export function enforcementText(e: Enforcement, ctx: { enforcerActive: boolean; deepInspection: boolean }): EnforcementText {
  let pill: string | null = null;
  let title = "";
  let lines: string[] = [];
  if (e.cls === "wfp" && ctx.enforcerActive) {
    pill = "Enforced";
    title = "Enforced.";
    lines = ["Blocks this app at the system level — the WFP enforcer is active."];
  } else if (e.cls === "wfp") {
    pill = "Armed";
    title = "Armed — not enforcing right now.";
    lines = ["The rule is in a shape WFP can enforce, but the enforcer isn’t active (engine not running as administrator). Nothing is blocked until it is."];
  } else if (e.cls === "deep-inspection") {
    pill = "Partial";
    title = "Needs deep inspection.";
    lines = ctx.deepInspection
      ? ["Per-app blocking can’t express this rule.", "It enforces only via deep inspection."]
      : [
        "Per-app blocking can’t express this rule.",
        "Deep inspection isn't active (turned off in Settings → Engine), so it is NOT currently enforced — turn on deep inspection to enforce it.",
      ];
  } else if (e.cls === "no-target") {
    pill = "Not enforced";
    title = "Not enforced — no target.";
    lines = ["This Block rule has no app path, destination, or protocol to match on, so no layer enforces it. Block the app again from a live connection so Quarnel can capture its path."];
  } else if (e.caveats.length > 0) {
    pill = "Condition dropped";
  }
  if (e.caveats.includes("country-not-enforced")) {
    lines = [
      ...lines,
      "Country not enforced.",
      "The country condition isn’t being applied — either a named country is too large to enforce, or the rule isn’t in a shape Quarnel can scope it to (it needs an active outbound block on a specific app, with no specific destination IP). The rule does not block by country.",
    ];
  }
  if (e.caveats.includes("ipv6-partial")) lines = [...lines, "IPv6 coverage partial: the built-in table covers IPv4 only for one or more of these countries."];
  if (pill && e.caveats.length > 0) pill = `${pill} +${e.caveats.length}`;
  return { pill, title, lines };
}

/** The enforcement summary above the list. */
export function enforcementSummary(rules: readonly Rule[]): { text: string; ids: string[] } {
  const active = rules.filter((r) => r.active !== false);
  const nowhere = active.filter((r) => enforcementOf(r).cls === "no-target");
  const deep = active.filter((r) => enforcementOf(r).cls === "deep-inspection");
  const ids = [...nowhere, ...deep].map((r) => r.id);
  if (nowhere.length > 0) {
    return {
      text: `${nowhere.length} active rule(s) enforce nowhere (no match target). ${deep.length} more need deep inspection. Click to filter the list to them.`,
      ids,
    };
  }
  if (deep.length > 0) return { text: `All active rules enforce, but ${deep.length} need deep inspection. Click to filter.`, ids };
  return { text: "Every active rule is enforced.", ids: [] };
}

// ---- shadowing ----

const lc = (v: unknown) => (typeof v === "string" ? v.trim().toLowerCase() : "");

function destKey(v: unknown): string {
  return lc(v).split("/")[0]!.replace(/\.+$/, "");
}

const wraps = (w: TimeWindow) => w.end_min <= w.start_min;

function windowCovers(a: TimeWindow | null | undefined, b: TimeWindow | null | undefined): boolean {
  if (!a) return true;
  if (!b || wraps(a) || wraps(b)) return false;
  const aDays = a.days.length === 0 ? [0, 1, 2, 3, 4, 5, 6] : a.days;
  const bDays = b.days.length === 0 ? [0, 1, 2, 3, 4, 5, 6] : b.days;
  return bDays.every((d) => aDays.includes(d)) && b.start_min >= a.start_min && b.end_min <= a.end_min;
}

function rangeCovers(a: PortRange | null | undefined, b: PortRange | null | undefined): boolean {
  if (!a) return true;
  return !!b && a.min <= b.min && b.max <= a.max;
}

const SAME_FIELDS = ["src_ip", "ip_version", "l7_protocol", "payload_pattern", ...DEEP_TEXT_FIELDS, ...DEEP_VALUE_FIELDS, ...DEEP_FLAG_FIELDS];

/** True when every event that `b` targets is also targeted by `a`. */
export function covers(a: Rule, b: Rule): boolean {
  if (lc(a.process_path) && !lc(b.process_path).includes(lc(a.process_path))) return false;
  if (destKey(a.dst_ip) && !destKey(b.dst_ip).startsWith(destKey(a.dst_ip))) return false;
  if (!rangeCovers(a.dst_port, b.dst_port) || !rangeCovers(a.src_port, b.src_port)) return false;
  if (lc(a.protocol) && lc(a.protocol) !== lc(b.protocol)) return false;
  if (lc(a.direction) && lc(a.direction) !== lc(b.direction)) return false;
  const ac = countries(a).map((c) => c.toUpperCase());
  if (ac.length > 0) {
    const bc = countries(b).map((c) => c.toUpperCase());
    if (bc.length === 0 || !bc.every((c) => ac.includes(c))) return false;
  }
  if (!windowCovers(a.time_window, b.time_window)) return false;
  for (const k of SAME_FIELDS) {
    const av = a[k];
    if (av === undefined || av === null || av === "" || av === false) continue;
    if (JSON.stringify(av).toLowerCase() !== JSON.stringify(b[k] ?? null).toLowerCase()) return false;
  }
  return true;
}

export interface Shadowing {
  shadowedBy: Rule | null;
  shadows: Rule | null;
}

/** The first active rule before this one that covers it, and the first after it that it covers. */
export function shadowing(rule: Rule, all: readonly Rule[]): Shadowing {
  const others = all.filter((o) => o.id !== rule.id && o.active !== false).sort((x, y) => x.priority - y.priority);
  return {
    shadowedBy: others.find((o) => o.priority < rule.priority && covers(o, rule)) ?? null,
    shadows: others.find((o) => o.priority > rule.priority && covers(rule, o)) ?? null,
  };
}

export function shadowText(s: Shadowing): string[] {
  const out: string[] = [];
  if (s.shadowedBy) {
    out.push(`This rule is shadowed by “${s.shadowedBy.name}” — that rule already matches every event this one targets, so this rule will never fire.`);
  }
  if (s.shadows) {
    out.push(`This rule shadows “${s.shadows.name}” — that rule will never fire because this one matches a superset of its events at a higher priority.`);
  }
  return out;
}

// ---- the editor's form ----

export const L7_PROTOCOLS: readonly string[] = [
  "Http", "Https", "Http2", "Http3", "WebSocket", "Grpc", "Dns", "DnsOverTls", "DnsOverHttps", "Mdns", "Llmnr", "Ssh", "Telnet",
  "Rdp", "Vnc", "WinRm", "Smtp", "Smtps", "Imap", "Imaps", "Pop3", "Pop3s", "Ftp", "Ftps", "Sftp", "Smb", "Nfs", "Snmp", "Ldap",
  "Ldaps", "Dhcp", "Dhcpv6", "Ntp", "Syslog", "Netbios", "Kerberos", "Radius", "Bgp", "Tr069", "Modbus", "Dnp3", "Bacnet", "Mqtt",
  "MqttTls", "Coap", "Wireguard", "Openvpn", "L2tpIpsec", "Pptp", "Sstp", "Sip", "Sips", "Rtp", "Rtsp", "Mysql", "Postgresql",
  "Redis", "Mongodb", "Mssql", "BitTorrent", "BitTorrentDht", "Gnutella", "Ssdp", "Steam", "NullScan", "XmasScan", "FinScan",
  "AckScan", "RstScan", "Irc", "Quic", "GrpcWeb", "X11", "TeamViewer", "AnyDesk", "CitrixIca", "Lmtp", "Tftp", "Iscsi", "Rsync",
  "Afp", "Tacacs", "Netflow", "Ipfix", "Sflow", "Ipmi", "EthernetIp", "S7comm", "Iec104", "OpcUa", "Amqp", "Stomp", "Ike", "Vxlan",
  "Geneve", "Tor", "Stun", "Turn", "H323", "Xmpp", "Oracle", "CouchDb", "Cassandra", "Elasticsearch", "InfluxDb", "Memcached",
];

export const IP_PROTOCOLS: ReadonlyArray<[number, string]> = [
  [2, "IGMP"], [4, "IP-in-IP"], [33, "DCCP"], [41, "IPv6 encapsulation"], [46, "RSVP"], [47, "GRE"], [50, "ESP"], [51, "AH"],
  [58, "ICMPv6"], [89, "OSPF"], [97, "EtherIP"], [103, "PIM"], [112, "VRRP"], [115, "L2TP"], [132, "SCTP"], [136, "UDP-Lite"],
  [137, "MPLS-in-IP"],
];

export const TCP_FLAG_PRESETS: ReadonlyArray<[string, number, number]> = [
  ["SYN", 2, 2], ["SYN-ACK", 18, 18], ["ACK", 16, 16], ["FIN", 1, 1], ["RST", 4, 4], ["NULL", 0, 63], ["XMAS", 41, 63],
];

export type YesNo = "" | "yes" | "no";

export interface RuleForm {
  name: string;
  verdict: "Allow" | "Block";
  enabled: boolean;
  process: string;
  dstIp: string;
  portMin: string;
  portMax: string;
  protocol: string;
  direction: string;
  ipVersion: string;
  payload: string;
  deep: Record<string, string>;
  tlsVersionBelow: string;
  rateLimit: string;
  shapeRate: string;
  fragmented: boolean;
  mismatch: boolean;
  l3Protocol: string;
  l7: string;
  icmpType: string;
  icmpCode: string;
  dscp: string;
  ttlBelow: string;
  /** A preset name, "custom" for a stored pair no preset names, or "". */
  tcpFlags: string;
  tcpPair: [number, number] | null;
  bogon: YesNo;
  fromInternet: boolean;
  unusualLocation: boolean;
  suspiciousLineage: boolean;
  signed: YesNo;
  countries: string[];
  acknowledge: boolean;
  timeOn: boolean;
  days: number[];
  start: string;
  end: string;
}

export function emptyForm(): RuleForm {
  return {
    name: "", verdict: "Block", enabled: true, process: "", dstIp: "", portMin: "", portMax: "", protocol: "", direction: "",
    ipVersion: "", payload: "", deep: {}, tlsVersionBelow: "", rateLimit: "", shapeRate: "", fragmented: false, mismatch: false,
    l3Protocol: "", l7: "", icmpType: "", icmpCode: "", dscp: "", ttlBelow: "", tcpFlags: "", tcpPair: null, bogon: "",
    fromInternet: false, unusualLocation: false, suspiciousLineage: false, signed: "", countries: [], acknowledge: false,
    timeOn: false, days: [], start: "09:00", end: "17:00",
  };
}

const str = (v: unknown) => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");
const yesNo = (v: unknown): YesNo => (v === true ? "yes" : v === false ? "no" : "");

export function minutesText(m: number): string {
  const c = Math.min(1439, Math.max(0, Math.trunc(m)));
  return `${String(Math.floor(c / 60)).padStart(2, "0")}:${String(c % 60).padStart(2, "0")}`;
}

/** "HH:MM" (24-hour) to minutes, or null. */
export function parseHhMm(text: string): number | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const h = Number(m[1]);
  const min = Number(m[2]);
  return h <= 23 && min <= 59 ? h * 60 + min : null;
}

/** The editor's fields for an existing rule. */
export function formOf(r: Rule): RuleForm {
  const f = emptyForm();
  const pair = typeof r.tcp_flags === "number" && typeof r.tcp_flags_mask === "number" ? ([r.tcp_flags, r.tcp_flags_mask] as [number, number]) : null;
  const preset = pair && TCP_FLAG_PRESETS.find(([, fl, m]) => fl === pair[0] && m === pair[1]);
  return {
    ...f,
    name: r.name ?? "",
    verdict: isBlock(r) ? "Block" : "Allow",
    enabled: r.active !== false,
    process: str(r.process_path),
    dstIp: str(r.dst_ip),
    portMin: r.dst_port ? String(r.dst_port.min) : "",
    portMax: r.dst_port && r.dst_port.max !== r.dst_port.min ? String(r.dst_port.max) : "",
    protocol: str(r.protocol),
    direction: str(r.direction),
    ipVersion: str(r.ip_version),
    payload: str(r.payload_pattern),
    deep: Object.fromEntries(DEEP_TEXT_FIELDS.filter((k) => filled(r[k])).map((k) => [k, String(r[k])])),
    tlsVersionBelow: str(r.tls_version_below),
    rateLimit: str(r.rate_limit_pps),
    shapeRate: str(r.shape_rate_bps),
    fragmented: r.require_fragmented === true,
    mismatch: r.require_port_protocol_mismatch === true,
    l3Protocol: str(r.l3_protocol),
    l7: str(r.l7_protocol),
    icmpType: str(r.icmp_type),
    icmpCode: str(r.icmp_code),
    dscp: str(r.ip_dscp),
    ttlBelow: str(r.ttl_below),
    tcpFlags: pair ? (preset ? preset[0] : "custom") : "",
    tcpPair: pair,
    bogon: yesNo(r.bogon),
    fromInternet: r.require_from_internet === true,
    unusualLocation: r.require_unusual_location === true,
    suspiciousLineage: r.require_suspicious_lineage === true,
    signed: yesNo(r.require_signed),
    countries: countries(r).map((c) => c.toUpperCase()),
    acknowledge: r.acknowledge_unenforceable === true,
    timeOn: !!r.time_window,
    days: r.time_window ? [...r.time_window.days] : [],
    start: r.time_window ? minutesText(r.time_window.start_min) : "09:00",
    end: r.time_window ? minutesText(r.time_window.end_min) : "17:00",
  };
}

const WHOLE = /^\d+$/;
const wholeIn = (t: string, lo: number, hi: number) => WHOLE.test(t.trim()) && Number(t) >= lo && Number(t) <= hi;
const numOrNull = (t: string) => (t.trim() === "" ? null : Number(t.trim()));

/**
 * A regular expression the engine's RE2 accepts: it must compile, and RE2 has
 * no look-around and no back-references.
 */
export function isValidPattern(p: string): boolean {
  if (/\(\?<?[=!]|\\[1-9]/.test(p)) return false;
  try {
    new RegExp(p);
    return true;
  } catch {
    return false;
  }
}

function hasConstraint(f: RuleForm): boolean {
  return (
    !!(f.process.trim() || f.dstIp.trim() || f.portMin.trim() || f.portMax.trim() || f.protocol || f.direction || f.l7.trim() || f.payload.trim()) ||
    f.countries.length > 0 ||
    Object.values(f.deep).some((v) => v.trim() !== "") ||
    !!(f.tlsVersionBelow || f.rateLimit.trim() || f.shapeRate.trim() || f.l3Protocol || f.icmpType.trim() || f.icmpCode.trim()) ||
    !!(f.dscp.trim() || f.ttlBelow.trim() || f.tcpFlags || f.bogon || f.signed) ||
    f.fragmented || f.mismatch || f.fromInternet || f.unusualLocation || f.suspiciousLineage
  );
}

/** True when the form's rule is a country block that no layer can enforce and the box must be ticked. */
export function needsAcknowledgement(f: RuleForm, base?: Partial<Rule>): boolean {
  if (f.verdict !== "Block" || !f.enabled || f.countries.length === 0) return false;
  return enforcementOf(ruleFromForm({ ...f, acknowledge: false }, base)).cls === "no-target";
}

/** The first failing check of the editor, or null. */
export function validateForm(f: RuleForm): string | null {
  if (!f.name.trim()) return "Name is required.";
  if (!hasConstraint(f)) return "At least one match constraint is required (process / dst / port / protocol / direction / deep-inspection).";
  if (f.payload.trim() && !isValidPattern(f.payload)) return "Payload pattern: invalid regular expression.";
  const l7 = f.l7.trim();
  if (l7 && !L7_PROTOCOLS.some((p) => p.toLowerCase() === l7.toLowerCase())) {
    return `“${l7}” is not a classifiable L7 protocol — pick one from the suggestion list.`;
  }
  if (f.icmpType.trim() && !wholeIn(f.icmpType, 0, 255)) return "ICMP type must be a whole number 0–255.";
  if (f.icmpCode.trim() && !wholeIn(f.icmpCode, 0, 255)) return "ICMP code must be a whole number 0–255.";
  if (f.dscp.trim() && !wholeIn(f.dscp, 0, 63)) return "IP DSCP must be a whole number 0–63.";
  if (f.ttlBelow.trim() && !wholeIn(f.ttlBelow, 1, 255)) return "TTL floor must be a whole number 1–255 (matches packets with TTL below it).";
  if (f.rateLimit.trim() && !wholeIn(f.rateLimit, 1, Number.MAX_SAFE_INTEGER)) {
    return "Rate limit must be a whole number ≥ 1 packets/second (for 0, use a Block rule).";
  }
  if (f.shapeRate.trim() && !wholeIn(f.shapeRate, 1, Number.MAX_SAFE_INTEGER)) {
    return "Byte-rate cap must be a whole number ≥ 1 byte/second (for 0, use a Block rule).";
  }
  if (f.portMin.trim() && !wholeIn(f.portMin, 0, 65535)) return "Port must be 0–65535.";
  if (f.portMax.trim() && !wholeIn(f.portMax, 0, 65535)) return "Port-max must be 0–65535.";
  if (f.timeOn) {
    const s = parseHhMm(f.start);
    const e = parseHhMm(f.end);
    if (s === null) return "Time-window start must be HH:MM (24-hour).";
    if (e === null) return "Time-window end must be HH:MM (24-hour).";
    if (s === e) return "Time-window start and end can't be the same minute.";
  }
  if (needsAcknowledgement(f) && !f.acknowledge) {
    return "This country block can't be enforced driver-free (too many IP ranges) and has no other target. Tick the acknowledgement below, add an enforceable target, or remove the country.";
  }
  return null;
}

/** The destination port range of the form; an end below the start becomes the start. */
export function portRangeOf(minText: string, maxText: string): PortRange | null {
  const lo = minText.trim() === "" ? null : Number(minText);
  const hi = maxText.trim() === "" ? null : Number(maxText);
  const min = lo ?? hi;
  if (min === null) return null;
  const max = hi === null || hi < min ? min : hi;
  return { min, max };
}

/** The record the editor saves; `base` carries id, domain and priority of an edited rule. */
export function ruleFromForm(f: RuleForm, base: Partial<Rule> = {}): Rule {
  const t = (s: string) => (s.trim() === "" ? null : s.trim());
  const deep: Record<string, string | null> = {};
  for (const k of DEEP_TEXT_FIELDS) deep[k] = t(f.deep[k] ?? "");
  const preset = TCP_FLAG_PRESETS.find(([n]) => n === f.tcpFlags);
  const pair = preset ? [preset[1], preset[2]] : f.tcpFlags === "custom" ? f.tcpPair : null;
  const s = parseHhMm(f.start);
  const e = parseHhMm(f.end);
  return {
    ...base,
    id: base.id ?? "",
    name: f.name.trim(),
    rule_type: f.verdict,
    domain: base.domain ?? "global",
    active: f.enabled,
    priority: base.priority ?? 1000,
    process_path: t(f.process),
    dst_ip: t(f.dstIp),
    dst_port: portRangeOf(f.portMin, f.portMax),
    protocol: t(f.protocol),
    direction: f.direction === "Inbound" || f.direction === "Outbound" ? f.direction : null,
    ip_version: t(f.ipVersion),
    payload_pattern: t(f.payload),
    ...deep,
    tls_version_below: numOrNull(f.tlsVersionBelow),
    rate_limit_pps: numOrNull(f.rateLimit),
    shape_rate_bps: numOrNull(f.shapeRate),
    require_fragmented: f.fragmented || null,
    require_port_protocol_mismatch: f.mismatch || null,
    l3_protocol: numOrNull(f.l3Protocol),
    l7_protocol: t(f.l7) && (L7_PROTOCOLS.find((p) => p.toLowerCase() === f.l7.trim().toLowerCase()) ?? f.l7.trim()),
    icmp_type: numOrNull(f.icmpType),
    icmp_code: numOrNull(f.icmpCode),
    ip_dscp: numOrNull(f.dscp),
    ttl_below: numOrNull(f.ttlBelow),
    tcp_flags: pair ? pair[0] : null,
    tcp_flags_mask: pair ? pair[1] : null,
    bogon: f.bogon === "" ? null : f.bogon === "yes",
    require_from_internet: f.fromInternet || null,
    require_unusual_location: f.unusualLocation || null,
    require_suspicious_lineage: f.suspiciousLineage || null,
    require_signed: f.signed === "" ? null : f.signed === "yes",
    country_codes: f.countries.length ? [...f.countries] : null,
    // A plain boolean on the shell side: null is refused there.
    acknowledge_unenforceable: f.acknowledge === true,
    time_window: f.timeOn && s !== null && e !== null ? { days: [...f.days].sort((a, b) => a - b), start_min: s, end_min: e } : null,
  };
}

const B36 = "0123456789abcdefghijklmnopqrstuvwxyz";
export function randomB36(n: number, random: () => number = Math.random): string {
  let out = "";
  for (let i = 0; i < n; i++) out += B36[Math.floor(random() * 36) % 36];
  return out;
}

export const newRuleId = (now: number, random?: () => number) => `rule-${now}-${randomB36(6, random)}`;

// ---- texts ----

const DAY_NAMES = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

/** "Mon–Fri 09:00–17:00", "every day 22:00–06:00 (wraps past midnight)". */
export function timeWindowText(w: TimeWindow): string {
  const days = [...new Set(w.days)].filter((d) => d >= 0 && d <= 6).sort((a, b) => a - b);
  let dayText: string;
  if (days.length === 0) dayText = "every day";
  else if (days.length >= 2 && days.every((d, i) => i === 0 || d === days[i - 1]! + 1)) dayText = `${DAY_NAMES[days[0]!]}–${DAY_NAMES[days[days.length - 1]!]}`;
  else dayText = days.map((d) => DAY_NAMES[d]).join(", ");
  return `${dayText} ${minutesText(w.start_min)}–${minutesText(w.end_min)}${wraps(w) ? " (wraps past midnight)" : ""}`;
}

const portText = (p: PortRange) => (p.min === p.max ? String(p.min) : `${p.min}-${p.max}`);

/** The row's match summary parts. */
export function matchSummary(r: Rule): string[] {
  const out: string[] = [];
  if (filled(r.process_path)) out.push(`process ~ "${r.process_path}"`);
  if (filled(r.dst_ip)) out.push(`dst_ip ~ "${r.dst_ip}"`);
  if (r.dst_port) out.push(`port ${portText(r.dst_port)}`);
  if (filled(r.protocol)) out.push(`proto ${r.protocol}`);
  return out;
}

/** The Connections filters that show what a rule matches. */
export function connectionsFilterOf(r: Rule): Record<string, string> {
  const terms = [r.process_path, r.dst_ip, r.dst_port ? String(r.dst_port.min) : null].filter(filled) as string[];
  const out: Record<string, string> = {};
  if (terms.length) out.search = terms.join(" ");
  if (filled(r.protocol)) out.protocol = String(r.protocol);
  return out;
}

/** "<n>k" above 1,000. */
export function hitsText(n: number): string {
  return n > 1000 ? `${Math.round(n / 100) / 10}k` : String(n);
}

/** Every whitespace-separated term occurs in one of the rule's searchable texts. */
export function matchesSearch(r: Rule, query: string): boolean {
  const terms = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (terms.length === 0) return true;
  const hay = [r.name, r.domain, r.process_path, r.src_ip, r.dst_ip, r.rule_type, r.protocol, r.dst_port && portText(r.dst_port), r.src_port && portText(r.src_port)]
    .filter(filled)
    .join("\n")
    .toLowerCase();
  return terms.every((t) => hay.includes(t));
}

// ---- templates and packs ----

function portRule(id: string, name: string, opts: Partial<Rule>): Rule {
  return { id, name, rule_type: "Block", domain: "global", active: true, priority: 1000, ...opts };
}

export interface Template {
  name: string;
  make(now: number, random?: () => number): Rule;
}

const tpl = (name: string, opts: Partial<Rule>): Template => ({
  name,
  make: (now, random) => portRule(newRuleId(now, random), name, opts),
});

export const TEMPLATES: readonly Template[] = [
  tpl("Block unsolicited inbound", { direction: "Inbound" }),
  tpl("Block plaintext DNS (53)", { dst_port: { min: 53, max: 53 } }),
  tpl("Block QUIC (UDP 443)", { protocol: "Udp", dst_port: { min: 443, max: 443 } }),
  tpl("Block SMB (445)", { protocol: "Tcp", dst_port: { min: 445, max: 445 } }),
  tpl("Block Telnet (23)", { dst_port: { min: 23, max: 23 } }),
  tpl("Block mDNS / LLMNR (5353-5355)", { dst_port: { min: 5353, max: 5355 } }),
];

export interface Pack {
  id: string;
  name: string;
  note?: string;
  rules: Rule[];
}

function portPackRule(pack: string, dir: "Outbound" | "Inbound", proto: "Tcp" | "Udp", min: number, max: number, label: string): Rule {
  const range = min === max ? String(min) : `${min}-${max}`;
  return portRule(`pack-${pack}-${dir.toLowerCase()}-${proto.toLowerCase()}-${range}`, `Block ${dir.toLowerCase()} ${proto.toUpperCase()} (${range})`, {
    active: false,
    direction: dir,
    protocol: proto,
    dst_port: { min, max },
    description: label,
  });
}

const TELEMETRY_HOSTS = [
  "vortex.data.microsoft.com",
  "settings-win.data.microsoft.com",
  "watson.telemetry.microsoft.com",
  "incoming.telemetry.mozilla.org",
  "www.google-analytics.com",
  "app-measurement.com",
];

export const SNI_PACK_NOTE = "Matches TLS SNI — these rules enforce only under deep inspection; elsewhere they stay visible but inert.";

export const PACKS: readonly Pack[] = [
  {
    id: "lateral",
    name: "Lateral-movement guard",
    rules: [
      portPackRule("lateral", "Outbound", "Tcp", 445, 445, "SMB"),
      portPackRule("lateral", "Outbound", "Tcp", 139, 139, "NetBIOS"),
      portPackRule("lateral", "Outbound", "Tcp", 135, 135, "RPC/DCOM"),
      portPackRule("lateral", "Outbound", "Tcp", 3389, 3389, "RDP"),
      portPackRule("lateral", "Outbound", "Tcp", 5985, 5986, "WinRM"),
    ],
  },
  {
    id: "public-wifi",
    name: "Public Wi-Fi hardening",
    rules: [
      portPackRule("public-wifi", "Inbound", "Tcp", 445, 445, "SMB"),
      portPackRule("public-wifi", "Inbound", "Tcp", 139, 139, "NetBIOS"),
      portPackRule("public-wifi", "Inbound", "Tcp", 135, 135, "RPC/DCOM"),
      portPackRule("public-wifi", "Inbound", "Tcp", 3389, 3389, "RDP"),
      portPackRule("public-wifi", "Inbound", "Udp", 137, 138, "NetBIOS name/datagram"),
      portPackRule("public-wifi", "Inbound", "Udp", 1900, 1900, "SSDP"),
      portPackRule("public-wifi", "Inbound", "Udp", 5353, 5355, "mDNS/LLMNR"),
    ],
  },
  {
    id: "legacy",
    name: "Legacy & risky protocols",
    rules: [
      portPackRule("legacy", "Outbound", "Tcp", 23, 23, "Telnet"),
      portPackRule("legacy", "Outbound", "Tcp", 21, 21, "FTP control"),
      portPackRule("legacy", "Outbound", "Udp", 69, 69, "TFTP"),
      portPackRule("legacy", "Outbound", "Tcp", 5900, 5906, "VNC"),
      portPackRule("legacy", "Outbound", "Tcp", 6667, 6669, "IRC"),
    ],
  },
  {
    id: "telemetry",
    name: "Telemetry quiet (SNI)",
    note: SNI_PACK_NOTE,
    rules: TELEMETRY_HOSTS.map((h) => portRule(`pack-telemetry-${h.replace(/[^a-z0-9]+/g, "-")}`, `Block ${h}`, { active: false, tls_sni: h })),
  },
];

// ---- rule files ----

export const RULE_FILE_LIMIT = 4 * 1024 * 1024;

export interface RuleFile {
  v: 1;
  exported_at: number;
  source_device: string;
  rules: Rule[];
}

export type Parsed<T> = { ok: true; value: T } | { ok: false; error: string };

export function tooLarge(text: string, limit: number): string | null {
  return text.length > limit ? `File is too large (${text.length} bytes; the limit is ${limit}).` : null;
}

/** A `.qrules` file's contents, checked field by field; the first fault is the message. */
export function parseRuleFile(contents: string): Parsed<RuleFile> {
  const big = tooLarge(contents, RULE_FILE_LIMIT);
  if (big) return { ok: false, error: big };
  let doc: unknown;
  try {
    doc = JSON.parse(contents);
  } catch {
    return { ok: false, error: "File is not valid JSON." };
  }
  if (!isPlainObject(doc)) return { ok: false, error: "File must be a JSON object." };
  if (doc.v !== 1) return { ok: false, error: `Unsupported .qrules version ${JSON.stringify(doc.v ?? null)}. Expected v1.` };
  if (!Array.isArray(doc.rules)) return { ok: false, error: 'Missing "rules" array in .qrules file.' };
  const rules: Rule[] = [];
  for (const [i, r] of doc.rules.entries()) {
    if (
      !isPlainObject(r) || typeof r.id !== "string" || typeof r.name !== "string" || (r.rule_type !== "Allow" && r.rule_type !== "Block") ||
      typeof r.priority !== "number" || !Number.isFinite(r.priority) || typeof r.active !== "boolean"
    ) {
      return { ok: false, error: `Rule at index ${i} is missing required fields (id, name, rule_type, priority, active).` };
    }
    rules.push({ domain: "global", ...r } as Rule);
  }
  return {
    ok: true,
    value: {
      v: 1,
      exported_at: typeof doc.exported_at === "number" ? doc.exported_at : 0,
      source_device: typeof doc.source_device === "string" ? doc.source_device : "",
      rules,
    },
  };
}

export function ruleFileText(rules: readonly Rule[], now: number, device: string): string {
  return JSON.stringify({ v: 1, exported_at: now, source_device: device || "local", rules }, null, 2);
}

export function ruleFileName(now: number): string {
  const d = new Date(now);
  const p = (n: number) => String(n).padStart(2, "0");
  return `quarnel-rules-${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}.qrules`;
}

/** Merge: the current rules, an imported rule replacing the one of its id. */
export function mergeRules(current: readonly Rule[], imported: readonly Rule[]): Rule[] {
  const ids = new Set(imported.map((r) => r.id));
  return [...current.filter((r) => !ids.has(r.id)), ...imported];
}

// ---- suggestions ----

export interface BlockedRow {
  timestamp?: string;
  verdict?: string | null;
  dst_ip?: string | null;
  dst_port?: number | string | null;
}

export interface Suggestion {
  ip: string;
  port: number;
  count: number;
  key: string;
}

const SUGGEST_WINDOW_MS = 5 * 60_000;
const SUGGEST_MIN = 5;

function coveredBy(rules: readonly Rule[], ip: string, port: number): boolean {
  return rules.some(
    (r) => r.active !== false && isBlock(r) && filled(r.dst_ip) && destKey(r.dst_ip) === ip.toLowerCase() && (!r.dst_port || (r.dst_port.min <= port && port <= r.dst_port.max)),
  );
}

/** Destinations blocked five or more times in the last five minutes, at most three, most blocked first. */
export function suggestions(rows: readonly BlockedRow[], rules: readonly Rule[], dismissed: ReadonlySet<string>, now: number): Suggestion[] {
  const counts = new Map<string, Suggestion>();
  for (const row of rows) {
    const v = lc(row.verdict);
    if (v !== "block" && v !== "drop") continue;
    const t = row.timestamp ? Date.parse(row.timestamp) : NaN;
    if (!Number.isFinite(t) || now - t > SUGGEST_WINDOW_MS || t > now) continue;
    const ip = typeof row.dst_ip === "string" ? row.dst_ip : "";
    const port = Number(row.dst_port);
    if (!ip || row.dst_port === null || row.dst_port === undefined || row.dst_port === "" || !Number.isInteger(port)) continue;
    const key = `${ip}|${port}`;
    const s = counts.get(key) ?? { ip, port, count: 0, key };
    s.count++;
    counts.set(key, s);
  }
  return [...counts.values()]
    .filter((s) => s.count >= SUGGEST_MIN && !dismissed.has(s.key) && !coveredBy(rules, s.ip, s.port))
    .sort((a, b) => b.count - a.count)
    .slice(0, 3);
}

// ---- app profiles ----

/** Why an app profile's glob is too broad, or null. */
export function broadGlobWarning(glob: string): string | null {
  const g = glob.trim();
  if (!g) return null;
  if (/^[*?\\/]+$/.test(g)) return "matches every application";
  if (g.length > 1 && g.startsWith("*") && g.endsWith("*")) {
    return `matches any app whose path contains “${g.replace(/^\*+|\*+$/g, "")}” — including unrelated apps`;
  }
  const file = g.split(/[\\/]/).pop() ?? "";
  if (/^\*+\.[^*?\\/.]+$/.test(file)) return "matches every file of that type, not a specific app";
  return null;
}

// ---- live-match preview ----

export interface PreviewFlow {
  process_path?: string | null;
  process_name?: string | null;
  dst_ip?: string | null;
  dst_port?: number | null;
  protocol?: string | null;
  direction?: string | null;
  l7_protocol?: string | null;
}

function globTest(glob: string, text: string): boolean {
  const re = new RegExp(`^${glob.replace(/[.+^${}()|[\]\\]/g, "\\$&").replace(/\*/g, ".*").replace(/\?/g, ".")}$`, "i");
  return re.test(text);
}

/** True when the rule's envelope matches the flow. */
export function previewMatches(r: Rule, f: PreviewFlow): boolean {
  const p = typeof r.process_path === "string" ? r.process_path.trim() : "";
  if (p) {
    const names = [f.process_path ?? "", f.process_name ?? ""].filter(Boolean);
    const ok = /[*?]/.test(p) ? names.some((n) => globTest(p, n)) : names.some((n) => n.toLowerCase().includes(p.toLowerCase()));
    if (!ok) return false;
  }
  if (filled(r.dst_ip) && !lc(f.dst_ip).startsWith(lc(r.dst_ip))) return false;
  if (r.dst_port && (typeof f.dst_port !== "number" || f.dst_port < r.dst_port.min || f.dst_port > r.dst_port.max)) return false;
  if (filled(r.protocol) && lc(r.protocol) !== lc(f.protocol)) return false;
  if (filled(r.direction) && lc(r.direction) !== lc(f.direction)) return false;
  if (filled(r.l7_protocol) && lc(r.l7_protocol) !== lc(f.l7_protocol)) return false;
  return true;
}
