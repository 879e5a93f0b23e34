// Reading every section of "config.toml": defaults, table and positional
// forms, and the messages of values that do not fit.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/engine_config.h"

namespace quarnel::config {
namespace {

Config read_ok(const std::string& doc) {
  auto r = read_engine_config_toml(doc, std::nullopt);
  EXPECT_TRUE(r.has_value()) << doc << "\n" << (r ? "" : r.error().message);
  return r ? *r : Config{};
}

// The last line of a report: the message itself.
std::string message_of(const std::string& doc) {
  auto r = read_engine_config_toml(doc, std::nullopt);
  if (r) return "<read ok>";
  std::string m = r.error().message;
  if (!m.empty() && m.back() == '\n') m.pop_back();
  const auto nl = m.rfind('\n');
  // A placeless report ends with the "in `path`" line; its message is the line before.
  std::string last = nl == std::string::npos ? m : m.substr(nl + 1);
  if (last.starts_with("in `") && nl != std::string::npos) {
    const auto prev = m.rfind('\n', nl - 1);
    return m.substr(prev == std::string::npos ? 0 : prev + 1, nl - (prev == std::string::npos ? 0 : prev + 1));
  }
  return last;
}

// Every key written out with the value that the section tables give as its
// default; reading it must give exactly the built-in defaults, and so must an
// empty document and one with every section present but empty.
constexpr const char* kAllDefaultsSpelledOut = R"(
version = 1
[dns]
profile = "performance"
dot_servers = ["1.1.1.1", "9.9.9.9"]
doq_servers = ["dns.adguard-dns.com"]
doh_servers = ["https://cloudflare-dns.com/dns-query", "https://dns.quad9.net/dns-query"]
blocklist_url = "https://raw.githubusercontent.com/StevenBlack/hosts/master/hosts"
blocklist_extra_urls = []
proxy_port = 53
manage_system_dns = true
[vpn]
compatibility_mode = true
auto_detect_clients = true
auto_allow_control_plane = true
auto_bypass_vpn_dns = true
disable_system_dns_redirect_when_vpn_active = true
cooperative_dns_when_vpn_active = false
prefer_monitor_only_when_vpn_detected = false
protected_process_globs = ['*\wireguard.exe', '*\openvpn.exe', '*\tailscaled.exe', '*\mullvad*.exe', '*\nordvpn*.exe', '*\expressvpn*.exe', '*\protonvpn*.exe']
known_adapter_name_patterns = ["Wintun", "WireGuard", "TAP-Windows", "TUN", "Mullvad", "NordLynx", "ProtonVPN"]
[engine]
shard_count = 0
flow_timeout_secs = 300
prune_interval_secs = 30
dns_cache_prune_secs = 60
blocklist_refresh_secs = 86400
[pump]
log_blocked = true
log_accepted = false
channel_capacity = 4096
[interception]
windivert_filter = "(tcp or udp or icmp or icmpv6) and !loopback"
windivert_priority = 1000
windivert_dll = ""
conntrack_poll_ms = 250
windivert_monitor_mode = false
windivert_fail_closed = true
terminate_on_block = false
capture_all_ip = false
capture_loopback = false
nfqueue_num = 100
nftables_table = "quarnel"
nftables_chains = ["input", "output", "forward"]
linux_conntrack_poll_ms = 250
[monitor]
channel_capacity = 8192
ui_sample_rate = 1.0
db_batch_size = 200
db_flush_interval_ms = 500
ring_buffer_size = 2000
stats_interval_ms = 2000
alert_webhooks = []
[mcp]
enabled = false
[explain]
api_key = ""
model = ""
[observability]
metrics_enabled = false
metrics_port = 9100
log_format = "pretty"
[siem]
enabled = false
format = "splunk_hec"
endpoint = ""
token = ""
index = "quarnel"
min_verdict = "block"
batch_size = 50
flush_interval_ms = 2000
tls_verify = true
retry_max = 3
retry_backoff_ms = 1000
[fleet]
heartbeat_secs = 60
audit_batch_size = 50
audit_flush_secs = 30
policy_replaces_local = true
[automate]
slack_webhook_url = ""
[transport]
enabled = false
listen_port = 7771
max_connections = 1024
idle_timeout_secs = 30
session_key_lifetime_secs = 3600
require_mtls = true
[key_rotation]
enabled = true
dsa_lifetime_secs = 31536000
cert_lifetime_secs = 63072000
check_interval_secs = 3600
warn_before_expiry_secs = 604800
[threat_intel]
enabled = true
refresh_interval_secs = 21600
confidence_threshold = 75
custom_feeds = []
)";

constexpr const char* kEmptySections = R"(
[dns]
[vpn]
[engine]
[pump]
[interception]
[monitor]
[mcp]
[explain]
[observability]
[siem]
[fleet]
[automate]
[transport]
[key_rotation]
[threat_intel]
)";

TEST(ConfigDefaults, EveryKeyHasTheDefaultOfItsSectionTable) {
  const Config defaults = default_engine_config(std::nullopt);
  EXPECT_EQ(read_ok(kAllDefaultsSpelledOut), defaults);
  EXPECT_EQ(read_ok(""), defaults);
  EXPECT_EQ(read_ok(kEmptySections), defaults);
  // Positional forms that stop before the first value leave every key at its default.
  EXPECT_EQ(read_ok("dns = []\nvpn = []\nengine = []\npump = []\ninterception = []\nmonitor = []\nmcp = []\n"
                    "explain = []\nobservability = []\nsiem = []\nfleet = []\nautomate = []\ntransport = []\n"
                    "key_rotation = []\nthreat_intel = []\n"),
            defaults);
  EXPECT_EQ(defaults.version, 1u);
  EXPECT_FALSE(defaults.mcp.token.has_value());
  EXPECT_FALSE(defaults.fleet.manager_url || defaults.fleet.registration_token || defaults.fleet.agent_id);
  EXPECT_EQ(defaults.rules_path, std::filesystem::path("rules.toml"));
  EXPECT_EQ(default_engine_config(std::filesystem::path("/opt/q")).rules_path,
            std::filesystem::path("/opt/q/rules.toml"));
}

// Each section with every key set away from its default, once as a table and
// once positionally in declaration order; both must give the same record.
struct SectionForms {
  const char* name;
  std::string table;
  std::string positional;
  std::function<bool(const Config&)> check;
};

TEST(ConfigSections, TableAndPositionalFormsReadEveryKey) {
  const SectionForms cases[] = {
      {"observability", "[observability]\nmetrics_enabled = true\nmetrics_port = 0\nlog_format = \"json\"\n",
       "observability = [true, 0, \"json\", \"ignored extra\"]\n",
       [](const Config& c) { return c.observability == ObservabilityConfig{true, 0, "json"}; }},
      {"transport",
       "[transport]\nenabled = true\nlisten_port = 65535\nmax_connections = 4294967295\nidle_timeout_secs = 9223372036854775807\n"
       "session_key_lifetime_secs = 0\nrequire_mtls = false\n",
       "transport = [true, 65535, 4294967295, 9223372036854775807, 0, false]\n",
       [](const Config& c) {
         return c.transport == TransportLayerConfig{true, 65535, 4294967295u, 9223372036854775807u, 0, false};
       }},
      {"explain", "[explain]\napi_key = \"k\"\nmodel = \"m\"\n", "explain = [\"k\", \"m\"]\n",
       [](const Config& c) { return c.explain == ExplainConfig{"k", "m"}; }},
      {"mcp", "[mcp]\nenabled = true\ntoken = \"\"\n", "mcp = [true, \"\"]\n",
       [](const Config& c) { return c.mcp == McpSection{true, std::string()}; }},
      {"dns",
       "[dns]\nprofile = \"custom\"\ndot_servers = []\ndoq_servers = [\"q\"]\ndoh_servers = [\"h1\", \"h2\", \"h3\"]\n"
       "blocklist_url = \"\"\nblocklist_extra_urls = [\"x\"]\nproxy_port = 5353\nmanage_system_dns = false\n",
       "dns = [\"custom\", [], [\"q\"], [\"h1\", \"h2\", \"h3\"], \"\", [\"x\"], 5353, false]\n",
       [](const Config& c) {
         return c.dns == DnsConfig{DnsProfile::Custom, {}, {"q"}, {"h1", "h2", "h3"}, "", {"x"}, 5353, false};
       }},
      {"vpn",
       "[vpn]\ncompatibility_mode = false\nauto_detect_clients = false\nauto_allow_control_plane = false\n"
       "auto_bypass_vpn_dns = false\ndisable_system_dns_redirect_when_vpn_active = false\n"
       "cooperative_dns_when_vpn_active = true\nprefer_monitor_only_when_vpn_detected = true\n"
       "protected_process_globs = []\nknown_adapter_name_patterns = [\"tun0\"]\n",
       "vpn = [false, false, false, false, false, true, true, [], [\"tun0\"]]\n",
       [](const Config& c) {
         return c.vpn == VpnConfig{false, false, false, false, false, true, true, {}, {"tun0"}};
       }},
      {"engine",
       "[engine]\nshard_count = 8\nflow_timeout_secs = 600\nprune_interval_secs = 1\ndns_cache_prune_secs = 2\n"
       "blocklist_refresh_secs = 3\n",
       "engine = [8, 600, 1, 2, 3]\n", [](const Config& c) { return c.engine == EngineConfig{8, 600, 1, 2, 3}; }},
      {"pump", "[pump]\nlog_blocked = false\nlog_accepted = true\nchannel_capacity = 1\n",
       "pump = [false, true, 1]\n", [](const Config& c) { return c.pump == PumpSettings{false, true, 1}; }},
      {"interception",
       "[interception]\nwindivert_filter = \"\"\nwindivert_priority = -32768\nwindivert_dll = \"C:\\\\x.dll\"\n"
       "conntrack_poll_ms = 1\nwindivert_monitor_mode = true\nwindivert_fail_closed = false\nterminate_on_block = true\n"
       "capture_all_ip = true\ncapture_loopback = true\nnfqueue_num = 65535\nnftables_table = \"t\"\n"
       "nftables_chains = [\"output\"]\nlinux_conntrack_poll_ms = 2\n",
       "interception = [\"\", -32768, 'C:\\x.dll', 1, true, false, true, true, true, 65535, \"t\", [\"output\"], 2]\n",
       [](const Config& c) {
         return c.interception == InterceptionConfig{"",   -32768, "C:\\x.dll", 1,   true,       false, true,
                                                     true, true,   65535,       "t", {"output"}, 2};
       }},
      {"monitor",
       "[monitor]\nchannel_capacity = 1\nui_sample_rate = 1\ndb_batch_size = 2\ndb_flush_interval_ms = 3\n"
       "ring_buffer_size = 4\nstats_interval_ms = 5\nalert_webhooks = [\"w\"]\n",
       "monitor = [1, 1, 2, 3, 4, 5, [\"w\"]]\n",
       [](const Config& c) { return c.monitor == MonitorConfig{1, 1.0, 2, 3, 4, 5, {"w"}}; }},
      {"siem",
       "[siem]\nenabled = true\nformat = \"cef_syslog\"\nendpoint = \"e\"\ntoken = \"t\"\nindex = \"\"\n"
       "min_verdict = \"all\"\nbatch_size = 9223372036854775807\nflush_interval_ms = 1\ntls_verify = false\n"
       "retry_max = 4294967295\nretry_backoff_ms = 2\n",
       "siem = [true, \"cef_syslog\", \"e\", \"t\", \"\", \"all\", 9223372036854775807, 1, false, 4294967295, 2]\n",
       [](const Config& c) {
         return c.siem == SiemSection{true, SiemFormat::CefSyslog, "e", "t", "", MinVerdict::All,
                                      9223372036854775807u, 1, false, 4294967295u, 2};
       }},
      {"fleet",
       "[fleet]\nmanager_url = \"m\"\nregistration_token = \"r\"\nagent_id = \"\"\nheartbeat_secs = 1\n"
       "audit_batch_size = 2\naudit_flush_secs = 3\npolicy_replaces_local = false\n",
       "fleet = [\"m\", \"r\", \"\", 1, 2, 3, false]\n",
       [](const Config& c) { return c.fleet == FleetConfig{"m", "r", "", 1, 2, 3, false}; }},
      {"automate", "[automate]\nslack_webhook_url = \"s\"\n", "automate = [\"s\"]\n",
       [](const Config& c) { return c.automate == AutomateConfig{"s"}; }},
      {"key_rotation",
       "[key_rotation]\nenabled = false\ndsa_lifetime_secs = 1\ncert_lifetime_secs = 2\ncheck_interval_secs = 3\n"
       "warn_before_expiry_secs = 4\n",
       "key_rotation = [false, 1, 2, 3, 4]\n",
       [](const Config& c) { return c.key_rotation == KeyRotationConfig{false, 1, 2, 3, 4}; }},
      {"threat_intel",
       "[threat_intel]\nenabled = false\nrefresh_interval_secs = 0\nconfidence_threshold = 255\n"
       "[[threat_intel.custom_feeds]]\nname = \"n\"\nurl = \"u\"\nformat = \"plain_ip\"\nauth_token = \"\"\n"
       "default_confidence = 0\n",
       "threat_intel = [false, 0, 255, [[\"n\", \"u\", \"plain_ip\", \"\", 0]]]\n", [](const Config& c) {
         return !c.threat_intel.enabled && c.threat_intel.refresh_interval_secs == 0 &&
                c.threat_intel.confidence_threshold == 255 && c.threat_intel.custom_feeds.size() == 1 &&
                c.threat_intel.custom_feeds[0].name == "n" && c.threat_intel.custom_feeds[0].url == "u" &&
                c.threat_intel.custom_feeds[0].format == "plain_ip" &&
                c.threat_intel.custom_feeds[0].auth_token == std::string() &&
                c.threat_intel.custom_feeds[0].default_confidence == 0 &&
                !c.threat_intel.custom_feeds[0].tls_skip_verify;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config table = read_ok(c.table);
    const Config positional = read_ok(c.positional);
    EXPECT_TRUE(c.check(table));
    EXPECT_TRUE(c.check(positional));
    EXPECT_EQ(table, positional);
  }
}

TEST(ConfigSections, ShortPositionalFormsKeepTheRemainingDefaults) {
  const Config c = read_ok("engine = [8, 600]\npump = [false]\ndns = [\"custom\"]\ntransport = [true, 8000]\n");
  EXPECT_EQ(c.engine, (EngineConfig{8, 600, 30, 60, 86400}));
  EXPECT_EQ(c.pump, (PumpSettings{false, false, 4096}));
  DnsConfig dns;
  dns.profile = DnsProfile::Custom;
  EXPECT_EQ(c.dns, dns);
  EXPECT_EQ(c.transport, (TransportLayerConfig{true, 8000, 1024, 30, 3600, true}));
  const Config f = read_ok("fleet = [\"m\"]\n");
  EXPECT_EQ(f.fleet, (FleetConfig{"m", std::nullopt, std::nullopt, 60, 50, 30, true}));
}

TEST(ConfigSections, AbsentKeysInAPresentSectionTakeTheirOwnDefaults) {
  const Config c = read_ok(
      "[pump]\nchannel_capacity = 1024\n[dns]\nproxy_port = 5353\n[vpn]\ncooperative_dns_when_vpn_active = true\n"
      "[transport]\nenabled = true\n[explain]\napi_key = \"k\"\n[fleet]\nagent_id = \"\"\n"
      "[key_rotation]\nenabled = false\n[threat_intel]\nrefresh_interval_secs = 3600\n"
      "[interception]\ncapture_all_ip = true\n");
  EXPECT_EQ(c.pump, (PumpSettings{true, false, 1024}));
  DnsConfig dns;
  dns.proxy_port = 5353;
  EXPECT_EQ(c.dns, dns);
  VpnConfig vpn;
  vpn.cooperative_dns_when_vpn_active = true;
  EXPECT_EQ(c.vpn, vpn);
  EXPECT_EQ(c.transport, (TransportLayerConfig{true, 7771, 1024, 30, 3600, true}));
  EXPECT_EQ(c.explain, (ExplainConfig{"k", ""}));
  EXPECT_EQ(c.fleet, (FleetConfig{std::nullopt, std::nullopt, std::string(), 60, 50, 30, true}));
  EXPECT_EQ(c.key_rotation, (KeyRotationConfig{false, 31536000, 63072000, 3600, 604800}));
  EXPECT_EQ(c.threat_intel, (ThreatIntelConfig{true, 3600, 75, {}}));
  EXPECT_EQ(c.interception.windivert_filter, "(tcp or udp or icmp or icmpv6) and !loopback");
  EXPECT_TRUE(c.interception.capture_all_ip);
}

TEST(ConfigSections, AllNotationsOfASectionReadAlike) {
  const Config header = read_ok("[engine]\nshard_count = 4\n");
  EXPECT_EQ(read_ok("engine = { shard_count = 4 }\n"), header);
  EXPECT_EQ(read_ok("engine.shard_count = 4\n"), header);
  EXPECT_EQ(header.engine.shard_count, 4u);
}

TEST(ConfigSections, UnknownKeysAreIgnoredWhateverTheirValue) {
  const Config c = read_ok(
      "rules_path = \"/etc/evil.toml\"\nfuture = { a = [1, \"x\"] }\n[engine]\nmystery = 1.5\nshard_count = 2\n"
      "[dns]\nProfile = 5\n[siem]\nextra = {}\n[threat_intel]\n[[threat_intel.custom_feeds]]\nname = \"n\"\n"
      "url = \"u\"\nformat = \"f\"\ndefault_confidence = 1\nttl_secs = \"x\"\n[unknown.section]\nz = 1\n");
  Config expected = default_engine_config(std::nullopt);
  expected.engine.shard_count = 2;
  expected.threat_intel.custom_feeds = {CustomFeedConfig{"n", "u", "f", std::nullopt, 1, false}};
  EXPECT_EQ(c, expected);
}

TEST(ConfigSections, VersionIsStoredAsRead) {
  EXPECT_EQ(read_ok("version = 7\n").version, 7u);
  EXPECT_EQ(read_ok("version = 4294967295\n").version, 4294967295u);
}

TEST(ConfigSections, DateTimeInPlaceOfASectionReadsAsItsDefaults) {
  const Config defaults = default_engine_config(std::nullopt);
  EXPECT_EQ(read_ok("engine = 1979-05-27T07:32:00Z\ndns = 1979-05-27\nsiem = 07:32:00\nvpn = 1979-05-27T07:32:00\n"),
            defaults);
  // A custom feed has required keys, so the same form fails on the first of them.
  EXPECT_EQ(message_of("threat_intel = { custom_feeds = [1979-05-27] }\n"), "missing field `name`");
}

TEST(ConfigSections, EnumerationForms) {
  EXPECT_EQ(read_ok("dns = { profile = { security = {} } }\n").dns.profile, DnsProfile::Security);
  EXPECT_EQ(read_ok("[dns.profile.enterprise]\n").dns.profile, DnsProfile::Enterprise);
  EXPECT_EQ(read_ok("[dns]\nprofile = \"privacy\"\n").dns.profile, DnsProfile::Privacy);
  EXPECT_EQ(read_ok("[siem]\nformat = { cef_syslog = {} }\n").siem.format, SiemFormat::CefSyslog);
  EXPECT_EQ(read_ok("[siem]\nformat = { json_webhook = [] }\nmin_verdict = \"all\"\n").siem,
            (SiemSection{false, SiemFormat::JsonWebhook, "", "", "quarnel", MinVerdict::All, 50, 2000, true, 3, 1000}));
  EXPECT_EQ(read_ok("[siem]\nformat = \"elastic_ecs\"\n").siem.format, SiemFormat::ElasticEcs);
}

TEST(ConfigSections, CustomFeeds) {
  const Config c = read_ok(
      "[[threat_intel.custom_feeds]]\nname = \"a\"\nurl = \"u1\"\nformat = \"MISP_JSON\"\ndefault_confidence = 5\n"
      "[[threat_intel.custom_feeds]]\nname = \"a\"\nurl = \"u2\"\nformat = \"misp_json\"\nauth_token = \"t\"\n"
      "default_confidence = 6\ntls_skip_verify = true\n");
  ASSERT_EQ(c.threat_intel.custom_feeds.size(), 2u);
  EXPECT_EQ(c.threat_intel.custom_feeds[0], (CustomFeedConfig{"a", "u1", "MISP_JSON", std::nullopt, 5, false}));
  EXPECT_EQ(c.threat_intel.custom_feeds[1], (CustomFeedConfig{"a", "u2", "misp_json", "t", 6, true}));
  // Inline tables and positional elements, with the extra sixth-plus values ignored.
  const Config d = read_ok(
      "threat_intel.custom_feeds = [ { name = \"x\", url = \"y\", format = \"plain_ip\", default_confidence = 1 },"
      " [\"p\", \"q\", \"plain_domain\", \"tok\", 2], [\"r\", \"s\", \"feodo_csv\", \"\", 3, true, \"extra\"] ]\n");
  ASSERT_EQ(d.threat_intel.custom_feeds.size(), 3u);
  EXPECT_EQ(d.threat_intel.custom_feeds[0], (CustomFeedConfig{"x", "y", "plain_ip", std::nullopt, 1, false}));
  EXPECT_EQ(d.threat_intel.custom_feeds[1], (CustomFeedConfig{"p", "q", "plain_domain", "tok", 2, false}));
  EXPECT_EQ(d.threat_intel.custom_feeds[2], (CustomFeedConfig{"r", "s", "feodo_csv", "", 3, true}));
}

struct MessageCase {
  const char* doc;
  const char* message;
};

TEST(ConfigMessages, ValuesThatDoNotFitRefuseTheDocument) {
  const MessageCase cases[] = {
      // whole sections
      {"dns = 5", "invalid type: integer `5`, expected struct DnsConfig"},
      {"engine = 5", "invalid type: integer `5`, expected struct EngineConfig"},
      {"vpn = \"x\"", "invalid type: string \"x\", expected struct VpnConfig"},
      {"pump = 1.5", "invalid type: floating point `1.5`, expected struct PumpSettings"},
      {"interception = true", "invalid type: boolean `true`, expected struct InterceptionConfig"},
      {"monitor = 0", "invalid type: integer `0`, expected struct MonitorConfig"},
      {"mcp = 5", "invalid type: integer `5`, expected struct McpConfig"},
      {"explain = 5", "invalid type: integer `5`, expected struct ExplainConfig"},
      {"observability = 5", "invalid type: integer `5`, expected struct ObservabilityConfig"},
      {"siem = true", "invalid type: boolean `true`, expected struct SiemConfig"},
      {"fleet = 5", "invalid type: integer `5`, expected struct FleetConfig"},
      {"automate = 5", "invalid type: integer `5`, expected struct AutomateConfig"},
      {"transport = 5", "invalid type: integer `5`, expected struct TransportLayerConfig"},
      {"key_rotation = 5", "invalid type: integer `5`, expected struct KeyRotationConfig"},
      {"threat_intel = 5", "invalid type: integer `5`, expected struct ThreatIntelConfig"},
      // version
      {"version = -1", "invalid value: integer `-1`, expected u32"},
      {"version = \"1\"", "invalid type: string \"1\", expected u32"},
      {"version = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      // ranges
      {"[interception]\nwindivert_priority = 40000", "invalid value: integer `40000`, expected i16"},
      {"[interception]\nwindivert_priority = -32769", "invalid value: integer `-32769`, expected i16"},
      {"[interception]\nnfqueue_num = -1", "invalid value: integer `-1`, expected u16"},
      {"[interception]\nnfqueue_num = 65536", "invalid value: integer `65536`, expected u16"},
      {"[engine]\nshard_count = -1", "invalid value: integer `-1`, expected usize"},
      {"[engine]\nflow_timeout_secs = -1", "invalid value: integer `-1`, expected u64"},
      {"[siem]\nretry_max = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"[siem]\nbatch_size = -1", "invalid value: integer `-1`, expected usize"},
      {"[fleet]\naudit_batch_size = -2", "invalid value: integer `-2`, expected usize"},
      {"[fleet]\nheartbeat_secs = -5", "invalid value: integer `-5`, expected u64"},
      {"[dns]\nproxy_port = 70000", "invalid value: integer `70000`, expected u16"},
      {"[observability]\nmetrics_port = 65536", "invalid value: integer `65536`, expected u16"},
      {"[transport]\nmax_connections = -1", "invalid value: integer `-1`, expected u32"},
      {"[threat_intel]\nconfidence_threshold = 256", "invalid value: integer `256`, expected u8"},
      {"[[threat_intel.custom_feeds]]\nname = \"n\"\nurl = \"u\"\nformat = \"f\"\ndefault_confidence = -1",
       "invalid value: integer `-1`, expected u8"},
      // kinds
      {"[engine]\nflow_timeout_secs = 1.0", "invalid type: floating point `1.0`, expected u64"},
      {"[engine]\nshard_count = 2.0", "invalid type: floating point `2.0`, expected usize"},
      {"[pump]\nlog_blocked = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"[pump]\nlog_accepted = 1", "invalid type: integer `1`, expected a boolean"},
      {"[interception]\nnftables_chains = [\"input\", 3]", "invalid type: integer `3`, expected a string"},
      {"[interception]\nnftables_chains = \"input\"", "invalid type: string \"input\", expected a sequence"},
      {"[interception]\nwindivert_dll = 5", "invalid type: integer `5`, expected a string"},
      {"[monitor]\nui_sample_rate = \"1\"", "invalid type: string \"1\", expected f64"},
      {"[monitor]\nalert_webhooks = {}", "invalid type: map, expected a sequence"},
      // A credential's value is starred in the message too.
      {"[mcp]\ntoken = 5", "invalid type: integer `*`, expected a string"},
      {"[fleet]\nmanager_url = true", "invalid type: boolean `true`, expected a string"},
      {"[explain]\nmodel = [\"m\"]", "invalid type: sequence, expected a string"},
      {"[siem]\nretry_max = \"3\"", "invalid type: string \"3\", expected u32"},
      {"[vpn]\nprotected_process_globs = [\"a\", [\"b\"]]", "invalid type: sequence, expected a string"},
      {"[observability]\nlog_format = 1979-05-27", "invalid type: map, expected a string"},
      // enumerations
      {"[dns]\nprofile = \"Privacy\"",
       "unknown variant `Privacy`, expected one of `performance`, `privacy`, `security`, `enterprise`, `custom`"},
      {"dns = { profile = { security = true } }", "expected table, found boolean"},
      {"[dns]\nprofile = 3", "wanted string or table"},
      {"[siem]\nmin_verdict = \"Block\"", "unknown variant `Block`, expected `block` or `all`"},
      {"[siem]\nformat = \"syslog\"",
       "unknown variant `syslog`, expected one of `splunk_hec`, `elastic_ecs`, `cef_syslog`, `json_webhook`"},
      {"[siem]\nformat = {}", "wanted exactly 1 element, found 0 elements"},
      {"[siem]\nformat = { a = {}, b = {} }", "wanted exactly 1 element, more than 1 element"},
      {"[siem]\nformat = 1", "wanted string or table"},
      // custom feeds
      {"[[threat_intel.custom_feeds]]\nname = \"n\"\nurl = \"u\"\nformat = \"f\"",
       "missing field `default_confidence`"},
      {"[[threat_intel.custom_feeds]]\nname = \"n\"\ndefault_confidence = 1", "missing field `url`"},
      {"[[threat_intel.custom_feeds]]\n", "missing field `name`"},
      {"threat_intel.custom_feeds = [[\"n\", \"u\", \"f\", \"t\"]]",
       "invalid length 4, expected struct CustomFeedConfig with 6 elements"},
      {"threat_intel.custom_feeds = [[\"n\", \"u\", \"f\"]]",
       "invalid length 3, expected struct CustomFeedConfig with 6 elements"},
      {"threat_intel.custom_feeds = [[]]", "invalid length 0, expected struct CustomFeedConfig with 6 elements"},
      {"[threat_intel.custom_feeds]\nname = \"n\"", "invalid type: map, expected a sequence"},
      {"threat_intel.custom_feeds = [5]", "invalid type: integer `5`, expected struct CustomFeedConfig"},
      // The fourth element is the feed's auth_token: starred in positional form as well.
      {"threat_intel.custom_feeds = [[\"n\", \"u\", \"f\", 5, 1]]", "invalid type: integer `*`, expected a string"},
      // duplicate keys are the parser's
      {"[dns]\n[dns]", "duplicate key `dns` in document root"},
      {"[engine]\nshard_count = 1\nshard_count = 2", "duplicate key `shard_count` in table `engine`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(message_of(c.doc), c.message);
  }
}

TEST(ConfigMessages, OneBadValueDiscardsTheWholeDocument) {
  EXPECT_FALSE(read_engine_config_toml("[engine]\nshard_count = 9\n[siem]\nretry_max = -1\n", std::nullopt));
  EXPECT_FALSE(read_engine_config_toml("[siem]\nformat = \"splunk\"\n[dns]\nproxy_port = 1\n", std::nullopt));
}

TEST(ConfigMessages, ReportQuotesTheLineWithCaretsUnderTheValue) {
  auto r = read_engine_config_toml("dns = 5\n", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "TOML parse error at line 1, column 7\n"
            "  |\n"
            "1 | dns = 5\n"
            "  |       ^\n"
            "invalid type: integer `5`, expected struct DnsConfig\n");
}

TEST(ConfigMessages, RangeExtremesAreAccepted) {
  const Config c = read_ok(
      "[interception]\nwindivert_priority = -1000\nnfqueue_num = 0\n[observability]\nmetrics_port = 65535\n"
      "[siem]\nretry_max = 4294967295\n[threat_intel]\nconfidence_threshold = 0\n"
      "[engine]\nflow_timeout_secs = 9223372036854775807\n");
  EXPECT_EQ(c.interception.windivert_priority, -1000);
  EXPECT_EQ(c.observability.metrics_port, 65535);
  EXPECT_EQ(c.siem.retry_max, 4294967295u);
  EXPECT_EQ(c.threat_intel.confidence_threshold, 0);
  EXPECT_EQ(c.engine.flow_timeout_secs, 9223372036854775807u);
}

}  // namespace
}  // namespace quarnel::config
