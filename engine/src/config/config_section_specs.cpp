#include "config/config_section_specs.h"

namespace quarnel::config {

using common::Presence;
using common::RecordSpec;
using common::Tag;
using common::Usize;

// ---- observability, transport, explain, mcp --------------------------------

const RecordSpec<ObservabilityConfig>& record_spec(Tag<ObservabilityConfig>) {
  static const auto spec = RecordSpec<ObservabilityConfig>("ObservabilityConfig")
                               .field("metrics_enabled", &ObservabilityConfig::metrics_enabled)
                               .field("metrics_port", &ObservabilityConfig::metrics_port)
                               .field("log_format", &ObservabilityConfig::log_format);
  return spec;
}

const RecordSpec<TransportLayerConfig>& record_spec(Tag<TransportLayerConfig>) {
  static const auto spec = RecordSpec<TransportLayerConfig>("TransportLayerConfig")
                               .field("enabled", &TransportLayerConfig::enabled)
                               .field("listen_port", &TransportLayerConfig::listen_port)
                               .field("max_connections", &TransportLayerConfig::max_connections)
                               .field("idle_timeout_secs", &TransportLayerConfig::idle_timeout_secs)
                               .field("session_key_lifetime_secs", &TransportLayerConfig::session_key_lifetime_secs)
                               .field("require_mtls", &TransportLayerConfig::require_mtls);
  return spec;
}

const RecordSpec<ExplainConfig>& record_spec(Tag<ExplainConfig>) {
  static const auto spec = RecordSpec<ExplainConfig>("ExplainConfig")
                               .field("api_key", &ExplainConfig::api_key)
                               .field("model", &ExplainConfig::model);
  return spec;
}

const RecordSpec<McpSection>& record_spec(Tag<McpSection>) {
  static const auto spec = RecordSpec<McpSection>("McpConfig")
                               .field("enabled", &McpSection::enabled)
                               .field("token", &McpSection::token);
  return spec;
}

// ---- dns, vpn ---------------------------------------------------------------

const common::EnumSpec<DnsProfile>& enum_spec(Tag<DnsProfile>) {
  static const common::EnumSpec<DnsProfile> spec{{"performance", DnsProfile::Performance},
                                                 {"privacy", DnsProfile::Privacy},
                                                 {"security", DnsProfile::Security},
                                                 {"enterprise", DnsProfile::Enterprise},
                                                 {"custom", DnsProfile::Custom}};
  return spec;
}

const RecordSpec<DnsConfig>& record_spec(Tag<DnsConfig>) {
  static const auto spec = RecordSpec<DnsConfig>("DnsConfig")
                               .field("profile", &DnsConfig::profile)
                               .field("dot_servers", &DnsConfig::dot_servers)
                               .field("doq_servers", &DnsConfig::doq_servers)
                               .field("doh_servers", &DnsConfig::doh_servers)
                               .field("blocklist_url", &DnsConfig::blocklist_url)
                               .field("blocklist_extra_urls", &DnsConfig::blocklist_extra_urls)
                               .field("proxy_port", &DnsConfig::proxy_port)
                               .field("manage_system_dns", &DnsConfig::manage_system_dns);
  return spec;
}

const RecordSpec<VpnConfig>& record_spec(Tag<VpnConfig>) {
  static const auto spec =
      RecordSpec<VpnConfig>("VpnConfig")
          .field("compatibility_mode", &VpnConfig::compatibility_mode)
          .field("auto_detect_clients", &VpnConfig::auto_detect_clients)
          .field("auto_allow_control_plane", &VpnConfig::auto_allow_control_plane)
          .field("auto_bypass_vpn_dns", &VpnConfig::auto_bypass_vpn_dns)
          .field("disable_system_dns_redirect_when_vpn_active", &VpnConfig::disable_system_dns_redirect_when_vpn_active)
          .field("cooperative_dns_when_vpn_active", &VpnConfig::cooperative_dns_when_vpn_active)
          .field("prefer_monitor_only_when_vpn_detected", &VpnConfig::prefer_monitor_only_when_vpn_detected)
          .field("protected_process_globs", &VpnConfig::protected_process_globs)
          .field("known_adapter_name_patterns", &VpnConfig::known_adapter_name_patterns);
  return spec;
}

// ---- engine, pump, interception, monitor ------------------------------------

const RecordSpec<EngineConfig>& record_spec(Tag<EngineConfig>) {
  static const auto spec = RecordSpec<EngineConfig>("EngineConfig")
                               .field<Usize>("shard_count", &EngineConfig::shard_count)
                               .field("flow_timeout_secs", &EngineConfig::flow_timeout_secs)
                               .field("prune_interval_secs", &EngineConfig::prune_interval_secs)
                               .field("dns_cache_prune_secs", &EngineConfig::dns_cache_prune_secs)
                               .field("blocklist_refresh_secs", &EngineConfig::blocklist_refresh_secs);
  return spec;
}

const RecordSpec<PumpSettings>& record_spec(Tag<PumpSettings>) {
  static const auto spec = RecordSpec<PumpSettings>("PumpSettings")
                               .field("log_blocked", &PumpSettings::log_blocked)
                               .field("log_accepted", &PumpSettings::log_accepted)
                               .field<Usize>("channel_capacity", &PumpSettings::channel_capacity);
  return spec;
}

const RecordSpec<InterceptionConfig>& record_spec(Tag<InterceptionConfig>) {
  static const auto spec = RecordSpec<InterceptionConfig>("InterceptionConfig")
                               .field("windivert_filter", &InterceptionConfig::windivert_filter)
                               .field("windivert_priority", &InterceptionConfig::windivert_priority)
                               .field("windivert_dll", &InterceptionConfig::windivert_dll)
                               .field("conntrack_poll_ms", &InterceptionConfig::conntrack_poll_ms)
                               .field("windivert_monitor_mode", &InterceptionConfig::windivert_monitor_mode)
                               .field("windivert_fail_closed", &InterceptionConfig::windivert_fail_closed)
                               .field("terminate_on_block", &InterceptionConfig::terminate_on_block)
                               .field("capture_all_ip", &InterceptionConfig::capture_all_ip)
                               .field("capture_loopback", &InterceptionConfig::capture_loopback)
                               .field("nfqueue_num", &InterceptionConfig::nfqueue_num)
                               .field("nftables_table", &InterceptionConfig::nftables_table)
                               .field("nftables_chains", &InterceptionConfig::nftables_chains)
                               .field("linux_conntrack_poll_ms", &InterceptionConfig::linux_conntrack_poll_ms);
  return spec;
}

const RecordSpec<MonitorConfig>& record_spec(Tag<MonitorConfig>) {
  static const auto spec = RecordSpec<MonitorConfig>("MonitorConfig")
                               .field<Usize>("channel_capacity", &MonitorConfig::channel_capacity)
                               .field("ui_sample_rate", &MonitorConfig::ui_sample_rate)
                               .field<Usize>("db_batch_size", &MonitorConfig::db_batch_size)
                               .field("db_flush_interval_ms", &MonitorConfig::db_flush_interval_ms)
                               .field<Usize>("ring_buffer_size", &MonitorConfig::ring_buffer_size)
                               .field("stats_interval_ms", &MonitorConfig::stats_interval_ms)
                               .field("alert_webhooks", &MonitorConfig::alert_webhooks);
  return spec;
}

// ---- siem, fleet, automate ---------------------------------------------------

const common::EnumSpec<SiemFormat>& enum_spec(Tag<SiemFormat>) {
  static const common::EnumSpec<SiemFormat> spec{{"splunk_hec", SiemFormat::SplunkHec},
                                                 {"elastic_ecs", SiemFormat::ElasticEcs},
                                                 {"cef_syslog", SiemFormat::CefSyslog},
                                                 {"json_webhook", SiemFormat::JsonWebhook}};
  return spec;
}

const common::EnumSpec<MinVerdict>& enum_spec(Tag<MinVerdict>) {
  static const common::EnumSpec<MinVerdict> spec{{"block", MinVerdict::Block}, {"all", MinVerdict::All}};
  return spec;
}

const RecordSpec<SiemSection>& record_spec(Tag<SiemSection>) {
  static const auto spec = RecordSpec<SiemSection>("SiemConfig")
                               .field("enabled", &SiemSection::enabled)
                               .field("format", &SiemSection::format)
                               .field("endpoint", &SiemSection::endpoint)
                               .field("token", &SiemSection::token)
                               .field("index", &SiemSection::index)
                               .field("min_verdict", &SiemSection::min_verdict)
                               .field<Usize>("batch_size", &SiemSection::batch_size)
                               .field("flush_interval_ms", &SiemSection::flush_interval_ms)
                               .field("tls_verify", &SiemSection::tls_verify)
                               .field("retry_max", &SiemSection::retry_max)
                               .field("retry_backoff_ms", &SiemSection::retry_backoff_ms);
  return spec;
}

const RecordSpec<FleetConfig>& record_spec(Tag<FleetConfig>) {
  static const auto spec = RecordSpec<FleetConfig>("FleetConfig")
                               .field("manager_url", &FleetConfig::manager_url)
                               .field("registration_token", &FleetConfig::registration_token)
                               .field("agent_id", &FleetConfig::agent_id)
                               .field("heartbeat_secs", &FleetConfig::heartbeat_secs)
                               .field<Usize>("audit_batch_size", &FleetConfig::audit_batch_size)
                               .field("audit_flush_secs", &FleetConfig::audit_flush_secs)
                               .field("policy_replaces_local", &FleetConfig::policy_replaces_local);
  return spec;
}

const RecordSpec<AutomateConfig>& record_spec(Tag<AutomateConfig>) {
  static const auto spec =
      RecordSpec<AutomateConfig>("AutomateConfig").field("slack_webhook_url", &AutomateConfig::slack_webhook_url);
  return spec;
}

// ---- key rotation, threat intelligence ---------------------------------------

const RecordSpec<KeyRotationConfig>& record_spec(Tag<KeyRotationConfig>) {
  static const auto spec = RecordSpec<KeyRotationConfig>("KeyRotationConfig")
                               .field("enabled", &KeyRotationConfig::enabled)
                               .field("dsa_lifetime_secs", &KeyRotationConfig::dsa_lifetime_secs)
                               .field("cert_lifetime_secs", &KeyRotationConfig::cert_lifetime_secs)
                               .field("check_interval_secs", &KeyRotationConfig::check_interval_secs)
                               .field("warn_before_expiry_secs", &KeyRotationConfig::warn_before_expiry_secs);
  return spec;
}

// The positional form must reach `default_confidence`, so it always sets
// `auth_token`; the table form may leave the token out.
const RecordSpec<CustomFeedConfig>& record_spec(Tag<CustomFeedConfig>) {
  static const auto spec = RecordSpec<CustomFeedConfig>("CustomFeedConfig")
                               .field("name", &CustomFeedConfig::name, Presence::required)
                               .field("url", &CustomFeedConfig::url, Presence::required)
                               .field("format", &CustomFeedConfig::format, Presence::required)
                               .field("auth_token", &CustomFeedConfig::auth_token, Presence::required_in_array)
                               .field("default_confidence", &CustomFeedConfig::default_confidence, Presence::required)
                               .field("tls_skip_verify", &CustomFeedConfig::tls_skip_verify);
  return spec;
}

const RecordSpec<ThreatIntelConfig>& record_spec(Tag<ThreatIntelConfig>) {
  static const auto spec = RecordSpec<ThreatIntelConfig>("ThreatIntelConfig")
                               .field("enabled", &ThreatIntelConfig::enabled)
                               .field("refresh_interval_secs", &ThreatIntelConfig::refresh_interval_secs)
                               .field("confidence_threshold", &ThreatIntelConfig::confidence_threshold)
                               .field("custom_feeds", &ThreatIntelConfig::custom_feeds);
  return spec;
}

// ---- the whole file ----------------------------------------------------------

// `rules_path` is deliberately not a field: a key of that name in the file is
// an unknown key like any other.
const RecordSpec<Config>& record_spec(Tag<Config>) {
  static const auto spec = RecordSpec<Config>("Config")
                               .field("version", &Config::version)
                               .field("dns", &Config::dns)
                               .field("vpn", &Config::vpn)
                               .field("engine", &Config::engine)
                               .field("pump", &Config::pump)
                               .field("interception", &Config::interception)
                               .field("monitor", &Config::monitor)
                               .field("mcp", &Config::mcp)
                               .field("explain", &Config::explain)
                               .field("observability", &Config::observability)
                               .field("siem", &Config::siem)
                               .field("fleet", &Config::fleet)
                               .field("automate", &Config::automate)
                               .field("transport", &Config::transport)
                               .field("key_rotation", &Config::key_rotation)
                               .field("threat_intel", &Config::threat_intel);
  return spec;
}

}  // namespace quarnel::config
