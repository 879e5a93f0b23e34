#include "state/command_args.h"

namespace quarnel::state {

using common::Presence;

std::string command_args_error(std::string_view command, std::string_view reason) {
  std::string out = "invalid args `args` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

const common::RecordSpec<ExplainSnapshotWire>& record_spec(common::Tag<ExplainSnapshotWire>) {
  static const auto spec = common::RecordSpec<ExplainSnapshotWire>("ExplainSnapshotWire")
      .field("process", &ExplainSnapshotWire::process, Presence::required)
      .field("src_ip", &ExplainSnapshotWire::src_ip, Presence::required)
      .field("dst_ip", &ExplainSnapshotWire::dst_ip, Presence::required)
      .field("dst_port", &ExplainSnapshotWire::dst_port, Presence::required)
      .field("protocol", &ExplainSnapshotWire::protocol, Presence::required)
      .field("l7", &ExplainSnapshotWire::l7, Presence::required_in_array)
      .field("domain", &ExplainSnapshotWire::domain, Presence::required_in_array)
      .field("tls_sni", &ExplainSnapshotWire::tls_sni, Presence::required_in_array)
      .field("verdict", &ExplainSnapshotWire::verdict, Presence::required)
      .field("direction", &ExplainSnapshotWire::direction, Presence::required)
      .field("dst_is_bogon", &ExplainSnapshotWire::dst_is_bogon, Presence::required);
  return spec;
}

const common::RecordSpec<SiemConfig>& record_spec(common::Tag<SiemConfig>) {
  static const auto spec = common::RecordSpec<SiemConfig>("SiemConfig")
      .field("enabled", &SiemConfig::enabled, Presence::required)
      .field("endpoint", &SiemConfig::endpoint, Presence::required)
      .field("auth_token", &SiemConfig::auth_token, Presence::required)
      .field("channel", &SiemConfig::channel, Presence::required)
      .field("batch_size", &SiemConfig::batch_size, Presence::required);
  return spec;
}

const common::RecordSpec<AddCustomIndicatorArgs>& record_spec(common::Tag<AddCustomIndicatorArgs>) {
  static const auto spec = common::RecordSpec<AddCustomIndicatorArgs>("AddCustomIndicatorArgs")
      .field("indicator", &AddCustomIndicatorArgs::indicator, Presence::required);
  return spec;
}

const common::RecordSpec<AddRuleArgs>& record_spec(common::Tag<AddRuleArgs>) {
  static const auto spec = common::RecordSpec<AddRuleArgs>("AddRuleArgs")
      .field("rule", &AddRuleArgs::rule, Presence::required);
  return spec;
}

const common::RecordSpec<ApplyProfileArgs>& record_spec(common::Tag<ApplyProfileArgs>) {
  static const auto spec = common::RecordSpec<ApplyProfileArgs>("ApplyProfileArgs")
      .field("id", &ApplyProfileArgs::id, Presence::required)
      .field("rules", &ApplyProfileArgs::rules, Presence::required);
  return spec;
}

const common::RecordSpec<ArmCanariesArgs>& record_spec(common::Tag<ArmCanariesArgs>) {
  static const auto spec = common::RecordSpec<ArmCanariesArgs>("ArmCanariesArgs")
      .field("ports", &ArmCanariesArgs::ports, Presence::optional);
  return spec;
}

const common::RecordSpec<CloseAllConnectionsArgs>& record_spec(common::Tag<CloseAllConnectionsArgs>) {
  static const auto spec = common::RecordSpec<CloseAllConnectionsArgs>("CloseAllConnectionsArgs")
      .field("include_remote_admin", &CloseAllConnectionsArgs::include_remote_admin, Presence::optional)
      .field("include_vpn", &CloseAllConnectionsArgs::include_vpn, Presence::optional)
      .field("dry_run", &CloseAllConnectionsArgs::dry_run, Presence::optional);
  return spec;
}

const common::RecordSpec<CloseAppConnectionsArgs>& record_spec(common::Tag<CloseAppConnectionsArgs>) {
  static const auto spec = common::RecordSpec<CloseAppConnectionsArgs>("CloseAppConnectionsArgs")
      .field("pid", &CloseAppConnectionsArgs::pid, Presence::required)
      .field("include_remote_admin", &CloseAppConnectionsArgs::include_remote_admin, Presence::optional)
      .field("include_vpn", &CloseAppConnectionsArgs::include_vpn, Presence::optional)
      .field("dry_run", &CloseAppConnectionsArgs::dry_run, Presence::optional);
  return spec;
}

const common::RecordSpec<DeleteRuleArgs>& record_spec(common::Tag<DeleteRuleArgs>) {
  static const auto spec = common::RecordSpec<DeleteRuleArgs>("DeleteRuleArgs")
      .field("rule_id", &DeleteRuleArgs::rule_id, Presence::required);
  return spec;
}

const common::RecordSpec<DnsQueryLogArgs>& record_spec(common::Tag<DnsQueryLogArgs>) {
  static const auto spec = common::RecordSpec<DnsQueryLogArgs>("DnsQueryLogArgs")
      .field("limit", &DnsQueryLogArgs::limit, Presence::required_in_array);
  return spec;
}

const common::RecordSpec<DomainArgs>& record_spec(common::Tag<DomainArgs>) {
  static const auto spec = common::RecordSpec<DomainArgs>("DomainArgs")
      .field("domain", &DomainArgs::domain, Presence::required);
  return spec;
}

const common::RecordSpec<EngineLogTailArgs>& record_spec(common::Tag<EngineLogTailArgs>) {
  static const auto spec = common::RecordSpec<EngineLogTailArgs>("EngineLogTailArgs")
      .field("limit", &EngineLogTailArgs::limit, Presence::required_in_array)
      .field("level_filter", &EngineLogTailArgs::level_filter, Presence::required_in_array);
  return spec;
}

const common::RecordSpec<ExplainArgs>& record_spec(common::Tag<ExplainArgs>) {
  static const auto spec = common::RecordSpec<ExplainArgs>("ExplainArgs")
      .field("snap", &ExplainArgs::snap, Presence::required)
      .field("model", &ExplainArgs::model, Presence::required_in_array)
      .field("api_key", &ExplainArgs::api_key, Presence::required_in_array);
  return spec;
}

const common::RecordSpec<ExportDiagnosticsFileArgs>& record_spec(common::Tag<ExportDiagnosticsFileArgs>) {
  static const auto spec = common::RecordSpec<ExportDiagnosticsFileArgs>("ExportDiagnosticsFileArgs")
      .field("default_name", &ExportDiagnosticsFileArgs::default_name, Presence::required)
      .field("contents", &ExportDiagnosticsFileArgs::contents, Presence::required);
  return spec;
}

const common::RecordSpec<ExportRulesFileArgs>& record_spec(common::Tag<ExportRulesFileArgs>) {
  static const auto spec = common::RecordSpec<ExportRulesFileArgs>("ExportRulesFileArgs")
      .field("default_name", &ExportRulesFileArgs::default_name, Presence::required)
      .field("contents", &ExportRulesFileArgs::contents, Presence::required);
  return spec;
}

const common::RecordSpec<InstallGeoipArgs>& record_spec(common::Tag<InstallGeoipArgs>) {
  static const auto spec = common::RecordSpec<InstallGeoipArgs>("InstallGeoipArgs")
      .field("path", &InstallGeoipArgs::path, Presence::required);
  return spec;
}

const common::RecordSpec<PurgeLogsArgs>& record_spec(common::Tag<PurgeLogsArgs>) {
  static const auto spec = common::RecordSpec<PurgeLogsArgs>("PurgeLogsArgs")
      .field("older_than_days", &PurgeLogsArgs::older_than_days, Presence::required);
  return spec;
}

const common::RecordSpec<ReadLogRangeArgs>& record_spec(common::Tag<ReadLogRangeArgs>) {
  static const auto spec = common::RecordSpec<ReadLogRangeArgs>("ReadLogRangeArgs")
      .field("from_date", &ReadLogRangeArgs::from_date, Presence::required)
      .field("to_date", &ReadLogRangeArgs::to_date, Presence::required)
      .field("max_events", &ReadLogRangeArgs::max_events, Presence::required);
  return spec;
}

const common::RecordSpec<RecentLogsArgs>& record_spec(common::Tag<RecentLogsArgs>) {
  static const auto spec = common::RecordSpec<RecentLogsArgs>("RecentLogsArgs")
      .field("limit", &RecentLogsArgs::limit, Presence::required_in_array)
      .field("dst_ip", &RecentLogsArgs::dst_ip, Presence::required_in_array)
      .field("process_name", &RecentLogsArgs::process_name, Presence::required_in_array);
  return spec;
}

const common::RecordSpec<RegisterFeedArgs>& record_spec(common::Tag<RegisterFeedArgs>) {
  static const auto spec = common::RecordSpec<RegisterFeedArgs>("RegisterFeedArgs")
      .field("name", &RegisterFeedArgs::name, Presence::required)
      .field("url", &RegisterFeedArgs::url, Presence::required)
      .field("format", &RegisterFeedArgs::format, Presence::required)
      .field("auth_token", &RegisterFeedArgs::auth_token, Presence::required_in_array)
      .field("tls_skip_verify", &RegisterFeedArgs::tls_skip_verify, Presence::optional)
      .field("misp_tlp_gte", &RegisterFeedArgs::misp_tlp_gte, Presence::required_in_array)
      .field("ttl_secs", &RegisterFeedArgs::ttl_secs, Presence::required_in_array)
      .field("misp_push_sightings", &RegisterFeedArgs::misp_push_sightings, Presence::optional);
  return spec;
}

const common::RecordSpec<RemoveFeedArgs>& record_spec(common::Tag<RemoveFeedArgs>) {
  static const auto spec = common::RecordSpec<RemoveFeedArgs>("RemoveFeedArgs")
      .field("name", &RemoveFeedArgs::name, Presence::required);
  return spec;
}

const common::RecordSpec<ReorderRulesArgs>& record_spec(common::Tag<ReorderRulesArgs>) {
  static const auto spec = common::RecordSpec<ReorderRulesArgs>("ReorderRulesArgs")
      .field("rule_ids", &ReorderRulesArgs::rule_ids, Presence::required);
  return spec;
}

const common::RecordSpec<ResolveHeldFlowArgs>& record_spec(common::Tag<ResolveHeldFlowArgs>) {
  static const auto spec = common::RecordSpec<ResolveHeldFlowArgs>("ResolveHeldFlowArgs")
      .field("src_ip", &ResolveHeldFlowArgs::src_ip, Presence::required)
      .field("src_port", &ResolveHeldFlowArgs::src_port, Presence::required)
      .field("dst_ip", &ResolveHeldFlowArgs::dst_ip, Presence::required)
      .field("dst_port", &ResolveHeldFlowArgs::dst_port, Presence::required)
      .field("protocol", &ResolveHeldFlowArgs::protocol, Presence::required)
      .field("action", &ResolveHeldFlowArgs::action, Presence::optional);
  return spec;
}

const common::RecordSpec<ResolvePidPathArgs>& record_spec(common::Tag<ResolvePidPathArgs>) {
  static const auto spec = common::RecordSpec<ResolvePidPathArgs>("ResolvePidPathArgs")
      .field("pid", &ResolvePidPathArgs::pid, Presence::required);
  return spec;
}

const common::RecordSpec<RevertAutoBlockArgs>& record_spec(common::Tag<RevertAutoBlockArgs>) {
  static const auto spec = common::RecordSpec<RevertAutoBlockArgs>("RevertAutoBlockArgs")
      .field("rule_id", &RevertAutoBlockArgs::rule_id, Presence::required);
  return spec;
}

const common::RecordSpec<SaveDetectionOverrideArgs>& record_spec(common::Tag<SaveDetectionOverrideArgs>) {
  static const auto spec = common::RecordSpec<SaveDetectionOverrideArgs>("SaveDetectionOverrideArgs")
      .field("override_", &SaveDetectionOverrideArgs::override_, Presence::required);
  return spec;
}

const common::RecordSpec<SetActiveProfileIdArgs>& record_spec(common::Tag<SetActiveProfileIdArgs>) {
  static const auto spec = common::RecordSpec<SetActiveProfileIdArgs>("SetActiveProfileIdArgs")
      .field("id", &SetActiveProfileIdArgs::id, Presence::required);
  return spec;
}

const common::RecordSpec<SetAppProfilesArgs>& record_spec(common::Tag<SetAppProfilesArgs>) {
  static const auto spec = common::RecordSpec<SetAppProfilesArgs>("SetAppProfilesArgs")
      .field("profiles", &SetAppProfilesArgs::profiles, Presence::required);
  return spec;
}

const common::RecordSpec<SetAutoResponseEnforcementArgs>& record_spec(common::Tag<SetAutoResponseEnforcementArgs>) {
  static const auto spec = common::RecordSpec<SetAutoResponseEnforcementArgs>("SetAutoResponseEnforcementArgs")
      .field("enabled", &SetAutoResponseEnforcementArgs::enabled, Presence::required)
      .field("kill_switch", &SetAutoResponseEnforcementArgs::kill_switch, Presence::required_in_array);
  return spec;
}

const common::RecordSpec<SetAutostartArgs>& record_spec(common::Tag<SetAutostartArgs>) {
  static const auto spec = common::RecordSpec<SetAutostartArgs>("SetAutostartArgs")
      .field("enabled", &SetAutostartArgs::enabled, Presence::required);
  return spec;
}

const common::RecordSpec<SetBlocklistCategoryArgs>& record_spec(common::Tag<SetBlocklistCategoryArgs>) {
  static const auto spec = common::RecordSpec<SetBlocklistCategoryArgs>("SetBlocklistCategoryArgs")
      .field("id", &SetBlocklistCategoryArgs::id, Presence::required)
      .field("enabled", &SetBlocklistCategoryArgs::enabled, Presence::required);
  return spec;
}

const common::RecordSpec<SetBlocklistSourcesArgs>& record_spec(common::Tag<SetBlocklistSourcesArgs>) {
  static const auto spec = common::RecordSpec<SetBlocklistSourcesArgs>("SetBlocklistSourcesArgs")
      .field("enabled", &SetBlocklistSourcesArgs::enabled, Presence::required)
      .field("primary_url", &SetBlocklistSourcesArgs::primary_url, Presence::required)
      .field("extra_urls", &SetBlocklistSourcesArgs::extra_urls, Presence::required);
  return spec;
}

const common::RecordSpec<SetBypassAllowlistArgs>& record_spec(common::Tag<SetBypassAllowlistArgs>) {
  static const auto spec = common::RecordSpec<SetBypassAllowlistArgs>("SetBypassAllowlistArgs")
      .field("processes", &SetBypassAllowlistArgs::processes, Presence::required);
  return spec;
}

const common::RecordSpec<SetBypassEnabledArgs>& record_spec(common::Tag<SetBypassEnabledArgs>) {
  static const auto spec = common::RecordSpec<SetBypassEnabledArgs>("SetBypassEnabledArgs")
      .field("enabled", &SetBypassEnabledArgs::enabled, Presence::required);
  return spec;
}

const common::RecordSpec<SetCaptureHandlingArgs>& record_spec(common::Tag<SetCaptureHandlingArgs>) {
  static const auto spec = common::RecordSpec<SetCaptureHandlingArgs>("SetCaptureHandlingArgs")
      .field("terminate_on_block", &SetCaptureHandlingArgs::terminate_on_block, Presence::required)
      .field("capture_all_ip", &SetCaptureHandlingArgs::capture_all_ip, Presence::required)
      .field("capture_loopback", &SetCaptureHandlingArgs::capture_loopback, Presence::required);
  return spec;
}

const common::RecordSpec<SetConflictPolicyArgs>& record_spec(common::Tag<SetConflictPolicyArgs>) {
  static const auto spec = common::RecordSpec<SetConflictPolicyArgs>("SetConflictPolicyArgs")
      .field("policy", &SetConflictPolicyArgs::policy, Presence::required);
  return spec;
}

const common::RecordSpec<SetDeepInspectionArgs>& record_spec(common::Tag<SetDeepInspectionArgs>) {
  static const auto spec = common::RecordSpec<SetDeepInspectionArgs>("SetDeepInspectionArgs")
      .field("enabled", &SetDeepInspectionArgs::enabled, Presence::required);
  return spec;
}

const common::RecordSpec<SetDetectorActionArgs>& record_spec(common::Tag<SetDetectorActionArgs>) {
  static const auto spec = common::RecordSpec<SetDetectorActionArgs>("SetDetectorActionArgs")
      .field("detector_id", &SetDetectorActionArgs::detector_id, Presence::required)
      .field("action", &SetDetectorActionArgs::action, Presence::required);
  return spec;
}

const common::RecordSpec<SetDnsPinConsentArgs>& record_spec(common::Tag<SetDnsPinConsentArgs>) {
  static const auto spec = common::RecordSpec<SetDnsPinConsentArgs>("SetDnsPinConsentArgs")
      .field("allow", &SetDnsPinConsentArgs::allow, Presence::required);
  return spec;
}

const common::RecordSpec<SetDnsProfileArgs>& record_spec(common::Tag<SetDnsProfileArgs>) {
  static const auto spec = common::RecordSpec<SetDnsProfileArgs>("SetDnsProfileArgs")
      .field("profile_id", &SetDnsProfileArgs::profile_id, Presence::required)
      .field("dot_servers", &SetDnsProfileArgs::dot_servers, Presence::required)
      .field("doq_servers", &SetDnsProfileArgs::doq_servers, Presence::required)
      .field("doh_servers", &SetDnsProfileArgs::doh_servers, Presence::required)
      .field("transport", &SetDnsProfileArgs::transport, Presence::required);
  return spec;
}

const common::RecordSpec<SetDnsProviderArgs>& record_spec(common::Tag<SetDnsProviderArgs>) {
  static const auto spec = common::RecordSpec<SetDnsProviderArgs>("SetDnsProviderArgs")
      .field("provider", &SetDnsProviderArgs::provider, Presence::required);
  return spec;
}

const common::RecordSpec<SetIocAutoBlockArgs>& record_spec(common::Tag<SetIocAutoBlockArgs>) {
  static const auto spec = common::RecordSpec<SetIocAutoBlockArgs>("SetIocAutoBlockArgs")
      .field("enabled", &SetIocAutoBlockArgs::enabled, Presence::required);
  return spec;
}

const common::RecordSpec<SetLockdownArgs>& record_spec(common::Tag<SetLockdownArgs>) {
  static const auto spec = common::RecordSpec<SetLockdownArgs>("SetLockdownArgs")
      .field("enabled", &SetLockdownArgs::enabled, Presence::required);
  return spec;
}

const common::RecordSpec<SetLogLevelArgs>& record_spec(common::Tag<SetLogLevelArgs>) {
  static const auto spec = common::RecordSpec<SetLogLevelArgs>("SetLogLevelArgs")
      .field("level", &SetLogLevelArgs::level, Presence::required);
  return spec;
}

const common::RecordSpec<SetMcpServerEnabledArgs>& record_spec(common::Tag<SetMcpServerEnabledArgs>) {
  static const auto spec = common::RecordSpec<SetMcpServerEnabledArgs>("SetMcpServerEnabledArgs")
      .field("enabled", &SetMcpServerEnabledArgs::enabled, Presence::required);
  return spec;
}

const common::RecordSpec<SetPersistentBlocksArgs>& record_spec(common::Tag<SetPersistentBlocksArgs>) {
  static const auto spec = common::RecordSpec<SetPersistentBlocksArgs>("SetPersistentBlocksArgs")
      .field("enabled", &SetPersistentBlocksArgs::enabled, Presence::required);
  return spec;
}

const common::RecordSpec<SetPinnedDataSourceArgs>& record_spec(common::Tag<SetPinnedDataSourceArgs>) {
  static const auto spec = common::RecordSpec<SetPinnedDataSourceArgs>("SetPinnedDataSourceArgs")
      .field("source", &SetPinnedDataSourceArgs::source, Presence::required);
  return spec;
}

const common::RecordSpec<SetRetentionCapsArgs>& record_spec(common::Tag<SetRetentionCapsArgs>) {
  static const auto spec = common::RecordSpec<SetRetentionCapsArgs>("SetRetentionCapsArgs")
      .field("days", &SetRetentionCapsArgs::days, Presence::required)
      .field("bytes", &SetRetentionCapsArgs::bytes, Presence::required);
  return spec;
}

const common::RecordSpec<SetRuleActiveArgs>& record_spec(common::Tag<SetRuleActiveArgs>) {
  static const auto spec = common::RecordSpec<SetRuleActiveArgs>("SetRuleActiveArgs")
      .field("rule_id", &SetRuleActiveArgs::rule_id, Presence::required)
      .field("active", &SetRuleActiveArgs::active, Presence::required);
  return spec;
}

const common::RecordSpec<SetThreatIntelEnabledArgs>& record_spec(common::Tag<SetThreatIntelEnabledArgs>) {
  static const auto spec = common::RecordSpec<SetThreatIntelEnabledArgs>("SetThreatIntelEnabledArgs")
      .field("enabled", &SetThreatIntelEnabledArgs::enabled, Presence::required);
  return spec;
}

const common::RecordSpec<SiemArgs>& record_spec(common::Tag<SiemArgs>) {
  static const auto spec = common::RecordSpec<SiemArgs>("SiemArgs")
      .field("id", &SiemArgs::id, Presence::required);
  return spec;
}

const common::RecordSpec<SiemSetArgs>& record_spec(common::Tag<SiemSetArgs>) {
  static const auto spec = common::RecordSpec<SiemSetArgs>("SiemSetArgs")
      .field("id", &SiemSetArgs::id, Presence::required)
      .field("config", &SiemSetArgs::config, Presence::required);
  return spec;
}

const common::RecordSpec<TestProviderArgs>& record_spec(common::Tag<TestProviderArgs>) {
  static const auto spec = common::RecordSpec<TestProviderArgs>("TestProviderArgs")
      .field("transport", &TestProviderArgs::transport, Presence::required)
      .field("target", &TestProviderArgs::target, Presence::required);
  return spec;
}

const common::RecordSpec<UpdateChannelArgs>& record_spec(common::Tag<UpdateChannelArgs>) {
  static const auto spec = common::RecordSpec<UpdateChannelArgs>("UpdateChannelArgs")
      .field("channel", &UpdateChannelArgs::channel, Presence::required);
  return spec;
}

const common::RecordSpec<WebhookArgs>& record_spec(common::Tag<WebhookArgs>) {
  static const auto spec = common::RecordSpec<WebhookArgs>("WebhookArgs")
      .field("id", &WebhookArgs::id, Presence::required);
  return spec;
}

const common::RecordSpec<WebhookSetArgs>& record_spec(common::Tag<WebhookSetArgs>) {
  static const auto spec = common::RecordSpec<WebhookSetArgs>("WebhookSetArgs")
      .field("id", &WebhookSetArgs::id, Presence::required)
      .field("config", &WebhookSetArgs::config, Presence::required);
  return spec;
}

}  // namespace quarnel::state
