// The argument records of the user interface's commands.
//
// The web user interface calls the desktop's named commands with a JSON
// object of arguments; most take one record under the key `args`. Each record
// is declared once for the typed-reading scheme (common/typed_read.h), which
// gives every record the same reading rules: keys matched exactly, unknown
// keys skipped, a repeated key refused (even with equal values), numbers
// checked against the field's width, required fields present, default fields
// false or empty when left out, optional fields none when left out or null;
// or the array form, the values in declaration order, where a missing value
// is refused unless its field has a default. Checking what the values mean
// (addresses, URLs, ranges) is left to the commands and the input checks.
//
// A failed read gives one text naming the argument key, the command and the
// reason: "invalid args `args` for command `set_lockdown`: missing field
// `enabled`". Nothing of a failed record is used. Read from the JSON text of
// the arguments wherever it is at hand: only the text shows a repeated key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json_read.h"
#include "common/result.h"
#include "common/typed_read.h"
#include "state/app_rule_json.h"
#include "state/app_user_rule.h"
#include "state/desktop_stores.h"
#include "state/json_tree_source.h"

namespace quarnel::state {

// ---- nested records read only here, then the records by name ----------------

// engine_explain (under snap)
struct ExplainSnapshotWire {
  std::string process;
  std::string src_ip;
  std::string dst_ip;
  std::uint16_t dst_port = 0;
  std::string protocol;
  std::optional<std::string> l7;
  std::optional<std::string> domain;
  std::optional<std::string> tls_sni;
  std::string verdict;
  std::string direction;
  bool dst_is_bogon = false;
  bool operator==(const ExplainSnapshotWire&) const = default;
};

// siem_set_config (under config)
struct SiemConfig {
  bool enabled = false;
  std::string endpoint;
  std::string auth_token;
  std::string channel;
  std::uint32_t batch_size = 0;
  bool operator==(const SiemConfig&) const = default;
};

// add_custom_indicator
struct AddCustomIndicatorArgs {
  std::string indicator;
  bool operator==(const AddCustomIndicatorArgs&) const = default;
};

// add_rule
struct AddRuleArgs {
  AppUserRule rule;
  bool operator==(const AddRuleArgs&) const = default;
};

// apply_profile
struct ApplyProfileArgs {
  std::string id;
  std::vector<AppUserRule> rules;
  bool operator==(const ApplyProfileArgs&) const = default;
};

// arm_canaries
struct ArmCanariesArgs {
  std::vector<std::uint16_t> ports;
  bool operator==(const ArmCanariesArgs&) const = default;
};

// close_all_connections
struct CloseAllConnectionsArgs {
  bool include_remote_admin = false;
  bool include_vpn = false;
  bool dry_run = false;
  bool operator==(const CloseAllConnectionsArgs&) const = default;
};

// close_app_connections
struct CloseAppConnectionsArgs {
  std::uint32_t pid = 0;
  bool include_remote_admin = false;
  bool include_vpn = false;
  bool dry_run = false;
  bool operator==(const CloseAppConnectionsArgs&) const = default;
};

// delete_rule
struct DeleteRuleArgs {
  std::string rule_id;
  bool operator==(const DeleteRuleArgs&) const = default;
};

// get_dns_query_log
struct DnsQueryLogArgs {
  std::optional<std::uint32_t> limit;
  bool operator==(const DnsQueryLogArgs&) const = default;
};

// append_user_blocklist, remove_user_blocklist, append_dns_allowlist, remove_dns_allowlist, classify_domain
struct DomainArgs {
  std::string domain;
  bool operator==(const DomainArgs&) const = default;
};

// get_engine_log_tail
struct EngineLogTailArgs {
  std::optional<std::uint32_t> limit;
  std::optional<std::string> level_filter;
  bool operator==(const EngineLogTailArgs&) const = default;
};

// engine_explain
struct ExplainArgs {
  ExplainSnapshotWire snap;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  bool operator==(const ExplainArgs&) const = default;
};

// export_diagnostics_to_file
struct ExportDiagnosticsFileArgs {
  std::string default_name;
  std::string contents;
  bool operator==(const ExportDiagnosticsFileArgs&) const = default;
};

// export_rules_to_file
struct ExportRulesFileArgs {
  std::string default_name;
  std::string contents;
  bool operator==(const ExportRulesFileArgs&) const = default;
};

// install_geoip_mmdb
struct InstallGeoipArgs {
  std::string path;
  bool operator==(const InstallGeoipArgs&) const = default;
};

// purge_logs_older_than
struct PurgeLogsArgs {
  std::uint32_t older_than_days = 0;
  bool operator==(const PurgeLogsArgs&) const = default;
};

// read_log_range
struct ReadLogRangeArgs {
  std::string from_date;
  std::string to_date;
  std::uint32_t max_events = 0;
  bool operator==(const ReadLogRangeArgs&) const = default;
};

// get_recent_logs
struct RecentLogsArgs {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> dst_ip;
  std::optional<std::string> process_name;
  bool operator==(const RecentLogsArgs&) const = default;
};

// register_feed
struct RegisterFeedArgs {
  std::string name;
  std::string url;
  std::string format;
  std::optional<std::string> auth_token;
  bool tls_skip_verify = false;
  std::optional<std::string> misp_tlp_gte;
  std::optional<std::uint64_t> ttl_secs;
  bool misp_push_sightings = false;
  bool operator==(const RegisterFeedArgs&) const = default;
};

// remove_feed
struct RemoveFeedArgs {
  std::string name;
  bool operator==(const RemoveFeedArgs&) const = default;
};

// reorder_rules
struct ReorderRulesArgs {
  std::vector<std::string> rule_ids;
  bool operator==(const ReorderRulesArgs&) const = default;
};

// resolve_held_flow
struct ResolveHeldFlowArgs {
  std::string src_ip;
  std::uint16_t src_port = 0;
  std::string dst_ip;
  std::uint16_t dst_port = 0;
  std::string protocol;
  // "allow" (absent: the default) releases the held flow; "block" keeps it dropped
  // for the rest of its life. Any other value is the handler's to refuse.
  std::string action = "allow";
  bool operator==(const ResolveHeldFlowArgs&) const = default;
};

// resolve_pid_path
struct ResolvePidPathArgs {
  std::uint32_t pid = 0;
  bool operator==(const ResolvePidPathArgs&) const = default;
};

// revert_auto_block
struct RevertAutoBlockArgs {
  std::string rule_id;
  bool operator==(const RevertAutoBlockArgs&) const = default;
};

// save_detection_override
struct SaveDetectionOverrideArgs {
  DetectionOverride override_;
  bool operator==(const SaveDetectionOverrideArgs&) const = default;
};

// set_active_profile_id
struct SetActiveProfileIdArgs {
  std::string id;
  bool operator==(const SetActiveProfileIdArgs&) const = default;
};

// set_app_profiles
struct SetAppProfilesArgs {
  std::vector<AppProfileDto> profiles;
  bool operator==(const SetAppProfilesArgs&) const = default;
};

// set_auto_response_enforcement
struct SetAutoResponseEnforcementArgs {
  bool enabled = false;
  std::optional<bool> kill_switch;
  bool operator==(const SetAutoResponseEnforcementArgs&) const = default;
};

// set_autostart
struct SetAutostartArgs {
  bool enabled = false;
  bool operator==(const SetAutostartArgs&) const = default;
};

// set_blocklist_category
struct SetBlocklistCategoryArgs {
  std::string id;
  bool enabled = false;
  bool operator==(const SetBlocklistCategoryArgs&) const = default;
};

// set_blocklist_sources
struct SetBlocklistSourcesArgs {
  bool enabled = false;
  std::string primary_url;
  std::vector<std::string> extra_urls;
  bool operator==(const SetBlocklistSourcesArgs&) const = default;
};

// set_bypass_allowlist
struct SetBypassAllowlistArgs {
  std::vector<std::string> processes;
  bool operator==(const SetBypassAllowlistArgs&) const = default;
};

// set_bypass_prevention
struct SetBypassEnabledArgs {
  bool enabled = false;
  bool operator==(const SetBypassEnabledArgs&) const = default;
};

// set_capture_handling
struct SetCaptureHandlingArgs {
  bool terminate_on_block = false;
  bool capture_all_ip = false;
  bool capture_loopback = false;
  bool operator==(const SetCaptureHandlingArgs&) const = default;
};

// set_rule_conflict_policy
struct SetConflictPolicyArgs {
  std::string policy;
  bool operator==(const SetConflictPolicyArgs&) const = default;
};

// set_deep_inspection
struct SetDeepInspectionArgs {
  bool enabled = false;
  bool operator==(const SetDeepInspectionArgs&) const = default;
};

// set_detector_action
struct SetDetectorActionArgs {
  std::string detector_id;
  std::string action;
  bool operator==(const SetDetectorActionArgs&) const = default;
};

// set_dns_pin_consent
struct SetDnsPinConsentArgs {
  bool allow = false;
  bool operator==(const SetDnsPinConsentArgs&) const = default;
};

// set_dns_profile
struct SetDnsProfileArgs {
  std::string profile_id;
  std::vector<std::string> dot_servers;
  std::vector<std::string> doq_servers;
  std::vector<std::string> doh_servers;
  std::string transport;
  bool operator==(const SetDnsProfileArgs&) const = default;
};

// set_dns_provider
struct SetDnsProviderArgs {
  std::string provider;
  bool operator==(const SetDnsProviderArgs&) const = default;
};

// set_ioc_auto_block
struct SetIocAutoBlockArgs {
  bool enabled = false;
  bool operator==(const SetIocAutoBlockArgs&) const = default;
};

// set_lockdown
struct SetLockdownArgs {
  bool enabled = false;
  bool operator==(const SetLockdownArgs&) const = default;
};

// set_log_level
struct SetLogLevelArgs {
  std::string level;
  bool operator==(const SetLogLevelArgs&) const = default;
};

// set_mcp_server_enabled
struct SetMcpServerEnabledArgs {
  bool enabled = false;
  bool operator==(const SetMcpServerEnabledArgs&) const = default;
};

// set_persistent_blocks
struct SetPersistentBlocksArgs {
  bool enabled = false;
  bool operator==(const SetPersistentBlocksArgs&) const = default;
};

// set_pinned_data_source
struct SetPinnedDataSourceArgs {
  std::string source;
  bool operator==(const SetPinnedDataSourceArgs&) const = default;
};

// set_retention_caps
struct SetRetentionCapsArgs {
  std::uint32_t days = 0;
  std::uint64_t bytes = 0;
  bool operator==(const SetRetentionCapsArgs&) const = default;
};

// set_rule_active
struct SetRuleActiveArgs {
  std::string rule_id;
  bool active = false;
  bool operator==(const SetRuleActiveArgs&) const = default;
};

// set_threat_intel_enabled
struct SetThreatIntelEnabledArgs {
  bool enabled = false;
  bool operator==(const SetThreatIntelEnabledArgs&) const = default;
};

// siem_get_config, siem_get_stats, siem_test_connection
struct SiemArgs {
  std::string id;
  bool operator==(const SiemArgs&) const = default;
};

// siem_set_config
struct SiemSetArgs {
  std::string id;
  SiemConfig config;
  bool operator==(const SiemSetArgs&) const = default;
};

// test_dns_provider
struct TestProviderArgs {
  std::string transport;
  std::string target;
  bool operator==(const TestProviderArgs&) const = default;
};

// check_update, install_verified_update
struct UpdateChannelArgs {
  std::string channel;
  bool operator==(const UpdateChannelArgs&) const = default;
};

// webhooks_get_config, webhooks_get_stats, webhooks_test_connection
struct WebhookArgs {
  std::string id;
  bool operator==(const WebhookArgs&) const = default;
};

// webhooks_set_config
struct WebhookSetArgs {
  std::string id;
  WebhookConfig config;
  bool operator==(const WebhookSetArgs&) const = default;
};

// ---- record declarations ------------------------------------------------------

const common::RecordSpec<ExplainSnapshotWire>& record_spec(common::Tag<ExplainSnapshotWire>);
const common::RecordSpec<SiemConfig>& record_spec(common::Tag<SiemConfig>);
const common::RecordSpec<AddCustomIndicatorArgs>& record_spec(common::Tag<AddCustomIndicatorArgs>);
const common::RecordSpec<AddRuleArgs>& record_spec(common::Tag<AddRuleArgs>);
const common::RecordSpec<ApplyProfileArgs>& record_spec(common::Tag<ApplyProfileArgs>);
const common::RecordSpec<ArmCanariesArgs>& record_spec(common::Tag<ArmCanariesArgs>);
const common::RecordSpec<CloseAllConnectionsArgs>& record_spec(common::Tag<CloseAllConnectionsArgs>);
const common::RecordSpec<CloseAppConnectionsArgs>& record_spec(common::Tag<CloseAppConnectionsArgs>);
const common::RecordSpec<DeleteRuleArgs>& record_spec(common::Tag<DeleteRuleArgs>);
const common::RecordSpec<DnsQueryLogArgs>& record_spec(common::Tag<DnsQueryLogArgs>);
const common::RecordSpec<DomainArgs>& record_spec(common::Tag<DomainArgs>);
const common::RecordSpec<EngineLogTailArgs>& record_spec(common::Tag<EngineLogTailArgs>);
const common::RecordSpec<ExplainArgs>& record_spec(common::Tag<ExplainArgs>);
const common::RecordSpec<ExportDiagnosticsFileArgs>& record_spec(common::Tag<ExportDiagnosticsFileArgs>);
const common::RecordSpec<ExportRulesFileArgs>& record_spec(common::Tag<ExportRulesFileArgs>);
const common::RecordSpec<InstallGeoipArgs>& record_spec(common::Tag<InstallGeoipArgs>);
const common::RecordSpec<PurgeLogsArgs>& record_spec(common::Tag<PurgeLogsArgs>);
const common::RecordSpec<ReadLogRangeArgs>& record_spec(common::Tag<ReadLogRangeArgs>);
const common::RecordSpec<RecentLogsArgs>& record_spec(common::Tag<RecentLogsArgs>);
const common::RecordSpec<RegisterFeedArgs>& record_spec(common::Tag<RegisterFeedArgs>);
const common::RecordSpec<RemoveFeedArgs>& record_spec(common::Tag<RemoveFeedArgs>);
const common::RecordSpec<ReorderRulesArgs>& record_spec(common::Tag<ReorderRulesArgs>);
const common::RecordSpec<ResolveHeldFlowArgs>& record_spec(common::Tag<ResolveHeldFlowArgs>);
const common::RecordSpec<ResolvePidPathArgs>& record_spec(common::Tag<ResolvePidPathArgs>);
const common::RecordSpec<RevertAutoBlockArgs>& record_spec(common::Tag<RevertAutoBlockArgs>);
const common::RecordSpec<SaveDetectionOverrideArgs>& record_spec(common::Tag<SaveDetectionOverrideArgs>);
const common::RecordSpec<SetActiveProfileIdArgs>& record_spec(common::Tag<SetActiveProfileIdArgs>);
const common::RecordSpec<SetAppProfilesArgs>& record_spec(common::Tag<SetAppProfilesArgs>);
const common::RecordSpec<SetAutoResponseEnforcementArgs>& record_spec(common::Tag<SetAutoResponseEnforcementArgs>);
const common::RecordSpec<SetAutostartArgs>& record_spec(common::Tag<SetAutostartArgs>);
const common::RecordSpec<SetBlocklistCategoryArgs>& record_spec(common::Tag<SetBlocklistCategoryArgs>);
const common::RecordSpec<SetBlocklistSourcesArgs>& record_spec(common::Tag<SetBlocklistSourcesArgs>);
const common::RecordSpec<SetBypassAllowlistArgs>& record_spec(common::Tag<SetBypassAllowlistArgs>);
const common::RecordSpec<SetBypassEnabledArgs>& record_spec(common::Tag<SetBypassEnabledArgs>);
const common::RecordSpec<SetCaptureHandlingArgs>& record_spec(common::Tag<SetCaptureHandlingArgs>);
const common::RecordSpec<SetConflictPolicyArgs>& record_spec(common::Tag<SetConflictPolicyArgs>);
const common::RecordSpec<SetDeepInspectionArgs>& record_spec(common::Tag<SetDeepInspectionArgs>);
const common::RecordSpec<SetDetectorActionArgs>& record_spec(common::Tag<SetDetectorActionArgs>);
const common::RecordSpec<SetDnsPinConsentArgs>& record_spec(common::Tag<SetDnsPinConsentArgs>);
const common::RecordSpec<SetDnsProfileArgs>& record_spec(common::Tag<SetDnsProfileArgs>);
const common::RecordSpec<SetDnsProviderArgs>& record_spec(common::Tag<SetDnsProviderArgs>);
const common::RecordSpec<SetIocAutoBlockArgs>& record_spec(common::Tag<SetIocAutoBlockArgs>);
const common::RecordSpec<SetLockdownArgs>& record_spec(common::Tag<SetLockdownArgs>);
const common::RecordSpec<SetLogLevelArgs>& record_spec(common::Tag<SetLogLevelArgs>);
const common::RecordSpec<SetMcpServerEnabledArgs>& record_spec(common::Tag<SetMcpServerEnabledArgs>);
const common::RecordSpec<SetPersistentBlocksArgs>& record_spec(common::Tag<SetPersistentBlocksArgs>);
const common::RecordSpec<SetPinnedDataSourceArgs>& record_spec(common::Tag<SetPinnedDataSourceArgs>);
const common::RecordSpec<SetRetentionCapsArgs>& record_spec(common::Tag<SetRetentionCapsArgs>);
const common::RecordSpec<SetRuleActiveArgs>& record_spec(common::Tag<SetRuleActiveArgs>);
const common::RecordSpec<SetThreatIntelEnabledArgs>& record_spec(common::Tag<SetThreatIntelEnabledArgs>);
const common::RecordSpec<SiemArgs>& record_spec(common::Tag<SiemArgs>);
const common::RecordSpec<SiemSetArgs>& record_spec(common::Tag<SiemSetArgs>);
const common::RecordSpec<TestProviderArgs>& record_spec(common::Tag<TestProviderArgs>);
const common::RecordSpec<UpdateChannelArgs>& record_spec(common::Tag<UpdateChannelArgs>);
const common::RecordSpec<WebhookArgs>& record_spec(common::Tag<WebhookArgs>);
const common::RecordSpec<WebhookSetArgs>& record_spec(common::Tag<WebhookSetArgs>);

// ---- reading -----------------------------------------------------------------------

// "invalid args `args` for command `<command>`: <reason>".
std::string command_args_error(std::string_view command, std::string_view reason);

// Reads T from the JSON text of the arguments' value.
template <typename T>
common::Result<T> read_command_args(std::string_view command, std::string_view args_json) {
  auto read = common::read_json_record<T>(args_json);
  if (!read) return common::fail(command_args_error(command, read.error().message));
  return std::move(*read);
}

// Reads T from an already parsed value (a repeated key has already been
// folded away by the parser).
template <typename T>
common::Result<T> read_command_args_value(std::string_view command, const nlohmann::json& args) {
  auto read = read_json_tree<T>(args);
  if (!read) return common::fail(command_args_error(command, read.error().message));
  return std::move(*read);
}

// The field matcher: the index of the field with `key`, or the number of
// fields for every other key.
template <typename T>
std::size_t args_field_index(std::string_view key) {
  const auto& spec = record_spec(common::Tag<T>{});
  return spec.find(key).value_or(spec.size());
}

// "struct <Name>".
template <typename T>
std::string args_expectation() {
  return record_spec(common::Tag<T>{}).expected();
}

// "struct <Name> with <n> elements" ("1 element"); none when every field has
// a default, since no array is then too short.
template <typename T>
std::optional<std::string> args_array_expectation() {
  const auto& spec = record_spec(common::Tag<T>{});
  bool any_needed = false;
  for (std::size_t i = 0; i < spec.size(); ++i) any_needed = any_needed || spec.presence(i) != common::Presence::optional;
  if (!any_needed) return std::nullopt;
  return spec.array_expected();
}

}  // namespace quarnel::state
