// The commands only the Settings screen calls, kept in the Settings chunk so
// that their rows add nothing to what the page loads before the Dashboard
// shows. A command another screen calls too has its one row in the main table
// (./commands) and Settings calls it through `call` and `useCommand`, so two
// rows never check one reply differently. `callSettings` and
// `useSettingsCommand` behave as `call` and `useCommand` do.

import { anything, boolean, listOf, nullable, number, optional, record, ShapeError, text } from "../lib/shape";
import { invoke } from "./bridge";
import { MalformedReplyError, spec, type Spec } from "./commands";
import { usePoll, type PollSpec } from "./query";

const optText = optional(nullable(text));
const optNumber = optional(nullable(number));
const textArr = listOf(text, 4096);

const captureStats = record({ data_source: optText, active: optional(boolean), packets_captured: optNumber, packets_dropped: optNumber, last_error: optText });
const etwStatus = record({
  active: optional(boolean),
  dns_events_total: optNumber,
  last_event_ms: optNumber,
  last_error: optText,
  udp_kernel_net_pending: optional(boolean),
  udp_events_total: optNumber,
});
const logTailEntry = record({ ts_ms: optNumber, level: text, target: optText, message: text });
const pqcStatus = record({
  available: optional(boolean),
  provider: optText,
  self_test_passed: optional(boolean),
  self_test_passed_count: optNumber,
  self_test_failed_count: optNumber,
  self_test_elapsed_us: optNumber,
  self_test_outcomes: optional(nullable(listOf(record({ name: text, passed: boolean, elapsed_us: optNumber, detail: optText }), 256))),
  kem_suite: optText,
  policy_signing: optText,
  cert_signing: optText,
  rule_store_signature: optText,
  settings_store_signature: optText,
  signing_key_b64: optText,
});
const mcpStatus = record({
  enabled: optional(boolean),
  running: optional(boolean),
  port: optNumber,
  endpoint: optText,
  token: optText,
  requests_total: optNumber,
  unauthorized_total: optNumber,
});
const bridgeStatus = record({
  connected: optional(boolean),
  last_check_ms: optNumber,
  last_error: optText,
  consecutive_failures: optNumber,
  poller_active: optional(boolean),
  decision_subscription_pending: optional(boolean),
});
const blocklistSources = record({ enabled: optional(boolean), primary_url: optText, extra_urls: optional(nullable(textArr)), last_refresh_ms: optNumber, entry_count: optNumber });
const blocklistStats = record({ enabled: optional(boolean), entry_count: optNumber, last_refresh_ms: optNumber });
const geoipStatus = record({ active_source: optText, data_dir: optText });

export interface CaptureHandlingArgs {
  terminate_on_block: boolean;
  capture_all_ip: boolean;
  capture_loopback: boolean;
}

export const SETTINGS_COMMANDS = {
  get_capture_stats: spec()(captureStats),
  get_etw_status: spec()(etwStatus),
  get_engine_log_tail: spec<{ limit: number; level_filter: "info" | "warn" | "error" | null }>()(listOf(logTailEntry, 1000)),
  get_engine_log_tail_counts: spec()(listOf(number, 3)),
  get_pqc_status: spec()(pqcStatus),
  get_pinned_data_source: spec()(nullable(text)),
  set_pinned_data_source: spec<{ source: string }>()(anything),
  get_autostart: spec()(boolean),
  set_autostart: spec<{ enabled: boolean }>()(anything),
  get_mcp_server_status: spec()(mcpStatus),
  set_mcp_server_enabled: spec<{ enabled: boolean }>()(mcpStatus),
  regenerate_mcp_token: spec()(mcpStatus),
  get_threat_intel_enabled: spec()(boolean),
  set_threat_intel_enabled: spec<{ enabled: boolean }>()(anything),
  get_zephran_bridge_status: spec()(bridgeStatus),
  set_dns_provider: spec<{ provider: string }>()(anything),
  set_log_level: spec<{ level: string }>()(anything),
  set_rule_conflict_policy: spec<{ policy: string }>()(anything),
  set_persistent_blocks: spec<{ enabled: boolean }>()(anything),
  set_deep_inspection: spec<{ enabled: boolean }>()(anything),
  set_capture_handling: spec<CaptureHandlingArgs>()(anything),
  reset_engine_settings: spec()(anything),
  get_blocklist_sources: spec()(blocklistSources),
  get_blocklist_stats: spec()(blocklistStats),
  refresh_blocklist: spec()(blocklistStats),
  set_blocklist_sources: spec<{ enabled: boolean; primary_url: string; extra_urls: string[] }>()(anything),
  set_blocklist_category: spec<{ id: string; enabled: boolean }>()(anything),
  refresh_blocklist_categories: spec()(anything),
  get_geoip_status: spec()(geoipStatus),
  install_geoip_mmdb: spec<{ path: string }>()(anything),
  purge_logs_older_than: spec<{ older_than_days: number }>()(anything),
  set_retention_caps: spec<{ days: number; bytes: number }>()(anything),
} as const;

export type SettingsCommand = keyof typeof SETTINGS_COMMANDS;
type Reply<N extends SettingsCommand> = (typeof SETTINGS_COMMANDS)[N] extends Spec<unknown, infer R> ? R : never;
type Args<N extends SettingsCommand> = (typeof SETTINGS_COMMANDS)[N] extends Spec<infer A, unknown> ? A : never;
type ArgList<N extends SettingsCommand> = undefined extends Args<N> ? [] : [args: Args<N>];

/** Sends one of these commands and answers its checked reply. */
export async function callSettings<N extends SettingsCommand>(name: N, ...args: ArgList<N>): Promise<Reply<N>> {
  const reply = await invoke(name, args[0]);
  try {
    return SETTINGS_COMMANDS[name].reply(reply, "reply") as Reply<N>;
  } catch (err) {
    if (err instanceof ShapeError) throw new MalformedReplyError(name, err.message);
    throw err;
  }
}

// Keys of their own, apart from the main table's.
export const settingsKey = (name: SettingsCommand, args?: unknown) => (args === undefined ? ["settings-command", name] : ["settings-command", name, args]);

/** In a component: one of these commands, polled per `opts`, as `useCommand` does. */
export function useSettingsCommand<N extends SettingsCommand>(name: N, args: Args<N>, opts: Omit<PollSpec<Reply<N>>, "key" | "read"> = {}) {
  return usePoll<Reply<N>>({
    ...opts,
    key: settingsKey(name, args),
    read: () => (callSettings as (n: N, a?: unknown) => Promise<Reply<N>>)(name, args),
  });
}
