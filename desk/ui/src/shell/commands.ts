// The one table of the shell commands the page calls: each command's argument
// type and a runtime check of its reply. `call` sends a command through the
// bridge and checks the reply before anyone reads it, so a malformed reply is
// a MalformedReplyError that the screen shows, never a cast that breaks later.
// A screen that needs a new command adds its row here.
//
// The diagnostics command is `get_rust_diagnostics`: that is the name the
// shell's dispatcher registers.

import type { EngineStatsRecord, EngineStatusRecord, CaptureStatus } from "../lib/banner";
import type { GeoRecord } from "../lib/geo";
import type { RegisterFeedArgs } from "../lib/intel";
import type { Rule } from "../lib/ruleModel";
import {
  anything,
  boolean,
  listOf,
  mapOf,
  nullable,
  number,
  optional,
  record,
  ShapeError,
  text,
  type Check,
} from "../lib/shape";
import { invoke } from "./bridge";
import { DEEP_LINK_GET_CURRENT } from "./events";

export interface Spec<A, R> {
  reply: Check<R>;
  /** Carries the argument type only; never read at run time. */
  args?: A;
}

/** `none` for a command without arguments. */
type None = undefined;

export function spec<A = None>() {
  return <R>(reply: Check<R>): Spec<A, R> => ({ reply });
}

const optText = optional(nullable(text));
const optNumber = optional(nullable(number));

const engineStatus: Check<EngineStatusRecord> = record({
  engine_running: optional(boolean),
  rules_count: optional(number),
  data_source: optText,
  pipe_connected: optional(boolean),
  pipe_frames: optional(number),
  pipe_dropped: optional(number),
  last_heartbeat_ms: optional(number),
});

export const engineStats: Check<EngineStatsRecord> = record({
  packets_total: optional(number),
  flows_active: optional(number),
  blocklist_entries: optional(number),
  blocked_total: optional(number),
  allowed_total: optional(number),
  dns_proxy_ok: optional(boolean),
  capture_mode: optional(text),
  deep_inspection_degraded: optional(boolean),
});

const captureStatus: Check<CaptureStatus> = record({
  dll_found_at: optional(text),
  dll_loadable: optional(boolean),
  driver_service: optional(text),
  process_is_admin: optional(boolean),
  notes: optional(text),
});

export const geoRecord: Check<GeoRecord> = (v, path) => {
  const r = record({
    country: optText,
    country_code: optText,
    city: optText,
    asn: optNumber,
    asn_org: optText,
    lat: optNumber,
    lon: optNumber,
    source: optText,
  })(v, path);
  return {
    country: r.country ?? null,
    country_code: r.country_code ?? null,
    city: r.city ?? null,
    asn: r.asn ?? null,
    asn_org: r.asn_org ?? null,
    lat: r.lat ?? null,
    lon: r.lon ?? null,
    source: r.source ?? null,
  };
};

/** [address, record] pairs. */
const geoTable: Check<Array<[string, GeoRecord]>> = listOf((v, path) => {
  if (!Array.isArray(v) || v.length !== 2) throw new ShapeError(path, "an [address, record] pair", v);
  return [text(v[0], `${path}[0]`), geoRecord(v[1], `${path}[1]`)];
});

export const idRecord = record({ id: text });

const ruleRow = record({ id: text, name: optional(text), priority: optional(number) });

export const intelStats = record({ entry_count: optional(number), last_updated: optNumber });

const iocFeedStatus = record({
  id: text,
  name: optional(text),
  format: optional(text),
  url: optional(text),
  entry_count: optional(number),
  last_refresh: optNumber,
  hit_count: optional(number),
  last_error: optText,
});

/** A rule as the rules write path sends it (`add_rule` {args: {rule}}). */
export type RuleRecord = Rule;

/** The five addresses of a held flow; `action` "block" keeps it dropped, "allow" (the default) lets it pass. */
export interface HeldFlowArgs {
  src_ip: string;
  src_port: number;
  dst_ip: string;
  dst_port: number;
  protocol: string;
  action?: "allow" | "block";
}

const promptModeReply = record({
  interactive: optional(boolean),
  applied_in_process: optional(boolean),
  propagated_to_daemon: optional(boolean),
});

export const signatureInfo = record({
  status: optional(text),
  publisher: optText,
  thumbprint: optText,
});

/** The force-close summary; missing counters read as zero. */
export const closeSummary = record({
  eligible: optional(number),
  closed: optional(number),
  failed: optional(number),
  apps: optional(number),
  ipv6_unclosable: optional(number),
  ipv6_armed: optional(number),
  skipped_remote_admin: optional(number),
  skipped_vpn: optional(number),
  denied: optional(number),
  dry_run: optional(boolean),
  supported: optional(boolean),
});

const lineageProcess = record({ pid: number, ppid: optional(number), name: optional(text) });

/** The process family of a pid (`get_process_lineage`). */
export interface Lineage {
  target: { pid: number; ppid?: number; name?: string } | null;
  parent: { pid: number; ppid?: number; name?: string } | null;
  children: Array<{ pid: number; ppid?: number; name?: string }>;
  siblings: Array<{ pid: number; ppid?: number; name?: string }>;
}

const lineage: Check<Lineage> = record({
  target: nullable(lineageProcess),
  parent: nullable(lineageProcess),
  children: listOf(lineageProcess, 4096),
  siblings: listOf(lineageProcess, 4096),
});

/** The dashboard's status records; fields it does not read pass through unchecked. */
const wfpStatus = record({ active: optional(boolean), filter_count: optNumber, last_error: optText });

export const listeningSocket = record({
  local_addr: text,
  local_port: number,
  protocol: optText,
  pid: optNumber,
  process_path: optText,
});

export const canaryStatus = record({
  enabled: optional(boolean),
  rows: optional(
    listOf(
      record({ port: number, armed: optional(boolean), touches: optNumber, last_touch_ms: optNumber, last_peer: optText }),
      4096,
    ),
  ),
});

const raAddr = record({ addr: text, known: optional(boolean), mac: optText });

export const raStatus = record({
  available: optional(boolean),
  network: optText,
  network_trusted: optional(nullable(boolean)),
  baselined: optional(boolean),
  routers: optional(listOf(raAddr, 4096)),
  advertised_dns: optional(listOf(raAddr, 4096)),
  findings: optional(listOf(record({ kind: text, detail: optText, source: optText }), 4096)),
  dns_pinned: optional(boolean),
  packet_tap_active: optional(boolean),
  repin_count: optNumber,
});

const textList = optional(nullable(listOf(text, 4096)));

const engineSettings = record({
  dns_provider: optText,
  dns_profile_id: optText,
  dns_doh_servers: textList,
  dns_dot_servers: textList,
  dns_doq_servers: textList,
  persistent_blocks_enabled: optional(boolean),
  deep_inspection_enabled: optional(boolean),
});

/** The retention store's figures and caps, every key as the shell always writes it. */
const retentionStatus = record({
  total_bytes: number,
  sealed_days: number,
  events_today: number,
  oldest_date: text,
  newest_date: text,
  last_write_error: nullable(text),
  max_days: number,
  max_bytes: number,
  /** Events meant for the archive that it does not hold since the program started (channel full, disk full, stop). */
  events_dropped: number,
});

const blocklistCategory = record({ id: text, label: text, enabled: boolean, domain_count: number, last_refresh_ms: number });

/** What the engine's name caches gave up on "Clear cache". */
const cacheCleared = record({ dns_evicted: number, geoip_evicted: number, intel_evicted: number });

/** What the force-close commands are asked. */
export interface CloseArgs {
  include_remote_admin: boolean;
  include_vpn: boolean;
  dry_run: boolean;
}

/** A flow-log record of the shell's ring or archive: the fields the screens read are checked, the rest kept as sent. */
const flowLogEntry = record({ timestamp: optional(text), verdict: optText, process_name: optText, dst_ip: optText, dst_port: optNumber, domain: optText });
export type FlowLogRecord = ReturnType<typeof flowLogEntry>;

/** A file the shell's open dialog read: null contents = cancelled. */
const fileRead = record({ path: optText, contents: optional(nullable(text)) });
/** A file the shell's save dialog wrote: a null path = cancelled. */
const fileWritten = nullable(record({ path: optText }));

const portRange = record({ min: number, max: number });
const appProfile = record({
  id: text,
  name: optional(text),
  exe_glob: optional(text),
  default_action: optional(text),
  rules: optional(listOf(record({ id: text, name: optional(text), priority: optional(number), dst_port: optional(nullable(portRange)) }), 256)),
  active: optional(boolean),
});
export type AppProfileRecord = ReturnType<typeof appProfile>;

export const siemConfig = record({
  enabled: optional(boolean),
  endpoint: optText,
  auth_token: optText,
  channel: optText,
  batch_size: optNumber,
});
export const siemStats = record({
  forwarded: optNumber,
  dropped: optNumber,
  last_ok: optNumber,
  last_err: optText,
  attempts: optNumber,
  retries: optNumber,
  retried: optNumber,
  consecutive_failures: optNumber,
  queue_depth: optNumber,
  queued: optNumber,
});
export const webhookConfig = record({
  enabled: optional(boolean),
  url: optText,
  auth_header: optText,
  event_filter: optText,
  batch_size: optNumber,
});
export const webhookStats = record({ sent: optNumber, dropped: optNumber, last_ok: optNumber, last_err: optText });

export interface SiemConfigArgs {
  enabled: boolean;
  endpoint: string;
  auth_token: string;
  channel: string;
  batch_size: number;
}
export interface WebhookConfigArgs {
  enabled: boolean;
  url: string;
  auth_header: string;
  event_filter: "all" | "blocks";
  batch_size: number;
}

const networkIdentity = record({
  available: optional(boolean),
  name: optText,
  category: optText,
  trusted: optional(boolean),
  connected_to_internet: optional(boolean),
});

// --- DNS, Threats, Anomalies and Intel screens -----------------------------

const textArr = listOf(text, 4096);

export const dnsProxyStatus = record({
  active: optional(boolean),
  bind_port: optNumber,
  bind_v6_ok: optional(boolean),
  redirect_active: optional(boolean),
  redirect_interface_index: optNumber,
  provider_transport: optText,
  provider_servers: optional(nullable(textArr)),
  provider_profile_id: optText,
  last_error: optText,
  filtering_suppressed: optText,
});

const queryLogEntry = record({
  ts_ms: optNumber,
  domain: optText,
  query_type: optText,
  status: optText,
  latency_ms: optNumber,
  cname_chain: optional(nullable(listOf(text, 64))),
  dnssec_validated: optional(boolean),
  upstream: optText,
});

const leakResult = record({
  verdict: text,
  summary: optText,
  provider_reached: optional(nullable(anything)),
  probe_latency_ms: optNumber,
  probed_at_ms: optNumber,
});

const providerTest = record({ ok: optional(boolean), latency_ms: optNumber, probed_addr: optText, error: optText });

export const bypassStatus = record({
  enabled: optional(boolean),
  blocked_total: optNumber,
  top_offenders: optional(nullable(listOf(record({ name: text, count: number }), 4096))),
  allowlist: optional(nullable(textArr)),
  enforcement_active: optional(boolean),
});

const hostsFile = record({
  path: optText,
  entries: optional(listOf(record({ line_number: optNumber, ip: text, hostnames: listOf(text, 256) }), 4096)),
  total_lines: optNumber,
  truncated: optional(boolean),
  last_error: optText,
  read_at_ms: optNumber,
});

const dnsHealth = record({
  cache: optional(
    nullable(
      record({ size: optNumber, capacity: optNumber, hit_rate_pct: optNumber, evictions: optNumber, negative_cached: optNumber, data_source: optText }),
    ),
  ),
  providers: optional(
    nullable(listOf(record({ id: text, transport: optText, latency_p50_ms: optNumber, queries_ok: optNumber, queries_err: optNumber, last_error: optText }), 256)),
  ),
  generated_ms: optNumber,
});

const classification = record({ decision: optText, category: optText });

export const autoResponseStatus = record({
  engine_active: optional(boolean),
  enforcement_enabled: optional(boolean),
  kill_switch: optional(boolean),
  evaluated: optNumber,
  enforced: optNumber,
  withheld_observe_only: optNumber,
  active_rules: optional(nullable(listOf(record({ id: text, name: optText, src_ip: optText }), 4096))),
  detector_actions: optional(nullable(mapOf(text))),
});

const iocAutoBlock = record({ enabled: optional(boolean), blocked_count: optNumber, cap: optNumber, enforcement_active: optional(boolean) });

const refreshReply = nullable(record({ entry_count: optNumber }));

/** A detection-rule override as the shell stores it. */
export interface OverrideArgs {
  rule_id: string;
  disabled: boolean;
  threshold: number | null;
  window_secs: number | null;
  severity: string | null;
  updated_at: number;
}

export type DnsProfileArgs = { profile_id: string; dot_servers: string[]; doq_servers: string[]; doh_servers: string[]; transport: string };

/** since_ms is 0 while lockdown is off. */
const lockdownStatus = record({ enabled: boolean, engine_active: boolean, rule_count: number, since_ms: number });

/** An update the channel offers; null = up to date. */
const updateOffer = nullable(record({ version: text, notes: optText, date: optText }));

/** The framework operation that relaunches the application (after an update is installed). */
export const PROCESS_RESTART = "plugin:process|restart";

export const COMMANDS = {
  get_status: spec()(engineStatus),
  get_engine_stats: spec()(engineStats),
  get_rules: spec()(listOf(ruleRow)),
  get_rule_hits: spec()(mapOf(number)),
  get_startup_warnings: spec()(listOf(text)),
  get_geo_table: spec()(geoTable),
  get_geo_info: spec<{ ip: string }>()(nullable(geoRecord)),
  get_windivert_status: spec()(captureStatus),
  relaunch_elevated: spec()(anything),
  set_app_zoom: spec<{ factor: number }>()(anything),
  get_detection_rules: spec()(listOf(idRecord)),
  get_intel_stats: spec()(intelStats),
  get_ioc_feeds: spec()(listOf(iocFeedStatus)),
  get_rust_diagnostics: spec()(anything),
  add_rule: spec<{ rule: RuleRecord }>()(anything),
  delete_rule: spec<{ rule_id: string }>()(anything),
  resolve_held_flow: spec<HeldFlowArgs>()(anything),
  surface_window: spec()(anything),
  set_prompt_mode: spec<{ interactive: boolean }>()(nullable(promptModeReply)),
  get_signature_info: spec<{ path: string }>()(nullable(signatureInfo)),
  resolve_pid_path: spec<{ pid: number }>()(nullable(text)),
  get_user_blocklist: spec()(listOf(text, 1_000_000)),
  append_user_blocklist: spec<{ domain: string }>()(anything),
  remove_user_blocklist: spec<{ domain: string }>()(anything),
  close_app_connections: spec<{ pid: number; include_remote_admin: boolean; include_vpn: boolean; dry_run: boolean }>()(closeSummary),
  get_process_lineage: spec<{ pid: number }>()(lineage),
  resolve_reverse_dns: spec<{ ip: string }>()(nullable(text)),
  get_recent_logs: spec<{ process_name: string; limit: number } | { dst_ip: string; limit: number }>()(listOf(flowLogEntry, 10_000)),
  read_log_range: spec<{ from_date: string; to_date: string; max_events: number }>()(listOf(flowLogEntry, 100_000)),
  engine_explain: spec<{ snap: Record<string, unknown>; api_key?: string }>()(anything),
  set_rule_active: spec<{ rule_id: string; active: boolean }>()(anything),
  reorder_rules: spec<{ rule_ids: string[] }>()(anything),
  import_rules_from_file: spec()(fileRead),
  export_rules_to_file: spec<{ default_name: string; contents: string }>()(fileWritten),
  get_app_profiles: spec()(listOf(appProfile, 10_000)),
  set_app_profiles: spec<{ profiles: unknown[] }>()(anything),
  apply_profile: spec<{ id: string; rules: RuleRecord[] }>()(anything),
  get_active_profile_id: spec()(nullable(text)),
  set_active_profile_id: spec<{ id: string }>()(anything),
  current_network_name: spec()(nullable(text)),
  get_network_identity: spec()(networkIdentity),
  siem_get_config: spec<{ id: string }>()(nullable(siemConfig)),
  siem_get_stats: spec<{ id: string }>()(nullable(siemStats)),
  siem_set_config: spec<{ id: string; config: SiemConfigArgs }>()(anything),
  siem_test_connection: spec<{ id: string }>()(anything),
  webhooks_get_config: spec<{ id: string }>()(nullable(webhookConfig)),
  webhooks_get_stats: spec<{ id: string }>()(nullable(webhookStats)),
  webhooks_set_config: spec<{ id: string; config: WebhookConfigArgs }>()(anything),
  webhooks_test_connection: spec<{ id: string }>()(anything),
  get_wfp_enforcer_status: spec()(wfpStatus),
  get_engine_settings: spec()(engineSettings),
  get_listening_sockets: spec()(listOf(listeningSocket, 65_536)),
  get_canary_status: spec()(canaryStatus),
  arm_canaries: spec<{ ports: number[] }>()(canaryStatus),
  disarm_canaries: spec()(canaryStatus),
  get_ra_monitor_status: spec()(raStatus),
  rebaseline_ra_monitor: spec()(raStatus),
  close_all_connections: spec<CloseArgs>()(closeSummary),
  set_lockdown: spec<{ enabled: boolean }>()(anything),
  get_retention_status: spec()(retentionStatus),
  get_blocklist_categories: spec()(listOf(blocklistCategory, 4096)),
  get_dns_proxy_status: spec()(dnsProxyStatus),
  get_dns_query_log: spec<{ limit: number }>()(listOf(queryLogEntry, 10_000)),
  dns_leak_test: spec()(leakResult),
  test_dns_provider: spec<{ transport: string; target: string }>()(providerTest),
  set_dns_profile: spec<DnsProfileArgs>()(anything),
  get_dns_allowlist: spec()(listOf(text, 1_000_000)),
  append_dns_allowlist: spec<{ domain: string }>()(anything),
  remove_dns_allowlist: spec<{ domain: string }>()(anything),
  classify_domain: spec<{ domain: string }>()(classification),
  get_bypass_prevention: spec()(bypassStatus),
  set_bypass_prevention: spec<{ enabled: boolean }>()(anything),
  set_bypass_allowlist: spec<{ processes: string[] }>()(listOf(text, 4096)),
  get_hosts_file_entries: spec()(hostsFile),
  get_dns_health: spec()(dnsHealth),
  save_detection_override: spec<{ override_: OverrideArgs }>()(anything),
  set_detector_action: spec<{ detector_id: string; action: "observe" | "alert" | "block" }>()(anything),
  set_auto_response_enforcement: spec<{ enabled: boolean; kill_switch: boolean | null }>()(anything),
  revert_auto_block: spec<{ rule_id: string }>()(anything),
  get_auto_response_status: spec()(autoResponseStatus),
  get_ioc_auto_block: spec()(iocAutoBlock),
  set_ioc_auto_block: spec<{ enabled: boolean }>()(anything),
  refresh_intel_feeds: spec()(refreshReply),
  remove_feed: spec<{ name: string }>()(anything),
  register_feed: spec<RegisterFeedArgs>()(anything),
  add_custom_indicator: spec<{ indicator: string }>()(anything),
  get_coexistence_status: spec()(anything),
  get_lockdown_status: spec()(lockdownStatus),
  check_update: spec<{ channel: string }>()(updateOffer),
  install_verified_update: spec<{ channel: string }>()(anything),
  get_dns_pin_consent: spec()(text),
  set_dns_pin_consent: spec<{ allow: boolean }>()(text),
  export_diagnostics_to_file: spec<{ default_name: string; contents: string }>()(fileWritten),
  open_third_party_licenses: spec()(anything),
  engine_restart: spec()(text),
  engine_reload_rules: spec()(text),
  engine_clear_cache: spec()(cacheCleared),
  [DEEP_LINK_GET_CURRENT]: spec()(nullable(listOf(text))),
  [PROCESS_RESTART]: spec()(anything),
} as const;

export type CommandName = keyof typeof COMMANDS;
export type ReplyOf<N extends CommandName> = (typeof COMMANDS)[N] extends Spec<unknown, infer R> ? R : never;
export type ArgsOf<N extends CommandName> = (typeof COMMANDS)[N] extends Spec<infer A, unknown> ? A : never;
type ArgList<N extends CommandName> = undefined extends ArgsOf<N> ? [] : [args: ArgsOf<N>];

/** A reply that does not have the shape its command promises. */
export class MalformedReplyError extends Error {
  constructor(
    readonly command: string,
    readonly detail: string,
  ) {
    super(`Malformed reply to ${command}: ${detail}`);
    this.name = "MalformedReplyError";
  }
}

/** Checks a reply against its command's row; throws MalformedReplyError. */
export function checkReply<N extends CommandName>(name: N, reply: unknown): ReplyOf<N> {
  try {
    return COMMANDS[name].reply(reply, "reply") as ReplyOf<N>;
  } catch (err) {
    if (err instanceof ShapeError) throw new MalformedReplyError(name, err.message);
    throw err;
  }
}

/** Sends a command of the table and answers its checked reply. */
export async function call<N extends CommandName>(name: N, ...args: ArgList<N>): Promise<ReplyOf<N>> {
  return checkReply(name, await invoke(name, args[0]));
}
