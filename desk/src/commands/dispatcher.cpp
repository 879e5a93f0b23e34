#include "commands/dispatcher.h"

#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

#include "commands/app_shell_commands.h"
#include "commands/auto_response_commands.h"
#include "commands/blocklist_category_commands.h"
#include "commands/blocklist_source_commands.h"
#include "commands/bypass_commands.h"
#include "commands/canary_commands.h"
#include "commands/classify_domain_command.h"
#include "commands/command_json.h"
#include "commands/connection_commands.h"
#include "commands/detection_commands.h"
#include "commands/dns_consent_commands.h"
#include "commands/dns_diagnostic_commands.h"
#include "commands/domain_list_commands.h"
#include "commands/engine_setting_commands.h"
#include "commands/explain_command.h"
#include "commands/file_signature.h"
#include "commands/forwarding_commands.h"
#include "commands/geoip_commands.h"
#include "commands/local_api_commands.h"
#include "commands/lockdown_commands.h"
#include "commands/network_commands.h"
#include "commands/held_flow_commands.h"
#include "commands/intel_commands.h"
#include "commands/ioc_switch_commands.h"
#include "commands/log_tail_commands.h"
#include "commands/platform_status_commands.h"
#include "commands/profile_commands.h"
#include "commands/recent_logs_command.h"
#include "commands/retention_commands.h"
#include "commands/pqc_status.h"
#include "commands/process_commands.h"
#include "commands/rule_commands.h"
#include "commands/rule_file_commands.h"
#include "commands/setting_commands.h"
#include "commands/status_commands.h"
#include "commands/update_commands.h"
#include "common/json_reader.h"
#include "common/operator_wait.h"
#include "common/typed_read.h"
#include "state/command_args.h"

namespace quarnel::commands {
namespace {

// Sorted by name, so lookups can bisect; a test checks the order.
constexpr std::array<CommandSpec, 130> kCommands{{
    {"add_custom_indicator", CommandMode::sync, ArgKey::args, with_args<state::AddCustomIndicatorArgs, &handle_add_custom_indicator>},
    {"add_rule", CommandMode::sync, ArgKey::args, with_args<state::AddRuleArgs, &handle_add_rule>},
    {"append_dns_allowlist", CommandMode::sync, ArgKey::args, with_args<state::DomainArgs, &handle_append_dns_allowlist>},
    {"append_user_blocklist", CommandMode::sync, ArgKey::args, with_args<state::DomainArgs, &handle_append_user_blocklist>},
    {"apply_profile", CommandMode::sync, ArgKey::args, with_args<state::ApplyProfileArgs, &handle_apply_profile>},
    {"arm_canaries", CommandMode::sync, ArgKey::args, with_args<state::ArmCanariesArgs, &handle_arm_canaries>},
    {"check_update", CommandMode::async, ArgKey::args, with_args<state::UpdateChannelArgs, &handle_check_update>},
    {"classify_domain", CommandMode::sync, ArgKey::args, with_args<state::DomainArgs, &handle_classify_domain>},
    {"close_all_connections", CommandMode::sync, ArgKey::args, with_args<state::CloseAllConnectionsArgs, &handle_close_all_connections>},
    {"close_app_connections", CommandMode::sync, ArgKey::args, with_args<state::CloseAppConnectionsArgs, &handle_close_app_connections>},
    {"current_network_name", CommandMode::sync, ArgKey::none, &handle_current_network_name},
    {"delete_rule", CommandMode::sync, ArgKey::args, with_args<state::DeleteRuleArgs, &handle_delete_rule>},
    {"disarm_canaries", CommandMode::sync, ArgKey::none, &handle_disarm_canaries},
    {"dns_leak_test", CommandMode::sync, ArgKey::none, &handle_dns_leak_test},
    {"engine_clear_cache", CommandMode::sync, ArgKey::none, &handle_engine_clear_cache},
    {"engine_explain", CommandMode::async, ArgKey::args, with_args<state::ExplainArgs, &handle_engine_explain>},
    {"engine_reload_rules", CommandMode::sync, ArgKey::none, &handle_engine_reload_rules},
    {"engine_restart", CommandMode::sync, ArgKey::none, &handle_engine_restart},
    {"export_diagnostics_to_file", CommandMode::sync, ArgKey::args, with_args<state::ExportDiagnosticsFileArgs, &handle_export_diagnostics_to_file>},
    {"export_rules_to_file", CommandMode::sync, ArgKey::args, with_args<state::ExportRulesFileArgs, &handle_export_rules_to_file>},
    {"get_active_profile_id", CommandMode::sync, ArgKey::none, &handle_get_active_profile_id},
    {"get_app_profiles", CommandMode::sync, ArgKey::none, &handle_get_app_profiles},
    {"get_auto_response_status", CommandMode::sync, ArgKey::none, &handle_get_auto_response_status},
    {"get_autostart", CommandMode::sync, ArgKey::none, &handle_get_autostart},
    {"get_blocklist_categories", CommandMode::sync, ArgKey::none, &handle_get_blocklist_categories},
    {"get_blocklist_sources", CommandMode::sync, ArgKey::none, &handle_get_blocklist_sources},
    {"get_blocklist_stats", CommandMode::sync, ArgKey::none, &handle_get_blocklist_stats},
    {"get_bypass_prevention", CommandMode::sync, ArgKey::none, &handle_get_bypass_prevention},
    {"get_canary_status", CommandMode::sync, ArgKey::none, &handle_get_canary_status},
    {"get_capture_stats", CommandMode::sync, ArgKey::none, &handle_get_capture_stats},
    {"get_coexistence_status", CommandMode::sync, ArgKey::none, &handle_get_coexistence_status},
    {"get_detection_rules", CommandMode::sync, ArgKey::none, &handle_get_detection_rules},
    {"get_device_id", CommandMode::sync, ArgKey::none, &handle_get_device_id},
    {"get_dns_allowlist", CommandMode::sync, ArgKey::none, &handle_get_dns_allowlist},
    {"get_dns_health", CommandMode::sync, ArgKey::none, &handle_get_dns_health},
    {"get_dns_pin_consent", CommandMode::sync, ArgKey::none, &handle_get_dns_pin_consent},
    {"get_dns_proxy_status", CommandMode::sync, ArgKey::none, &handle_get_dns_proxy_status},
    {"get_dns_query_log", CommandMode::sync, ArgKey::args, with_args<state::DnsQueryLogArgs, &handle_get_dns_query_log>},
    {"get_engine_log_tail", CommandMode::sync, ArgKey::args, with_args<state::EngineLogTailArgs, &handle_get_engine_log_tail>},
    {"get_engine_log_tail_counts", CommandMode::sync, ArgKey::none, &handle_get_engine_log_tail_counts},
    {"get_engine_settings", CommandMode::sync, ArgKey::none, &handle_get_engine_settings},
    {"get_engine_stats", CommandMode::sync, ArgKey::none, &handle_get_engine_stats},
    {"get_etw_status", CommandMode::sync, ArgKey::none, &handle_get_etw_status},
    {"get_geo_info", CommandMode::sync, ArgKey::ip, &handle_get_geo_info},
    {"get_geo_table", CommandMode::sync, ArgKey::none, &handle_get_geo_table},
    {"get_geoip_status", CommandMode::sync, ArgKey::none, &handle_get_geoip_status},
    {"get_hosts_file_entries", CommandMode::sync, ArgKey::none, &handle_get_hosts_file_entries},
    {"get_intel_stats", CommandMode::sync, ArgKey::none, &handle_get_intel_stats},
    {"get_ioc_auto_block", CommandMode::sync, ArgKey::none, &handle_get_ioc_auto_block},
    {"get_ioc_feeds", CommandMode::sync, ArgKey::none, &handle_get_ioc_feeds},
    {"get_listening_sockets", CommandMode::sync, ArgKey::none, &handle_get_listening_sockets},
    {"get_lockdown_status", CommandMode::sync, ArgKey::none, &handle_get_lockdown_status},
    {"get_mcp_server_status", CommandMode::sync, ArgKey::none, &handle_get_mcp_server_status},
    {"get_network_identity", CommandMode::sync, ArgKey::none, &handle_get_network_identity},
    {"get_pinned_data_source", CommandMode::sync, ArgKey::none, &handle_get_pinned_data_source},
    {"get_pqc_status", CommandMode::sync, ArgKey::none, &handle_get_pqc_status},
    {"get_process_lineage", CommandMode::sync, ArgKey::pid, &handle_get_process_lineage},
    {"get_ra_monitor_status", CommandMode::sync, ArgKey::none, &handle_get_ra_monitor_status},
    {"get_recent_logs", CommandMode::sync, ArgKey::args, with_args<state::RecentLogsArgs, &handle_get_recent_logs>},
    {"get_retention_status", CommandMode::sync, ArgKey::none, &handle_get_retention_status},
    {"get_rule_hits", CommandMode::async, ArgKey::none, &handle_get_rule_hits},
    {"get_rules", CommandMode::sync, ArgKey::none, &handle_get_rules},
    {"get_rust_diagnostics", CommandMode::sync, ArgKey::none, &handle_get_rust_diagnostics},
    {"get_signature_info", CommandMode::async, ArgKey::path, &handle_get_signature_info},
    {"get_startup_warnings", CommandMode::sync, ArgKey::none, &handle_get_startup_warnings},
    {"get_status", CommandMode::sync, ArgKey::none, &handle_get_status},
    {"get_threat_intel_enabled", CommandMode::sync, ArgKey::none, &handle_get_threat_intel_enabled},
    {"get_user_blocklist", CommandMode::sync, ArgKey::none, &handle_get_user_blocklist},
    {"get_wfp_enforcer_status", CommandMode::sync, ArgKey::none, &handle_get_wfp_enforcer_status},
    {"get_windivert_status", CommandMode::sync, ArgKey::none, &handle_get_windivert_status},
    {"get_zephran_bridge_status", CommandMode::sync, ArgKey::none, &handle_get_zephran_bridge_status},
    {"import_rules_from_file", CommandMode::sync, ArgKey::none, &handle_import_rules_from_file},
    {"install_geoip_mmdb", CommandMode::sync, ArgKey::args, with_args<state::InstallGeoipArgs, &handle_install_geoip_mmdb>},
    {"install_verified_update", CommandMode::async, ArgKey::args, with_args<state::UpdateChannelArgs, &handle_install_verified_update>},
    {"open_third_party_licenses", CommandMode::sync, ArgKey::none, &handle_open_third_party_licenses},
    {"purge_logs_older_than", CommandMode::sync, ArgKey::args, with_args<state::PurgeLogsArgs, &handle_purge_logs_older_than>},
    {"read_log_range", CommandMode::sync, ArgKey::args, with_args<state::ReadLogRangeArgs, &handle_read_log_range>},
    {"rebaseline_ra_monitor", CommandMode::sync, ArgKey::none, &handle_rebaseline_ra_monitor},
    {"refresh_blocklist", CommandMode::async, ArgKey::none, &handle_refresh_blocklist},
    {"refresh_blocklist_categories", CommandMode::async, ArgKey::none, &handle_refresh_blocklist_categories},
    {"refresh_intel_feeds", CommandMode::sync, ArgKey::none, &handle_refresh_intel_feeds},
    {"regenerate_mcp_token", CommandMode::sync, ArgKey::none, &handle_regenerate_mcp_token},
    {"register_feed", CommandMode::sync, ArgKey::args, with_args<state::RegisterFeedArgs, &handle_register_feed>},
    {"relaunch_elevated", CommandMode::sync, ArgKey::none, &handle_relaunch_elevated},
    {"remove_dns_allowlist", CommandMode::sync, ArgKey::args, with_args<state::DomainArgs, &handle_remove_dns_allowlist>},
    {"remove_feed", CommandMode::sync, ArgKey::args, with_args<state::RemoveFeedArgs, &handle_remove_feed>},
    {"remove_user_blocklist", CommandMode::sync, ArgKey::args, with_args<state::DomainArgs, &handle_remove_user_blocklist>},
    {"reorder_rules", CommandMode::sync, ArgKey::args, with_args<state::ReorderRulesArgs, &handle_reorder_rules>},
    {"reset_engine_settings", CommandMode::sync, ArgKey::none, &handle_reset_engine_settings},
    {"resolve_held_flow", CommandMode::sync, ArgKey::args, with_args<state::ResolveHeldFlowArgs, &handle_resolve_held_flow>},
    {"resolve_pid_path", CommandMode::sync, ArgKey::args, with_args<state::ResolvePidPathArgs, &handle_resolve_pid_path>},
    {"resolve_reverse_dns", CommandMode::sync, ArgKey::ip, &handle_resolve_reverse_dns},
    {"revert_auto_block", CommandMode::sync, ArgKey::args, with_args<state::RevertAutoBlockArgs, &handle_revert_auto_block>},
    {"save_detection_override", CommandMode::sync, ArgKey::args, with_args<state::SaveDetectionOverrideArgs, &handle_save_detection_override>},
    {"set_active_profile_id", CommandMode::sync, ArgKey::args, with_args<state::SetActiveProfileIdArgs, &handle_set_active_profile_id>},
    {"set_app_profiles", CommandMode::sync, ArgKey::args, with_args<state::SetAppProfilesArgs, &handle_set_app_profiles>},
    {"set_app_zoom", CommandMode::sync, ArgKey::factor, &handle_set_app_zoom},
    {"set_auto_response_enforcement", CommandMode::sync, ArgKey::args, with_args<state::SetAutoResponseEnforcementArgs, &handle_set_auto_response_enforcement>},
    {"set_autostart", CommandMode::sync, ArgKey::args, with_args<state::SetAutostartArgs, &handle_set_autostart>},
    {"set_blocklist_category", CommandMode::sync, ArgKey::args, with_args<state::SetBlocklistCategoryArgs, &handle_set_blocklist_category>},
    {"set_blocklist_sources", CommandMode::sync, ArgKey::args, with_args<state::SetBlocklistSourcesArgs, &handle_set_blocklist_sources>},
    {"set_bypass_allowlist", CommandMode::sync, ArgKey::args, with_args<state::SetBypassAllowlistArgs, &handle_set_bypass_allowlist>},
    {"set_bypass_prevention", CommandMode::sync, ArgKey::args, with_args<state::SetBypassEnabledArgs, &handle_set_bypass_prevention>},
    {"set_capture_handling", CommandMode::sync, ArgKey::args, with_args<state::SetCaptureHandlingArgs, &handle_set_capture_handling>},
    {"set_deep_inspection", CommandMode::sync, ArgKey::args, with_args<state::SetDeepInspectionArgs, &handle_set_deep_inspection>},
    {"set_detector_action", CommandMode::sync, ArgKey::args, with_args<state::SetDetectorActionArgs, &handle_set_detector_action>},
    {"set_dns_pin_consent", CommandMode::sync, ArgKey::args, with_args<state::SetDnsPinConsentArgs, &handle_set_dns_pin_consent>},
    {"set_dns_profile", CommandMode::sync, ArgKey::args, with_args<state::SetDnsProfileArgs, &handle_set_dns_profile>},
    {"set_dns_provider", CommandMode::sync, ArgKey::args, with_args<state::SetDnsProviderArgs, &handle_set_dns_provider>},
    {"set_ioc_auto_block", CommandMode::sync, ArgKey::args, with_args<state::SetIocAutoBlockArgs, &handle_set_ioc_auto_block>},
    {"set_lockdown", CommandMode::sync, ArgKey::args, with_args<state::SetLockdownArgs, &handle_set_lockdown>},
    {"set_log_level", CommandMode::sync, ArgKey::args, with_args<state::SetLogLevelArgs, &handle_set_log_level>},
    {"set_mcp_server_enabled", CommandMode::sync, ArgKey::args, with_args<state::SetMcpServerEnabledArgs, &handle_set_mcp_server_enabled>},
    {"set_persistent_blocks", CommandMode::sync, ArgKey::args, with_args<state::SetPersistentBlocksArgs, &handle_set_persistent_blocks>},
    {"set_pinned_data_source", CommandMode::sync, ArgKey::args, with_args<state::SetPinnedDataSourceArgs, &handle_set_pinned_data_source>},
    {"set_prompt_mode", CommandMode::sync, ArgKey::interactive, &handle_set_prompt_mode},
    {"set_retention_caps", CommandMode::sync, ArgKey::args, with_args<state::SetRetentionCapsArgs, &handle_set_retention_caps>},
    {"set_rule_active", CommandMode::sync, ArgKey::args, with_args<state::SetRuleActiveArgs, &handle_set_rule_active>},
    {"set_rule_conflict_policy", CommandMode::sync, ArgKey::args, with_args<state::SetConflictPolicyArgs, &handle_set_rule_conflict_policy>},
    {"set_threat_intel_enabled", CommandMode::sync, ArgKey::args, with_args<state::SetThreatIntelEnabledArgs, &handle_set_threat_intel_enabled>},
    {"siem_get_config", CommandMode::sync, ArgKey::args, with_args<state::SiemArgs, &handle_siem_get_config>},
    {"siem_get_stats", CommandMode::sync, ArgKey::args, with_args<state::SiemArgs, &handle_siem_get_stats>},
    {"siem_set_config", CommandMode::sync, ArgKey::args, with_args<state::SiemSetArgs, &handle_siem_set_config>},
    {"siem_test_connection", CommandMode::sync, ArgKey::args, with_args<state::SiemArgs, &handle_siem_test_connection>},
    {"surface_window", CommandMode::sync, ArgKey::none, &handle_surface_window},
    {"test_dns_provider", CommandMode::sync, ArgKey::args, with_args<state::TestProviderArgs, &handle_test_dns_provider>},
    {"webhooks_get_config", CommandMode::sync, ArgKey::args, with_args<state::WebhookArgs, &handle_webhooks_get_config>},
    {"webhooks_get_stats", CommandMode::sync, ArgKey::args, with_args<state::WebhookArgs, &handle_webhooks_get_stats>},
    {"webhooks_set_config", CommandMode::sync, ArgKey::args, with_args<state::WebhookSetArgs, &handle_webhooks_set_config>},
    {"webhooks_test_connection", CommandMode::sync, ArgKey::args, with_args<state::WebhookArgs, &handle_webhooks_test_connection>},
}};

// "invalid args `<key>` for command `<command>`: <reason>".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

// The raw text of the value under `key` in the payload object: none when the
// key is absent, an error text when the payload is not a well-formed object
// or names the key twice (refused as a record refuses a field given twice:
// which of the two a command ran with would otherwise depend on the reader).
std::expected<std::optional<std::string_view>, std::string> member_text(std::string_view payload,
                                                                         std::string_view key) {
  common::JsonReader reader(payload);
  auto fail = [](const common::JsonError& e) { return std::unexpected(e.text()); };
  if (auto st = reader.begin_object(); !st) return fail(st.error());
  std::optional<std::string_view> found;
  bool first = true;
  std::string name;
  for (;;) {
    auto more = reader.next_key(first, name);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (name == key && found) {
      reader.peek_nonspace();
      return std::unexpected(reader.error(common::duplicate_field_message(key)).text());
    }
    if (auto st = reader.read_colon(); !st) return fail(st.error());
    reader.peek_nonspace();
    const std::size_t start = reader.offset();
    if (auto st = reader.skip_value(); !st) return fail(st.error());
    if (name == key) found = payload.substr(start, reader.offset() - start);
  }
  if (auto st = reader.end_object(); !st) return fail(st.error());
  if (auto st = reader.finish(); !st) return fail(st.error());
  return found;
}

CommandAnswer run(CommandHost& host, const CommandSpec& spec, std::optional<std::string_view> payload) {
  Invocation call{spec.name, {}};
  if (spec.key != ArgKey::none) {
    const std::string_view key = arg_key_name(spec.key);
    if (!payload) {
      std::string reason = "command ";
      reason += spec.name;
      reason += " expected a value for key ";
      reason += key;
      reason += " but the IPC call used a bytes payload";
      return std::unexpected(invalid_args(key, spec.name, reason));
    }
    auto value = member_text(*payload, key);
    if (!value) return std::unexpected(invalid_args(key, spec.name, value.error()));
    if (!*value) {
      std::string reason = "command ";
      reason += spec.name;
      reason += " missing required key ";
      reason += key;
      return std::unexpected(invalid_args(key, spec.name, reason));
    }
    call.value = **value;
  }
  if (spec.handler == nullptr) return std::unexpected(command_not_available(spec.name));
  return spec.handler(host, call);
}

}  // namespace

std::string_view arg_key_name(ArgKey key) {
  switch (key) {
    case ArgKey::none: return "";
    case ArgKey::args: return "args";
    case ArgKey::ip: return "ip";
    case ArgKey::path: return "path";
    case ArgKey::pid: return "pid";
    case ArgKey::factor: return "factor";
    case ArgKey::interactive: return "interactive";
  }
  return "";
}

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) { return find_command_in(kCommands, name); }

const CommandSpec* find_command_in(std::span<const CommandSpec> table, std::string_view name) {
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const CommandSpec& s, std::string_view n) { return s.name < n; });
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

std::string command_not_found(std::string_view name) {
  std::string out = "Command ";
  out += name;
  out += " not found";
  return out;
}

std::string command_not_available(std::string_view name) {
  std::string out = "command ";
  out += name;
  out += " is not available yet in this build";
  return out;
}

namespace {

// Sync commands run one at a time in every host, whatever threads deliver
// them: their handlers read a store, change it and write it back without a
// lock of their own, and the window hands invocations to several workers.
// The answer is handed on after the lock is released, so a slow receiver of
// one reply never holds up the next command.
std::mutex& sync_command_lock() {
  static std::mutex lock;
  return lock;
}

// `payload_json` is none for a bytes payload.
bool dispatch_payload(std::span<const CommandSpec> table, CommandHost& host, std::string_view name,
                      std::optional<std::string_view> payload_json, CommandReply reply) {
  const CommandSpec* spec = find_command_in(table, name);
  if (spec == nullptr) return false;
  if (spec->mode == CommandMode::sync) {
    std::optional<CommandAnswer> answer;
    {
      std::unique_lock serial(sync_command_lock());
      // A dialog that waits for the operator (the file commands') lets go
      // of the lock meanwhile: those handlers read what they need before
      // the dialog and write only the chosen file after it.
      common::LetGoWhileWaiting let_go([&serial] { serial.unlock(); }, [&serial] { serial.lock(); });
      answer.emplace(run(host, *spec, payload_json));
    }
    reply(std::move(*answer));
    return true;
  }
  // The task owns its payload: the invocation's buffer is gone once the
  // dispatcher has returned.
  std::optional<std::string> owned;
  if (payload_json) owned.emplace(*payload_json);
  host.spawn([&host, spec, owned = std::move(owned), reply = std::move(reply)] {
    reply(run(host, *spec, owned ? std::optional<std::string_view>(*owned) : std::nullopt));
  });
  return true;
}

}  // namespace

bool dispatch(CommandHost& host, std::string_view name, std::string_view payload_json, CommandReply reply) {
  return dispatch_payload(kCommands, host, name, payload_json, std::move(reply));
}

bool dispatch_in(std::span<const CommandSpec> table, CommandHost& host, std::string_view name,
                 std::string_view payload_json, CommandReply reply) {
  return dispatch_payload(table, host, name, payload_json, std::move(reply));
}

bool dispatch_bytes(CommandHost& host, std::string_view name, CommandReply reply) {
  return dispatch_payload(kCommands, host, name, std::nullopt, std::move(reply));
}

CommandAnswer dispatch_and_wait(CommandHost& host, std::string_view name, std::string_view payload_json) {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto answer = promise->get_future();
  if (!dispatch(host, name, payload_json, [promise](CommandAnswer a) { promise->set_value(std::move(a)); })) {
    return std::unexpected(command_not_found(name));
  }
  return answer.get();
}

}  // namespace quarnel::commands
