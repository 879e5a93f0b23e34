// The records behind the sections of the engine's "config.toml".
//
// Each section is a plain value with its defaults written in the declaration,
// so a default-constructed record is exactly what an absent section reads as,
// and the reader fills an absent key from the same member initialiser. Fields
// keep the width and signedness of their key's type (a 16-bit port is a
// uint16_t) so a value that does not fit is refused by the reader instead of
// being narrowed later. Field order is the declaration order of the keys,
// which the positional (array) form of a section follows.
//
// Texts and lists are owned, so a whole `Config` can be copied between threads
// and dropped as one value. Reading lives in config_sections_read.cpp; this
// header stays free of the TOML machinery for the many modules that only look
// at the values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarnel::config {

// ---- observability, transport, explain, mcp --------------------------------

struct ObservabilityConfig {
  bool metrics_enabled = false;
  std::uint16_t metrics_port = 9100;
  std::string log_format = "pretty";
  bool operator==(const ObservabilityConfig&) const = default;
};

struct TransportLayerConfig {
  bool enabled = false;
  std::uint16_t listen_port = 7771;
  std::uint32_t max_connections = 1024;
  std::uint64_t idle_timeout_secs = 30;
  std::uint64_t session_key_lifetime_secs = 3600;
  bool require_mtls = true;
  bool operator==(const TransportLayerConfig&) const = default;
};

struct ExplainConfig {
  std::string api_key;  // secret: never logged
  std::string model;
  bool operator==(const ExplainConfig&) const = default;
};

// Named "McpConfig" in reading messages.
struct McpSection {
  bool enabled = false;
  std::optional<std::string> token;  // secret: never logged
  bool operator==(const McpSection&) const = default;
};

// ---- dns, vpn ---------------------------------------------------------------

enum class DnsProfile : std::uint8_t { Performance, Privacy, Security, Enterprise, Custom };

struct DnsConfig {
  DnsProfile profile = DnsProfile::Performance;
  // Cloudflare, then Quad9 (DoT, no port).
  std::vector<std::string> dot_servers = {"1.1.1.1", "9.9.9.9"};
  // AdGuard's public DoQ resolver (no port).
  std::vector<std::string> doq_servers = {"dns.adguard-dns.com"};
  std::vector<std::string> doh_servers = {"https://cloudflare-dns.com/dns-query",
                                          "https://dns.quad9.net/dns-query"};
  std::string blocklist_url = "https://raw.githubusercontent.com/StevenBlack/hosts/master/hosts";
  std::vector<std::string> blocklist_extra_urls;
  std::uint16_t proxy_port = 53;
  bool manage_system_dns = true;
  bool operator==(const DnsConfig&) const = default;
};

struct VpnConfig {
  bool compatibility_mode = true;
  bool auto_detect_clients = true;
  bool auto_allow_control_plane = true;
  bool auto_bypass_vpn_dns = true;
  bool disable_system_dns_redirect_when_vpn_active = true;
  bool cooperative_dns_when_vpn_active = false;
  bool prefer_monitor_only_when_vpn_detected = false;
  std::vector<std::string> protected_process_globs = {
      "*\\wireguard.exe", "*\\openvpn.exe",     "*\\tailscaled.exe", "*\\mullvad*.exe",
      "*\\nordvpn*.exe",  "*\\expressvpn*.exe", "*\\protonvpn*.exe"};
  std::vector<std::string> known_adapter_name_patterns = {
      "Wintun", "WireGuard", "TAP-Windows", "TUN", "Mullvad", "NordLynx", "ProtonVPN"};
  bool operator==(const VpnConfig&) const = default;
};

// ---- engine, pump, interception, monitor ------------------------------------

struct EngineConfig {
  std::uint64_t shard_count = 0;  // size; 0 = one shard per logical processor
  std::uint64_t flow_timeout_secs = 300;
  std::uint64_t prune_interval_secs = 30;
  std::uint64_t dns_cache_prune_secs = 60;
  std::uint64_t blocklist_refresh_secs = 86400;
  bool operator==(const EngineConfig&) const = default;
};

struct PumpSettings {
  bool log_blocked = true;
  bool log_accepted = false;
  std::uint64_t channel_capacity = 4096;  // size
  bool operator==(const PumpSettings&) const = default;
};

// TCP, UDP, ICMP and ICMPv6 traffic that is not loopback.
inline constexpr const char* kDefaultCaptureFilter = "(tcp or udp or icmp or icmpv6) and !loopback";

struct InterceptionConfig {
  std::string windivert_filter = kDefaultCaptureFilter;
  std::int16_t windivert_priority = 1000;
  std::string windivert_dll;  // empty: automatic lookup
  std::uint64_t conntrack_poll_ms = 250;
  bool windivert_monitor_mode = false;
  bool windivert_fail_closed = true;
  bool terminate_on_block = false;
  bool capture_all_ip = false;
  bool capture_loopback = false;
  std::uint16_t nfqueue_num = 100;
  std::string nftables_table = "quarnel";
  std::vector<std::string> nftables_chains = {"input", "output", "forward"};
  std::uint64_t linux_conntrack_poll_ms = 250;
  bool operator==(const InterceptionConfig&) const = default;
};

struct MonitorConfig {
  std::uint64_t channel_capacity = 8192;  // size
  double ui_sample_rate = 1.0;
  std::uint64_t db_batch_size = 200;  // size
  std::uint64_t db_flush_interval_ms = 500;
  std::uint64_t ring_buffer_size = 2000;  // size
  std::uint64_t stats_interval_ms = 2000;
  std::vector<std::string> alert_webhooks;
  bool operator==(const MonitorConfig&) const = default;
};

// ---- siem, fleet, automate ---------------------------------------------------

enum class SiemFormat : std::uint8_t { SplunkHec, ElasticEcs, CefSyslog, JsonWebhook };
enum class MinVerdict : std::uint8_t { Block, All };

// Named "SiemConfig" in reading messages.
struct SiemSection {
  bool enabled = false;
  SiemFormat format = SiemFormat::SplunkHec;
  std::string endpoint;
  std::string token;  // secret: never logged
  std::string index = "quarnel";
  MinVerdict min_verdict = MinVerdict::Block;
  std::uint64_t batch_size = 50;  // size
  std::uint64_t flush_interval_ms = 2000;
  bool tls_verify = true;
  std::uint32_t retry_max = 3;
  std::uint64_t retry_backoff_ms = 1000;
  bool operator==(const SiemSection&) const = default;
};

struct FleetConfig {
  std::optional<std::string> manager_url;
  std::optional<std::string> registration_token;  // secret: never logged
  std::optional<std::string> agent_id;
  std::uint64_t heartbeat_secs = 60;
  std::uint64_t audit_batch_size = 50;  // size
  std::uint64_t audit_flush_secs = 30;
  bool policy_replaces_local = true;
  bool operator==(const FleetConfig&) const = default;
};

struct AutomateConfig {
  std::string slack_webhook_url;
  bool operator==(const AutomateConfig&) const = default;
};

// ---- key rotation, threat intelligence ---------------------------------------

struct KeyRotationConfig {
  bool enabled = true;
  std::uint64_t dsa_lifetime_secs = 31536000;      // 365 days
  std::uint64_t cert_lifetime_secs = 63072000;     // 730 days
  std::uint64_t check_interval_secs = 3600;
  std::uint64_t warn_before_expiry_secs = 604800;  // 7 days
  bool operator==(const KeyRotationConfig&) const = default;
};

// One operator-chosen indicator feed. `name`, `url`, `format` and
// `default_confidence` are required when read, so these initialisers only
// describe a value built in code.
struct CustomFeedConfig {
  std::string name;
  std::string url;
  std::string format;  // any text; the start-up keeps only the known names
  std::optional<std::string> auth_token;  // secret: never logged
  std::uint8_t default_confidence = 0;
  bool tls_skip_verify = false;
  bool operator==(const CustomFeedConfig&) const = default;
};

struct ThreatIntelConfig {
  bool enabled = true;
  std::uint64_t refresh_interval_secs = 21600;  // 6 hours
  std::uint8_t confidence_threshold = 75;
  std::vector<CustomFeedConfig> custom_feeds;
  bool operator==(const ThreatIntelConfig&) const = default;
};

}  // namespace quarnel::config
