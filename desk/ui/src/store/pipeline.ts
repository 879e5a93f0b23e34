// The live packet pipeline: every "packet-event" is folded into a private
// accumulator at once, and the store's live slices are published from it on
// timers (500 ms, 2 s, 5 s), so a burst of events costs one store update per
// half second. Every collection here is bounded: a busy machine cannot grow the
// page's memory without limit.

import { trimOldest } from "../lib/bounded";
import { baseName, splitEndpoint } from "./endpoint";
import { isBlockedVerdict, judgeFlow, NO_JUDGES, severityRank, type FlowSeverity, type SeverityJudges } from "./severity";

export type PacketEvent = Record<string, unknown>;

export const LIMITS = {
  flows: 200,
  logQueue: 2000,
  liveConnections: 2000,
  dnsQueue: 500,
  liveDns: 500,
  transitionQueue: 500,
  flowTransitions: 300,
  seenDestinations: 5000,
  seenDestinationsKeep: 4900,
  /** Addresses remembered as already seen; the oldest is forgotten (and may count as first seen again). */
  seenMemory: 50_000,
  firstSeen: 500,
  firstSeenKeep: 450,
  processes: 10_000,
  destinations: 50_000,
  idleMs: 30 * 60_000,
  minuteBuckets: 120,
  fineBuckets: 60,
  minuteRetainMs: 130 * 60_000,
  fineRetainMs: 11 * 60_000,
  rateWindowMs: 10_000,
  /** Arrivals are counted per slice of this length, so a flood costs a counter, not an entry per event. */
  rateSliceMs: 100,
  top: 10,
  /** Per-flow byte-rate samples kept for the Rate column: one per 2 s tick, 24 s in all. */
  rateSamples: 12,
} as const;

/** Keys copied from the event onto a flow and a log row as they are. */
const ENRICHMENT_KEYS = [
  "tcp_state", "ip_ttl", "l3_protocol", "dst_unknown", "tls_version", "tls_alpn", "tls_cert_subject", "ech_present",
  "http_host", "http_method", "http_path", "http_user_agent", "http_status", "http2_authority", "ja3", "ja3s", "ja4s",
  "ja4h", "dns_qname", "dns_qtype", "dns_answers", "ssh_banner", "service_banner", "snmp_community", "dhcp_hostname",
  "dhcpv6_fqdn", "sip_from", "sip_to", "sip_call_id", "kerberos_realm", "kerberos_principal", "smb_share",
  "smb_command", "ldap_bind_dn", "db_user", "radius_user", "irc_nick", "stomp_login", "redis_user", "mssql_user",
  "xmpp_jid", "mongodb_user", "modbus_fn", "dnp3_fn", "s7comm_fn", "iec104_asdu", "bacnet_service", "enip_command",
  "opcua_endpoint", "mqtt_client", "coap_uri", "stun_user", "netbios_name", "ipmi_user", "memcached_cmd", "ssdp_st",
  "tftp_filename", "rtsp_url", "syslog_host", "iscsi_iqn", "oracle_service", "amqp_login", "rsync_module",
  "rdp_cookie", "content_class", "dlp_match", "ip_options", "tcp_opts_fp", "ip_fragmented", "tiny_fragment",
  "tcp_urgent", "overlap_seen", "port_l7_mismatch", "code_signed", "containerized_unattributed", "payload_preview",
  "from_internet", "unusual_location", "suspicious_lineage",
] as const;

/** What a flow and a log row both say about one connection. */
export interface ConnectionFields {
  src_ip: string;
  src_port: number | null;
  dst_ip: string;
  dst_port: number | null;
  protocol: string;
  direction: string;
  source: string;
  verdict: string;
  process_path: string;
  user_name: string;
  domain: string;
  matched_rule: string;
  l7_protocol: string;
  tcp_flags: string;
  icmp_type: number | null;
  tls_sni: string;
  ja4: string;
  src_is_bogon: boolean;
  dst_is_bogon: boolean;
}

export interface Flow extends ConnectionFields {
  uid: string;
  key: string;
  src: string;
  dst: string;
  firstSeen: number;
  lastSeen: number;
  count: number;
  closed: boolean;
  bytes: number;
  packets: number;
  process: string;
  pid: number | null;
  icmp_code: number | null;
  ip_dscp: number | null;
  severity: FlowSeverity | null;
  /** Checks that could not be made for want of data (for example no known-bad JA4 list). */
  unchecked: string[];
  /** Byte rate (bytes per second) at each 2 s tick, oldest first, at most `LIMITS.rateSamples`. */
  rate: number[];
  extra: Record<string, unknown>;
}

export interface LogRow extends ConnectionFields {
  timestamp: string;
  ts: number;
  process_name: string;
  [k: string]: unknown;
}

export interface Transition {
  id: string;
  flowId: string;
  kind: "verdict" | "severity" | "rule";
  from: string;
  to: string;
  ts: number;
  process: string;
  dst: string;
}

export interface Bucket {
  ts: number;
  blocked: number;
  allowed: number;
}

export interface TopProc {
  name: string;
  path: string;
  packets: number;
  blocked: number;
  lastSeen: number;
  bytesTotal: number;
  bytesPerSec: number;
}

export interface TopDest {
  ip: string;
  domain: string;
  count: number;
  blocked: number;
  allowed: number;
}

export interface FirstSeen {
  ip: string;
  process: string;
  ts: number;
}

/** What one 500 ms publication hands to the store; absent keys are unchanged. */
export interface FastPublication {
  flows?: Flow[];
  flowsSeen?: number;
  flowStats?: { total: number; blocked: number; allowed: number };
  liveConnections?: LogRow[];
  liveDns?: LogRow[];
  seenDestinations?: string[];
  recentFirstSeenByProcess?: FirstSeen[];
  flowTransitions?: Transition[];
}

export interface SlowPublication {
  eventRate: number;
  buckets: Bucket[];
  fineBuckets: Bucket[];
  topProcs: TopProc[];
  topDests: TopDest[];
  throughputBps: number;
}

interface ProcAcc extends TopProc {
  bytesAtTick: number;
}

interface DestAcc extends TopDest {
  lastSeen: number;
}

interface FlowAcc extends Flow {
  bytesCounted: number;
  /** The byte total at the last rate sample. */
  bytesAtSample: number;
}

/** The live slices as the store holds them, for the publication to extend. */
export interface LiveSlices {
  liveConnections: LogRow[];
  liveDns: LogRow[];
  flowTransitions: Transition[];
  seenDestinations: string[];
  recentFirstSeenByProcess: FirstSeen[];
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const bool = (v: unknown): boolean => v === true;

/** The connection fields of an event, with the defaults an absent field takes. */
function connectionOf(ev: PacketEvent, source: string, path: string): ConnectionFields {
  const s = splitEndpoint(str(ev.src));
  const d = splitEndpoint(str(ev.dst));
  return {
    src_ip: s.ip,
    src_port: s.port,
    dst_ip: d.ip,
    dst_port: num(ev.dst_port) ?? d.port,
    protocol: str(ev.protocol) || "Unknown",
    direction: str(ev.direction),
    source,
    verdict: str(ev.verdict) || "Accept",
    process_path: path,
    user_name: str(ev.user_name),
    domain: str(ev.domain),
    matched_rule: str(ev.matched_rule),
    l7_protocol: str(ev.l7_protocol),
    tcp_flags: str(ev.tcp_flags),
    icmp_type: num(ev.icmp_type),
    tls_sni: str(ev.tls_sni),
    ja4: str(ev.ja4),
    src_is_bogon: bool(ev.src_is_bogon),
    dst_is_bogon: bool(ev.dst_is_bogon),
  };
}

/**
 * A bounded first-in queue that keeps its newest `cap` items. The surplus is
 * cut off once it reaches `cap` more, not on every push, so a full queue does
 * not move all its items for each new one.
 */
class BoundedQueue<T> {
  private items: T[] = [];
  constructor(private readonly cap: number) {}
  push(item: T): void {
    this.items.push(item);
    if (this.items.length >= 2 * this.cap) this.items.splice(0, this.items.length - this.cap);
  }
  /** The newest `cap` items queued, oldest first, and the queue emptied. */
  drain(): T[] {
    const out = this.items.length > this.cap ? this.items.slice(this.items.length - this.cap) : this.items;
    this.items = [];
    return out;
  }
  get length(): number {
    return Math.min(this.items.length, this.cap);
  }
}

/** Newest-first prepend of `fresh` (given oldest first) onto `list`, cut to `cap`. */
function prependNewest<T>(list: readonly T[], fresh: readonly T[], cap: number): T[] {
  const out = fresh.slice().reverse();
  for (const x of list) {
    if (out.length >= cap) break;
    out.push(x);
  }
  return out.length > cap ? out.slice(0, cap) : out;
}

const DATA_SOURCES = new Set(["engine", "conntrack", "observe", "pipe"]);

/** The source an event without one is stamped with. */
export function stampSource(current: string): string {
  return DATA_SOURCES.has(current) ? current : "pipe";
}

export class PacketPipeline {
  private flows = new Map<string, FlowAcc>();
  private procs = new Map<string, ProcAcc>();
  private dests = new Map<string, DestAcc>();
  private minute = new Map<number, Bucket>();
  private fine = new Map<number, Bucket>();
  /** Arrival counts by the start of their slice of time. */
  private arrivals = new Map<number, number>();
  private logQueue = new BoundedQueue<LogRow>(LIMITS.logQueue);
  private dnsQueue = new BoundedQueue<LogRow>(LIMITS.dnsQueue);
  private transitionQueue = new BoundedQueue<Transition>(LIMITS.transitionQueue);
  private firstSeenQueue = new BoundedQueue<FirstSeen>(LIMITS.seenDestinations);
  private seen = new Set<string>();
  private stats = { total: 0, blocked: 0, allowed: 0 };
  private nextFlow = 0;
  private nextTransition = 0;
  private flowsSeen = 0;
  private flowsDirty = false;
  /**
   * Each flow's published copy while it has not changed since: a publication
   * hands unchanged flows over as the same objects, so what the screens draw
   * from them can follow the flows that changed.
   */
  private published = new WeakMap<FlowAcc, Flow>();
  private membershipDirty = false;
  private publishedMembers = "";
  private lastRateSample: number | null = null;

  constructor(
    private readonly dataSource: () => string,
    private readonly judges: SeverityJudges = NO_JUDGES,
    private readonly seenMemory: number = LIMITS.seenMemory,
  ) {}

  /** Judges every flow again (a judge learned something); the list is published on the next tick. */
  rejudge(): void {
    for (const f of this.flows.values()) {
      const j = judgeFlow(f, this.judges);
      f.severity = j.severity;
      f.unchecked = j.unchecked;
    }
    this.published = new WeakMap();
    this.flowsDirty = true;
  }

  /** Forgets everything: the "clear feed" action. */
  reset(): void {
    this.flows.clear();
    this.procs.clear();
    this.dests.clear();
    this.minute.clear();
    this.fine.clear();
    this.arrivals.clear();
    this.logQueue.drain();
    this.dnsQueue.drain();
    this.transitionQueue.drain();
    this.firstSeenQueue.drain();
    this.seen.clear();
    this.stats = { total: 0, blocked: 0, allowed: 0 };
    this.nextFlow = 0;
    this.nextTransition = 0;
    this.flowsSeen = 0;
    this.flowsDirty = false;
    this.published = new WeakMap();
    this.membershipDirty = false;
    this.publishedMembers = "";
    this.lastRateSample = null;
  }

  /** Folds one event in; `now` is the arrival time. */
  ingest(raw: PacketEvent, now: number): void {
    const ev = raw && typeof raw === "object" ? raw : {};
    const source = str(ev.source) || stampSource(this.dataSource());
    const tsRaw = num(ev.timestamp_ms);
    const ts = tsRaw !== null && tsRaw > 0 ? tsRaw : now;
    const src = str(ev.src);
    const dst = str(ev.dst);
    const key = `${src}|${dst}`;
    const path = str(ev.process_path);
    const procName = baseName(path) || "<unknown>";
    const kind = str(ev.kind);
    const bytes = num(ev.bytes_total);

    const flow = this.flows.get(key);
    if (flow) this.published.delete(flow);
    if (kind === "closed") {
      if (flow) {
        flow.closed = true;
        if (bytes !== null) flow.bytes = bytes;
        const packets = num(ev.packets_total);
        if (packets !== null) flow.packets = packets;
        this.creditBytes(procName, path, flow, bytes, ts);
        this.flowsDirty = true;
      } else {
        this.creditBytes(procName, path, null, bytes, ts);
      }
    } else if (kind === "updated") {
      this.creditBytes(procName, path, flow ?? null, bytes, ts);
      if (flow) {
        this.adopt(flow, ev, procName, path, ts);
        this.reassess(flow, ts);
        this.flowsDirty = true;
      }
    } else {
      this.foldNewOrRepeated(flow, ev, key, src, dst, source, ts, procName, path);
      const slice = Math.floor(now / LIMITS.rateSliceMs) * LIMITS.rateSliceMs;
      this.arrivals.set(slice, (this.arrivals.get(slice) ?? 0) + 1);
    }
    this.queueRow(ev, source, ts, procName, path);
  }

  private creditBytes(name: string, path: string, flow: FlowAcc | null, bytes: number | null, ts: number): void {
    if (bytes === null) return;
    const before = flow ? flow.bytesCounted : 0;
    const growth = Math.max(0, bytes - before);
    if (flow) flow.bytesCounted = Math.max(before, bytes);
    if (growth === 0) return;
    const p = this.proc(name, path, ts);
    p.bytesTotal += growth;
  }

  private proc(name: string, path: string, ts: number): ProcAcc {
    let p = this.procs.get(name);
    if (!p) {
      p = { name, path, packets: 0, blocked: 0, lastSeen: ts, bytesTotal: 0, bytesAtTick: 0, bytesPerSec: 0 };
      this.procs.set(name, p);
    }
    if (!p.path && path) p.path = path;
    p.lastSeen = Math.max(p.lastSeen, ts);
    return p;
  }

  /** Takes the changed or newly known fields of an "updated" event. */
  private adopt(flow: FlowAcc, ev: PacketEvent, procName: string, path: string, ts: number): void {
    const b = num(ev.bytes_total);
    if (b !== null) flow.bytes = b;
    const p = num(ev.packets_total);
    if (p !== null) flow.packets = p;
    for (const k of ["l7_protocol", "tcp_flags", "domain", "user_name", "tls_sni", "ja4"] as const) {
      const v = str(ev[k]);
      if (v) flow[k] = v;
    }
    for (const k of ["icmp_type", "icmp_code", "ip_dscp", "pid"] as const) {
      const v = num(ev[k]);
      if (v !== null) flow[k] = v;
    }
    if (path) {
      flow.process_path = path;
      flow.process = procName;
    }
    const verdict = str(ev.verdict);
    if (verdict) this.setVerdict(flow, verdict, ts);
    const rule = str(ev.matched_rule);
    if (rule && rule !== flow.matched_rule) this.setRule(flow, rule, ts);
    const dir = str(ev.direction);
    if (dir && dir.toLowerCase() !== "unknown") flow.direction = dir;
    if (ev.src_is_bogon !== undefined) flow.src_is_bogon = bool(ev.src_is_bogon);
    if (ev.dst_is_bogon !== undefined) flow.dst_is_bogon = bool(ev.dst_is_bogon);
    this.copyExtra(flow, ev);
  }

  private copyExtra(flow: FlowAcc, ev: PacketEvent): void {
    for (const k of ENRICHMENT_KEYS) {
      const v = ev[k];
      if (v !== undefined && v !== null && v !== "") flow.extra[k] = v;
    }
  }

  private setVerdict(flow: FlowAcc, verdict: string, ts: number): void {
    if (isBlockedVerdict(verdict) !== isBlockedVerdict(flow.verdict)) {
      this.queueTransition(flow, "verdict", flow.verdict, verdict, ts);
    }
    flow.verdict = verdict;
  }

  private setRule(flow: FlowAcc, rule: string, ts: number): void {
    if (!flow.matched_rule) this.queueTransition(flow, "rule", "", rule, ts);
    flow.matched_rule = rule;
  }

  private reassess(flow: FlowAcc, ts: number): void {
    const before = flow.severity?.level ?? null;
    const j = judgeFlow(flow, this.judges);
    flow.severity = j.severity;
    flow.unchecked = j.unchecked;
    const after = flow.severity?.level ?? null;
    if (severityRank(after) > severityRank(before)) {
      this.queueTransition(flow, "severity", before ?? "none", after ?? "none", ts);
    }
  }

  private queueTransition(flow: FlowAcc, kind: Transition["kind"], from: string, to: string, ts: number): void {
    this.transitionQueue.push({
      id: `t-${this.nextTransition++}`,
      flowId: flow.uid,
      kind,
      from,
      to,
      ts,
      process: flow.process,
      dst: flow.tls_sni || flow.domain || flow.dst_ip,
    });
  }

  private foldNewOrRepeated(
    flow: FlowAcc | undefined,
    ev: PacketEvent,
    key: string,
    src: string,
    dst: string,
    source: string,
    ts: number,
    procName: string,
    path: string,
  ): void {
    const verdict = str(ev.verdict) || "Accept";
    let f: FlowAcc;
    if (flow) {
      f = flow;
      f.count += 1;
      f.lastSeen = Math.max(f.lastSeen, ts);
      this.setVerdict(f, verdict, ts);
      f.closed = false;
      if (!f.process_path && path) {
        f.process_path = path;
        f.process = procName;
      }
      if (f.pid === null) f.pid = num(ev.pid);
      if (!f.domain) f.domain = str(ev.domain);
      const rule = str(ev.matched_rule);
      if (!f.matched_rule && rule) this.setRule(f, rule, ts);
      this.reassess(f, ts);
    } else {
      f = {
        ...connectionOf(ev, source, path),
        uid: `f-${this.nextFlow++}`,
        key,
        src,
        dst,
        firstSeen: ts,
        lastSeen: ts,
        count: 1,
        closed: false,
        bytes: num(ev.bytes_total) ?? 0,
        packets: num(ev.packets_total) ?? 0,
        process: procName,
        pid: num(ev.pid),
        icmp_code: num(ev.icmp_code),
        ip_dscp: num(ev.ip_dscp),
        severity: null,
        unchecked: [],
        rate: [],
        extra: {},
        bytesCounted: num(ev.bytes_total) ?? 0,
        bytesAtSample: num(ev.bytes_total) ?? 0,
      };
      this.copyExtra(f, ev);
      const j = judgeFlow(f, this.judges);
      f.severity = j.severity;
      f.unchecked = j.unchecked;
      this.flows.set(key, f);
      this.flowsSeen += 1;
      this.membershipDirty = true;
    }
    this.flowsDirty = true;

    const blocked = isBlockedVerdict(verdict);
    this.stats.total += 1;
    if (blocked) this.stats.blocked += 1;
    else this.stats.allowed += 1;
    for (const [map, width] of [[this.minute, 60_000], [this.fine, 10_000]] as const) {
      const start = Math.floor(ts / width) * width;
      let b = map.get(start);
      if (!b) {
        b = { ts: start, blocked: 0, allowed: 0 };
        map.set(start, b);
      }
      if (blocked) b.blocked += 1;
      else b.allowed += 1;
    }
    const p = this.proc(procName, path, ts);
    p.packets += 1;
    if (blocked) p.blocked += 1;

    const ip = f.dst_ip;
    if (ip) {
      let d = this.dests.get(ip);
      if (!d) {
        d = { ip, domain: "", count: 0, blocked: 0, allowed: 0, lastSeen: ts };
        this.dests.set(ip, d);
      }
      d.count += 1;
      if (blocked) d.blocked += 1;
      else d.allowed += 1;
      if (!d.domain && f.domain) d.domain = f.domain;
      d.lastSeen = Math.max(d.lastSeen, ts);
      if (!this.seen.has(ip)) {
        this.seen.add(ip);
        trimOldest(this.seen, this.seenMemory);
        this.firstSeenQueue.push({ ip, process: procName, ts });
      }
    }
  }

  private queueRow(ev: PacketEvent, source: string, ts: number, procName: string, path: string): void {
    const row: LogRow = {
      ...connectionOf(ev, source, path),
      timestamp: new Date(ts).toISOString(),
      ts,
      process_name: procName,
    };
    for (const k of ENRICHMENT_KEYS) {
      const v = ev[k];
      if (v !== undefined && v !== null && v !== "") row[k] = v;
    }
    this.logQueue.push(row);
    const v = row.verdict.toLowerCase();
    if (v.includes("dns") || v.includes("reroute") || row.dst_port === 53 || row.l7_protocol === "Dns") {
      this.dnsQueue.push(row);
    }
  }

  /** The flow list as published: all (newest first) up to the bound, else the best-scored. */
  flowList(now: number): { flows: Flow[]; seen: number } {
    const all = [...this.flows.values()];
    if (all.length <= LIMITS.flows) {
      all.sort((a, b) => b.lastSeen - a.lastSeen);
      return { flows: all.map((f) => this.publicOf(f)), seen: this.flowsSeen };
    }
    const maxBytes = all.reduce((m, f) => Math.max(m, f.bytes), 0);
    const score = (f: FlowAcc): number => {
      let s = 0;
      if (isBlockedVerdict(f.verdict)) s += 500;
      if (!f.closed) s += 200;
      if (maxBytes > 0) s += Math.round((f.bytes / maxBytes) * 200);
      const fresh = 100 * (1 - (now - f.lastSeen) / 30_000);
      if (fresh > 0) s += Math.round(fresh);
      return s;
    };
    const scored = all.map((f) => ({ f, s: score(f) }));
    scored.sort((a, b) => b.s - a.s || b.f.lastSeen - a.f.lastSeen);
    const kept = scored.slice(0, LIMITS.flows).map((x) => x.f);
    for (const x of scored.slice(LIMITS.flows)) this.flows.delete(x.f.key);
    this.membershipDirty = true;
    return { flows: kept.map((f) => this.publicOf(f)), seen: this.flowsSeen };
  }

  private publicOf(f: FlowAcc): Flow {
    let p = this.published.get(f);
    if (!p) {
      p = publicFlow(f);
      this.published.set(f, p);
    }
    return p;
  }

  /** The 500 ms publication. */
  publishFast(now: number, current: LiveSlices): FastPublication {
    const out: FastPublication = {};
    if (this.flowsDirty) {
      const { flows, seen } = this.flowList(now);
      out.flows = flows;
      out.flowsSeen = seen;
      out.flowStats = { ...this.stats };
      this.flowsDirty = false;
      this.publishedMembers = membersOf(flows);
      this.membershipDirty = false;
    }
    const rows = this.logQueue.drain();
    if (rows.length > 0) out.liveConnections = prependNewest(current.liveConnections, rows, LIMITS.liveConnections);
    const dns = this.dnsQueue.drain();
    if (dns.length > 0) out.liveDns = prependNewest(current.liveDns, dns, LIMITS.liveDns);
    const fresh = this.firstSeenQueue.drain();
    if (fresh.length > 0) {
      let seenList = [...current.seenDestinations, ...fresh.map((x) => x.ip)];
      if (seenList.length > LIMITS.seenDestinations) {
        seenList = seenList.slice(seenList.length - LIMITS.seenDestinationsKeep);
      }
      out.seenDestinations = seenList;
      let firsts = [...fresh.slice().reverse(), ...current.recentFirstSeenByProcess];
      if (firsts.length > LIMITS.firstSeen) firsts = firsts.slice(0, LIMITS.firstSeenKeep);
      out.recentFirstSeenByProcess = firsts;
    }
    const transitions = this.transitionQueue.drain();
    if (transitions.length > 0) {
      out.flowTransitions = prependNewest(current.flowTransitions, transitions, LIMITS.flowTransitions);
    }
    return out;
  }

  /**
   * Keeps the accumulator within its bounds without publishing anything: old
   * arrivals and buckets, idle and surplus processes and destinations, and
   * flows beyond the list bound. Runs on the 2 s timer even while the view is
   * paused, since events keep arriving then.
   */
  compact(now: number): void {
    const windowStart = now - LIMITS.rateWindowMs;
    for (const k of this.arrivals.keys()) if (k + LIMITS.rateSliceMs <= windowStart) this.arrivals.delete(k);
    for (const [map, keep] of [[this.minute, LIMITS.minuteRetainMs], [this.fine, LIMITS.fineRetainMs]] as const) {
      for (const k of map.keys()) if (k < now - keep) map.delete(k);
    }
    for (const [name, p] of this.procs) if (now - p.lastSeen > LIMITS.idleMs) this.procs.delete(name);
    evictOldest(this.procs, LIMITS.processes);
    for (const [ip, d] of this.dests) if (now - d.lastSeen > LIMITS.idleMs) this.dests.delete(ip);
    evictOldest(this.dests, LIMITS.destinations);
    if (this.flows.size > LIMITS.flows) {
      this.flowList(now);
      this.flowsDirty = true;
    }
    this.sampleRates(now);
  }

  /**
   * One byte-rate sample per flow: the growth since the last sample over the
   * time between them. An idle flow whose samples are all zero already changes
   * nothing, so a quiet table is not republished for it.
   */
  private sampleRates(now: number): void {
    const seconds = this.lastRateSample === null ? 2 : Math.max(0.001, (now - this.lastRateSample) / 1000);
    this.lastRateSample = now;
    for (const f of this.flows.values()) {
      const sample = Math.max(0, f.bytes - f.bytesAtSample) / seconds;
      f.bytesAtSample = Math.max(f.bytesAtSample, f.bytes);
      if (sample === 0 && f.rate.every((x) => x === 0)) continue;
      f.rate = [...f.rate, sample].slice(-LIMITS.rateSamples);
      this.published.delete(f);
      this.flowsDirty = true;
    }
  }

  /** The 2 s publication: rate, buckets and the top lists. */
  publishSlow(now: number): SlowPublication {
    this.compact(now);
    // Slices that start inside the window count: the rate is exact to within one slice.
    const windowStart = now - LIMITS.rateWindowMs;
    let arrived = 0;
    for (const [k, n] of this.arrivals) if (k >= windowStart && k <= now) arrived += n;
    const eventRate = arrived / (LIMITS.rateWindowMs / 1000);
    const buckets = series(this.minute, now, 60_000, LIMITS.minuteBuckets);
    const fineBuckets = series(this.fine, now, 10_000, LIMITS.fineBuckets);
    let throughput = 0;
    for (const p of this.procs.values()) {
      p.bytesPerSec = Math.max(0, p.bytesTotal - p.bytesAtTick) / 2;
      p.bytesAtTick = p.bytesTotal;
      throughput += p.bytesPerSec;
    }
    const topProcs = [...this.procs.values()]
      .sort((a, b) => b.packets - a.packets)
      .slice(0, LIMITS.top)
      .map(({ name, path, packets, blocked, lastSeen, bytesTotal, bytesPerSec }) => ({
        name, path, packets, blocked, lastSeen, bytesTotal, bytesPerSec,
      }));
    const topDests = [...this.dests.values()]
      .sort((a, b) => b.count - a.count)
      .slice(0, LIMITS.top)
      .map(({ ip, domain, count, blocked, allowed }) => ({ ip, domain, count, blocked, allowed }));
    return { eventRate, buckets, fineBuckets, topProcs, topDests, throughputBps: throughput };
  }

  /** The 5 s check: the flow list again when its membership changed. */
  publishMembership(now: number): Pick<FastPublication, "flows" | "flowsSeen"> | null {
    if (!this.membershipDirty) return null;
    const { flows, seen } = this.flowList(now);
    this.membershipDirty = false;
    const members = membersOf(flows);
    if (members === this.publishedMembers) return null;
    this.publishedMembers = members;
    return { flows, flowsSeen: seen };
  }

  /** Sizes of the private collections, for tests and the developer overlay. */
  sizes(): { flows: number; processes: number; destinations: number; queuedRows: number; seen: number; rateSlices: number } {
    return {
      flows: this.flows.size,
      processes: this.procs.size,
      destinations: this.dests.size,
      queuedRows: this.logQueue.length,
      seen: this.seen.size,
      rateSlices: this.arrivals.size,
    };
  }
}

function publicFlow(f: FlowAcc): Flow {
  const { bytesCounted: _counted, bytesAtSample: _sampled, ...flow } = f;
  return { ...flow, rate: flow.rate.slice(), extra: { ...flow.extra } };
}

function membersOf(flows: readonly Flow[]): string {
  return flows.map((f) => f.uid).sort().join(",");
}

function series(map: Map<number, Bucket>, now: number, width: number, count: number): Bucket[] {
  const last = Math.floor(now / width) * width;
  const out: Bucket[] = [];
  for (let i = count - 1; i >= 0; i--) {
    const ts = last - i * width;
    const b = map.get(ts);
    out.push({ ts, blocked: b?.blocked ?? 0, allowed: b?.allowed ?? 0 });
  }
  return out;
}

function evictOldest<T extends { lastSeen: number }>(map: Map<string, T>, cap: number): void {
  if (map.size <= cap) return;
  const byAge = [...map].sort((a, b) => a[1].lastSeen - b[1].lastSeen);
  for (const [k] of byAge.slice(0, map.size - cap)) map.delete(k);
}

/** The flow list's header once flows were forgotten, else null. */
export function flowListHeader(shown: number, seen: number): string | null {
  return seen > shown ? `showing ${shown} of ${seen} seen` : null;
}
