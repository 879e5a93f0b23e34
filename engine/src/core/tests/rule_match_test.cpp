#include "core/rule_match.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/address.h"

namespace quarnel::core::rule_match_test {
namespace {

// 2023-11-14 (a Tuesday) 22:13:20 UTC.
constexpr std::int64_t kNow = 1'700'000'000;

IpAddress ip(std::string_view t) { return config::parse_ip_address(t).value(); }

PacketContext base_ctx() {
  PacketContext c;
  c.src = {ip("10.0.0.5"), 50000};
  c.dst = {ip("93.184.216.34"), 443};
  c.protocol = Protocol::Tcp;
  c.direction = Direction::Outbound;
  c.l3_protocol = L3Protocol::Tcp;
  c.ip_version = 4;
  c.src_is_bogon = true;
  return c;
}

UserRule active_rule() {
  UserRule r;
  r.id = "r1";
  r.name = "test";
  r.active = true;
  return r;
}

struct Case {
  const char* name;
  std::function<void(UserRule&)> rule;
  std::function<void(PacketContext&)> ctx;
  bool match;
};

void none(PacketContext&) {}

TEST(RuleMatch, ConditionsPerTable) {
  const std::vector<Case> cases = {
      {"empty active rule", [](UserRule&) {}, none, true},
      {"inactive", [](UserRule& r) { r.active = false; }, none, false},
      {"country codes never match", [](UserRule& r) { r.country_codes = std::vector<std::string>{"DE"}; }, none, false},
      {"empty country list is ignored", [](UserRule& r) { r.country_codes = std::vector<std::string>{}; }, none, true},
      {"protocol equal", [](UserRule& r) { r.protocol = Protocol::Tcp; }, none, true},
      {"protocol differs", [](UserRule& r) { r.protocol = Protocol::Udp; }, none, false},
      {"dst_ip in", [](UserRule& r) { r.dst_ip = parse_cidr("93.184.216.0/24").value(); }, none, true},
      {"src_ip out", [](UserRule& r) { r.src_ip = parse_cidr("192.168.0.0/16").value(); }, none, false},
      {"dst_port range", [](UserRule& r) { r.dst_port = config::PortRange{400, 443}; }, none, true},
      {"src_port out of range", [](UserRule& r) { r.src_port = config::PortRange{1, 1024}; }, none, false},
      {"icmp port 0", [](UserRule& r) { r.dst_port = config::PortRange{0, 0}; },
       [](PacketContext& c) { c.protocol = Protocol::Icmp; c.dst.port = 0; }, true},
      {"domain global is any", [](UserRule& r) { r.domain = "global"; }, none, true},
      {"domain Global is a name", [](UserRule& r) { r.domain = "Global"; }, none, false},
      {"domain via process path", [](UserRule& r) { r.domain = "firefox"; },
       [](PacketContext& c) { c.process_path = "C:\\Apps\\Firefox\\firefox.exe"; }, true},
      {"domain via subdomain", [](UserRule& r) { r.domain = "example.com"; },
       [](PacketContext& c) { c.domain = "cdn.Example.com"; }, true},
      {"domain neither", [](UserRule& r) { r.domain = "example.com"; },
       [](PacketContext& c) { c.domain = "example.org"; c.process_path = "/usr/bin/curl"; }, false},
      {"process glob", [](UserRule& r) { r.process_path = "*\\chrome.exe"; },
       [](PacketContext& c) { c.process_path = "C:\\X\\CHROME.EXE"; }, true},
      {"process glob without path", [](UserRule& r) { r.process_path = "*"; }, none, false},
      {"user name glob", [](UserRule& r) { r.user_name_pattern = "CORP\\*"; },
       [](PacketContext& c) { c.user_name = "corp\\alice"; }, true},
      {"quic rule matches http3", [](UserRule& r) { r.l7_protocol = L7Protocol::Quic; },
       [](PacketContext& c) { c.meta.l7_protocol = L7Protocol::Http3; }, true},
      {"http3 rule does not match quic", [](UserRule& r) { r.l7_protocol = L7Protocol::Http3; },
       [](PacketContext& c) { c.meta.l7_protocol = L7Protocol::Quic; }, false},
      {"l7 rule never matches unclassified", [](UserRule& r) { r.l7_protocol = L7Protocol::Unknown; }, none, false},
      {"l7 Unknown matches Unknown", [](UserRule& r) { r.l7_protocol = L7Protocol::Unknown; },
       [](PacketContext& c) { c.meta.l7_protocol = L7Protocol::Unknown; }, true},
      {"syn without ack, other flags free", [](UserRule& r) { r.tcp_flags = 0x02; r.tcp_flags_mask = 0x12; },
       [](PacketContext& c) { c.meta.tcp_flags = 0x02 | 0x08 | 0x01; }, true},
      {"syn-ack refused by mask", [](UserRule& r) { r.tcp_flags = 0x02; r.tcp_flags_mask = 0x12; },
       [](PacketContext& c) { c.meta.tcp_flags = 0x12; }, false},
      {"flags without mask need exact byte", [](UserRule& r) { r.tcp_flags = 0x02; },
       [](PacketContext& c) { c.meta.tcp_flags = 0x03; }, false},
      {"flags exact", [](UserRule& r) { r.tcp_flags = 0x02; }, [](PacketContext& c) { c.meta.tcp_flags = 0x02; }, true},
      {"flags absent in context", [](UserRule& r) { r.tcp_flags = 0x02; }, none, false},
      {"mask alone has no effect", [](UserRule& r) { r.tcp_flags_mask = 0x12; }, none, true},
      {"icmp type", [](UserRule& r) { r.icmp_type = 8; }, [](PacketContext& c) { c.meta.icmp_type = 8; }, true},
      {"icmp type absent", [](UserRule& r) { r.icmp_type = 8; }, none, false},
      {"icmp code reads the context's own field", [](UserRule& r) { r.icmp_code = 3; },
       [](PacketContext& c) { c.meta.icmp_code = 3; }, false},
      {"icmp code top level", [](UserRule& r) { r.icmp_code = 3; }, [](PacketContext& c) { c.icmp_code = 3; }, true},
      {"dscp", [](UserRule& r) { r.ip_dscp = 46; }, [](PacketContext& c) { c.meta.ip_dscp = 46; }, true},
      {"ttl 64 not below 64", [](UserRule& r) { r.ttl_below = 64; }, [](PacketContext& c) { c.meta.ip_ttl = 64; }, false},
      {"ttl 63 below 64", [](UserRule& r) { r.ttl_below = 64; }, [](PacketContext& c) { c.meta.ip_ttl = 63; }, true},
      {"direction", [](UserRule& r) { r.direction = Direction::Inbound; }, none, false},
      {"bogon true", [](UserRule& r) { r.bogon = true; }, none, true},
      {"bogon false fails when one side is bogon", [](UserRule& r) { r.bogon = false; }, none, false},
      {"bogon false", [](UserRule& r) { r.bogon = false; }, [](PacketContext& c) { c.src_is_bogon = false; }, true},
      {"sni glob", [](UserRule& r) { r.tls_sni = "*.example.com"; },
       [](PacketContext& c) { c.meta.set_tls_sni("WWW.example.com"); }, true},
      {"sni absent", [](UserRule& r) { r.tls_sni = "*"; }, none, false},
      {"ja4", [](UserRule& r) { r.ja4_pattern = "t13d*"; }, [](PacketContext& c) { c.meta.set_ja4("t13d1516h2_x"); }, true},
      {"http method case", [](UserRule& r) { r.http_method = "post"; },
       [](PacketContext& c) { c.meta.set_http_method("POST"); }, true},
      {"http method absent", [](UserRule& r) { r.http_method = "GET"; }, none, false},
      {"http path", [](UserRule& r) { r.http_path = "/admin*"; }, [](PacketContext& c) { c.meta.set_http_path("/Admin/x"); }, true},
      {"tls version below", [](UserRule& r) { r.tls_version_below = 0x0303; },
       [](PacketContext& c) { c.meta.tls_version = 0x0301; }, true},
      {"tls version not below", [](UserRule& r) { r.tls_version_below = 0x0303; },
       [](PacketContext& c) { c.meta.tls_version = 0x0303; }, false},
      {"alpn list", [](UserRule& r) { r.alpn_contains = "H2"; }, [](PacketContext& c) { c.meta.set_tls_alpn("h2,http/1.1"); }, true},
      {"alpn untrimmed piece", [](UserRule& r) { r.alpn_contains = "http/1.1"; },
       [](PacketContext& c) { c.meta.set_tls_alpn("h2, http/1.1"); }, false},
      {"dns qname and qtype", [](UserRule& r) { r.dns_qname = "*.evil"; r.dns_qtype = 16; },
       [](PacketContext& c) { c.meta.set_dns_qname("x.evil"); c.meta.dns_qtype = 16; }, true},
      {"dns qtype absent", [](UserRule& r) { r.dns_qtype = 16; }, none, false},
      {"ssh banner", [](UserRule& r) { r.ssh_banner_pattern = "SSH-2.0-OpenSSH*"; },
       [](PacketContext& c) { c.meta.set_ssh_banner("SSH-2.0-OpenSSH_9.0"); }, true},
      {"sip either from", [](UserRule& r) { r.sip_uri_pattern = "sip:bob@*"; },
       [](PacketContext& c) { c.meta.set_sip_from("sip:alice@x"); c.meta.set_sip_to("sip:bob@y"); }, true},
      {"sip neither", [](UserRule& r) { r.sip_uri_pattern = "sip:carol@*"; },
       [](PacketContext& c) { c.meta.set_sip_from("sip:alice@x"); }, false},
      {"kerberos principal", [](UserRule& r) { r.kerberos_pattern = "admin*"; },
       [](PacketContext& c) { c.meta.set_kerberos_principal("Administrator"); }, true},
      {"dns answers any part", [](UserRule& r) { r.dns_answer_pattern = "10.*"; },
       [](PacketContext& c) { c.meta.set_dns_answers("1.2.3.4, 10.0.0.1"); }, true},
      {"cert subject any part", [](UserRule& r) { r.tls_cert_pattern = "CN=evil*"; },
       [](PacketContext& c) { c.meta.set_tls_cert_subject("O=x, CN=evil.example"); }, true},
      {"rdp cookie last in the table", [](UserRule& r) { r.rdp_cookie_pattern = "mstshash=admin"; },
       [](PacketContext& c) { c.meta.set_rdp_cookie("mstshash=user"); }, false},
      {"modbus fn", [](UserRule& r) { r.modbus_fn_pattern = "write*"; },
       [](PacketContext& c) { c.meta.set_modbus_fn("WriteMultipleRegisters"); }, true},
      {"require fragmented vs unknown", [](UserRule& r) { r.require_fragmented = false; }, none, false},
      {"require fragmented false", [](UserRule& r) { r.require_fragmented = false; },
       [](PacketContext& c) { c.meta.ip_fragmented = false; }, true},
      {"port mismatch", [](UserRule& r) { r.require_port_protocol_mismatch = true; },
       [](PacketContext& c) { c.meta.port_l7_mismatch = true; }, true},
      {"tcp options fingerprint", [](UserRule& r) { r.tcp_opts_fp = "M*"; },
       [](PacketContext& c) { c.meta.set_tcp_opts_fp("M1460,S,T,N,W7"); }, true},
      {"ja3 and ja4h", [](UserRule& r) { r.ja3_pattern = "abc*"; r.ja4h_pattern = "ge11*"; },
       [](PacketContext& c) { c.meta.set_ja3("abcdef"); c.meta.set_ja4h("ge11nn"); }, true},
      {"l3 protocol", [](UserRule& r) { r.l3_protocol = L3Protocol::Udp; }, none, false},
      {"from internet unknown", [](UserRule& r) { r.require_from_internet = true; }, none, false},
      {"signed false", [](UserRule& r) { r.require_signed = false; }, [](PacketContext& c) { c.meta.code_signed = false; }, true},
      {"lineage", [](UserRule& r) { r.require_suspicious_lineage = true; },
       [](PacketContext& c) { c.meta.suspicious_lineage = true; }, true},
      {"unusual location", [](UserRule& r) { r.require_unusual_location = true; },
       [](PacketContext& c) { c.meta.unusual_location = false; }, false},
      {"ip version", [](UserRule& r) { r.ip_version = 6; }, none, false},
      {"schedule active (22:13 in 21:00-23:00)", [](UserRule& r) { r.schedule = config::RuleSchedule{{}, 1260, 1380}; }, none, true},
      {"schedule wrong day (Tuesday not listed)", [](UserRule& r) { r.schedule = config::RuleSchedule{{0, 6}, 1260, 1380}; }, none, false},
      {"schedule right day", [](UserRule& r) { r.schedule = config::RuleSchedule{{2}, 1260, 1380}; }, none, true},
      {"payload regex", [](UserRule& r) { r.payload_pattern = "pass(word)?="; },
       [](PacketContext& c) { std::string p = "user=a&password=b"; c.payload = std::vector<std::uint8_t>(p.begin(), p.end()); }, true},
      {"payload absent", [](UserRule& r) { r.payload_pattern = "."; }, none, false},
      {"payload with a NUL byte", [](UserRule& r) { r.payload_pattern = "\\x00B"; },
       [](PacketContext& c) { c.payload = std::vector<std::uint8_t>{0x41, 0x00, 0x42}; }, true},
      {"payload invalid pattern", [](UserRule& r) { r.payload_pattern = "(unclosed"; },
       [](PacketContext& c) { c.payload = std::vector<std::uint8_t>{'(', 'u'}; }, false},
  };
  PayloadPatternCache patterns;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserRule r = active_rule();
    c.rule(r);
    PacketContext ctx = base_ctx();
    c.ctx(ctx);
    EXPECT_EQ(rule_matches(r, ctx, kNow, patterns), c.match);
  }
}

TEST(RuleMatch, ScheduleAcrossMidnight) {
  const config::RuleSchedule s{{}, 1320, 360};
  const std::int64_t day = 19'000 * 86'400;  // a midnight
  EXPECT_TRUE(time_window_active_at(s, day + 23 * 3600));
  EXPECT_TRUE(time_window_active_at(s, day + 5 * 3600 + 59 * 60));
  EXPECT_FALSE(time_window_active_at(s, day + 6 * 3600));
  EXPECT_FALSE(time_window_active_at(s, day + 12 * 3600));
  EXPECT_FALSE(time_window_active_at(config::RuleSchedule{{}, 600, 600}, day + 600 * 60));  // empty window
  // Weekday: 1970-01-01 was a Thursday (4); a clock before 1970 counts as that instant.
  EXPECT_TRUE(time_window_active_at(config::RuleSchedule{{4}, 0, 1440}, 0));
  EXPECT_TRUE(time_window_active_at(config::RuleSchedule{{4}, 0, 1440}, -5));
  EXPECT_FALSE(time_window_active_at(config::RuleSchedule{{5}, 0, 1440}, 0));
}

TEST(RuleMatch, InvalidPatternCompiledOnceUntilCleared) {
  PayloadPatternCache cache;
  EXPECT_FALSE(cache.matches("([a-z]", "abc"));
  EXPECT_FALSE(cache.matches("([a-z]", "abc"));
  EXPECT_EQ(cache.compilations(), 1u);
  EXPECT_TRUE(cache.matches("b+", "abbbc"));
  EXPECT_TRUE(cache.matches("b+", "xb"));
  EXPECT_EQ(cache.compilations(), 2u);
  cache.clear();
  EXPECT_FALSE(cache.matches("([a-z]", "abc"));
  EXPECT_EQ(cache.compilations(), 3u);
}

TEST(RuleMatch, PatternCacheEmptiedWholeWhenFull) {
  PayloadPatternCache cache;
  for (int i = 0; i < 512; ++i) cache.matches("p" + std::to_string(i), "x");
  EXPECT_EQ(cache.size(), 512u);
  cache.matches("one-more", "x");
  EXPECT_EQ(cache.size(), 1u);
  cache.matches("p0", "x");  // was dropped with the rest: compiled again
  EXPECT_EQ(cache.compilations(), 514u);
}

}  // namespace
}  // namespace quarnel::core::rule_match_test
