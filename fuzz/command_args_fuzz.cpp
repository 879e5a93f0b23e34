// Fuzz target: the argument records of the desktop's commands, the JSON the
// user interface (or anything that reaches the command channel) sends. The
// first byte picks the record; the rest is the argument text. Checks that no
// text reads out of bounds or recurses without limit, and that a text the
// strict text reader accepts also reads, through the parsed-tree reader the
// dispatcher uses for arguments it already holds parsed, to the very same
// record: the two ways in must not disagree about a command's arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/command_args.h"

namespace {

template <std::size_t N>
struct Name {
  constexpr Name(const char (&text)[N]) { std::copy_n(text, N, chars); }
  char chars[N];
};

template <typename T, Name command>
void check(std::string_view text) {
  using namespace quarnel::state;
  auto from_text = read_command_args<T>(command.chars, text);
  if (!from_text) return;
  const auto tree = nlohmann::json::parse(text, nullptr, false);
  if (tree.is_discarded()) {
    // The tree parser refuses a number beyond a double's range, which the text reader rightly passes over in a
    // key the record does not have ({"li":6e6666}); that refusal is between the parsers, not the readers. Any
    // other refusal of a text the reader accepted is a real disagreement.
    try {
      (void)nlohmann::json::parse(text);
    } catch (const nlohmann::json::out_of_range&) {
      return;
    } catch (...) {
    }
    std::abort();
  }
  auto from_tree = read_command_args_value<T>(command.chars, tree);
  if (!from_tree || !(*from_tree == *from_text)) std::abort();
}

using Check = void (*)(std::string_view);
using namespace quarnel::state;
constexpr Check kChecks[] = {
    &check<AddCustomIndicatorArgs, "add_custom_indicator">,
    &check<AddRuleArgs, "add_rule">,
    &check<ApplyProfileArgs, "apply_profile">,
    &check<ArmCanariesArgs, "arm_canaries">,
    &check<CloseAllConnectionsArgs, "close_all_connections">,
    &check<CloseAppConnectionsArgs, "close_app_connections">,
    &check<DeleteRuleArgs, "delete_rule">,
    &check<DnsQueryLogArgs, "get_dns_query_log">,
    &check<DomainArgs, "append_user_blocklist">,
    &check<EngineLogTailArgs, "get_engine_log_tail">,
    &check<ExplainArgs, "engine_explain">,
    &check<ExportDiagnosticsFileArgs, "export_diagnostics_to_file">,
    &check<ExportRulesFileArgs, "export_rules_to_file">,
    &check<InstallGeoipArgs, "install_geoip_mmdb">,
    &check<PurgeLogsArgs, "purge_logs_older_than">,
    &check<ReadLogRangeArgs, "read_log_range">,
    &check<RecentLogsArgs, "get_recent_logs">,
    &check<RegisterFeedArgs, "register_feed">,
    &check<RemoveFeedArgs, "remove_feed">,
    &check<ReorderRulesArgs, "reorder_rules">,
    &check<ResolveHeldFlowArgs, "resolve_held_flow">,
    &check<ResolvePidPathArgs, "resolve_pid_path">,
    &check<RevertAutoBlockArgs, "revert_auto_block">,
    &check<SaveDetectionOverrideArgs, "save_detection_override">,
    &check<SetActiveProfileIdArgs, "set_active_profile_id">,
    &check<SetAppProfilesArgs, "set_app_profiles">,
    &check<SetAutoResponseEnforcementArgs, "set_auto_response_enforcement">,
    &check<SetAutostartArgs, "set_autostart">,
    &check<SetBlocklistCategoryArgs, "set_blocklist_category">,
    &check<SetBlocklistSourcesArgs, "set_blocklist_sources">,
    &check<SetBypassAllowlistArgs, "set_bypass_allowlist">,
    &check<SetBypassEnabledArgs, "set_bypass_prevention">,
    &check<SetCaptureHandlingArgs, "set_capture_handling">,
    &check<SetConflictPolicyArgs, "set_rule_conflict_policy">,
    &check<SetDeepInspectionArgs, "set_deep_inspection">,
    &check<SetDetectorActionArgs, "set_detector_action">,
    &check<SetDnsPinConsentArgs, "set_dns_pin_consent">,
    &check<SetDnsProfileArgs, "set_dns_profile">,
    &check<SetDnsProviderArgs, "set_dns_provider">,
    &check<SetIocAutoBlockArgs, "set_ioc_auto_block">,
    &check<SetLockdownArgs, "set_lockdown">,
    &check<SetLogLevelArgs, "set_log_level">,
    &check<SetMcpServerEnabledArgs, "set_mcp_server_enabled">,
    &check<SetPersistentBlocksArgs, "set_persistent_blocks">,
    &check<SetPinnedDataSourceArgs, "set_pinned_data_source">,
    &check<SetRetentionCapsArgs, "set_retention_caps">,
    &check<SetRuleActiveArgs, "set_rule_active">,
    &check<SetThreatIntelEnabledArgs, "set_threat_intel_enabled">,
    &check<SiemArgs, "siem_get_config">,
    &check<SiemSetArgs, "siem_set_config">,
    &check<TestProviderArgs, "test_dns_provider">,
    &check<UpdateChannelArgs, "check_update">,
    &check<WebhookArgs, "webhooks_get_config">,
    &check<WebhookSetArgs, "webhooks_set_config">,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kChecks[data[0] % std::size(kChecks)](text);
  return 0;
}
