#include "detection/behavior_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "wire/flow_protocol_texts.h"

namespace quarnel::detection {
namespace {

using wire::WirePacketEvent;

WirePacketEvent event(std::string protocol, std::uint16_t dst_port, bool dst_is_bogon = false) {
  WirePacketEvent e;
  e.kind = "created";
  e.src = "192.168.1.10:50000";
  e.dst = "203.0.113.5:" + std::to_string(dst_port);
  e.protocol = std::move(protocol);
  e.verdict = "Accept";
  e.dst_port = dst_port;
  e.dst_is_bogon = dst_is_bogon;
  e.direction = "Outbound";
  return e;
}

TEST(BehaviorRules, CatalogueRowsInOrder) {
  struct Row {
    std::string_view id, title, tactic, technique, severity;
    std::uint64_t window;
    std::string_view kind;
    std::uint32_t threshold;
    std::uint64_t jitter;
  };
  const Row expected[] = {
      {"ssh-brute-force", "SSH Brute Force", "TA0006 Credential Access", "T1110.001 Password Guessing", "High", 30,
       "event_count", 10, 0},
      {"rdp-spray", "RDP Password Spray", "TA0006 Credential Access", "T1110.003 Password Spraying", "High", 60,
       "event_count", 5, 0},
      {"port-scan-horizontal", "Port Scan — Horizontal", "TA0007 Discovery", "T1046 Network Service Discovery",
       "Medium", 10, "distinct_dst_ports", 20, 0},
      {"port-scan-vertical", "Port Scan — Vertical", "TA0007 Discovery", "T1046 Network Service Discovery", "Medium",
       10, "distinct_dst_hosts", 15, 0},
      {"dns-tunneling", "DNS Tunneling", "TA0011 Command and Control", "T1071.004 Application Layer Protocol: DNS",
       "High", 60, "event_count", 100, 0},
      {"icmp-exfil", "ICMP Exfiltration", "TA0010 Exfiltration",
       "T1048.003 Exfiltration Over Unencrypted Non-C2 Protocol", "Medium", 30, "event_count", 30, 0},
      {"null-xmas-fin-scan", "Null/Xmas/FIN Scan", "TA0043 Reconnaissance", "T1595.002 Vulnerability Scanning",
       "Medium", 10, "event_count", 3, 0},
      {"outbound-smb", "Outbound SMB", "TA0008 Lateral Movement",
       "T1021.002 Remote Services: SMB/Windows Admin Shares", "High", 60, "event_count", 1, 0},
      {"cleartext-credentials", "Cleartext Credentials", "TA0006 Credential Access", "T1040 Network Sniffing", "High",
       300, "event_count", 1, 0},
      {"c2-beacon", "C2 Beacon Detection", "TA0011 Command and Control",
       "T1071.001 Application Layer Protocol: Web Protocols", "Critical", 600, "periodicity", 6, 25},
      {"tls-on-odd-port", "TLS on Unexpected Port (heuristic)", "TA0011 Command and Control",
       "T1571 Non-Standard Port", "Medium", 60, "event_count", 1, 0},
      {"high-entropy-cleartext-port", "High-Entropy Payload on Cleartext Port (heuristic)", "TA0010 Exfiltration",
       "T1048 Exfiltration Over Alternative Protocol", "Medium", 120, "event_count", 2, 0},
      {"cleartext-credential-exposure", "Credential on Unencrypted Transport (heuristic)", "TA0006 Credential Access",
       "T1040 Network Sniffing", "High", 300, "event_count", 1, 0},
      {"scanner-user-agent", "Scanner / Offensive-Tool User-Agent (signature)", "TA0043 Reconnaissance",
       "T1595 Active Scanning", "Medium", 60, "event_count", 1, 0},
      {"sensitive-path-probe", "Sensitive-Path / Recon Probe (signature)", "TA0007 Discovery",
       "T1083 File and Directory Discovery", "Medium", 30, "event_count", 3, 0},
  };
  const auto rules = behavior_rules();
  ASSERT_EQ(rules.size(), std::size(expected));
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const auto& r = rules[i];
    const auto& x = expected[i];
    EXPECT_EQ(r.id, x.id) << i;
    EXPECT_EQ(r.title, x.title) << i;
    EXPECT_EQ(r.mitre_tactic, x.tactic) << i;
    EXPECT_EQ(r.mitre_technique, x.technique) << i;
    EXPECT_EQ(r.severity, x.severity) << i;
    EXPECT_EQ(r.window_secs, x.window) << i;
    EXPECT_EQ(tracker_kind_text(r.tracker_kind), x.kind) << i;
    EXPECT_EQ(r.threshold, x.threshold) << i;
    EXPECT_EQ(r.max_jitter_percent, x.jitter) << i;
    EXPECT_NE(r.predicate, nullptr) << i;
    EXPECT_EQ(find_behavior_rule(r.id), &r);
  }
  EXPECT_EQ(find_behavior_rule("unknown"), nullptr);
  EXPECT_EQ(static_cast<std::uint32_t>(TrackerKind::Periodicity), 3u);
}

// The ids of the rows whose predicate accepts the event.
std::set<std::string_view> relevant(const WirePacketEvent& e) {
  std::set<std::string_view> out;
  for (const auto& r : behavior_rules())
    if (r.predicate(e)) out.insert(r.id);
  return out;
}

TEST(BehaviorPredicates, TransportAndPortRows) {
  EXPECT_EQ(relevant(event("Tcp", 22)),
            (std::set<std::string_view>{"ssh-brute-force", "port-scan-horizontal", "port-scan-vertical"}));
  EXPECT_EQ(relevant(event("Udp", 22)), (std::set<std::string_view>{"port-scan-horizontal"}));  // SSH over UDP
  EXPECT_EQ(relevant(event("Tcp", 3389)),
            (std::set<std::string_view>{"rdp-spray", "port-scan-horizontal", "port-scan-vertical"}));
  EXPECT_EQ(relevant(event("Icmp", 0)), (std::set<std::string_view>{"icmp-exfil"}));
  EXPECT_EQ(relevant(event("Unknown", 0)), (std::set<std::string_view>{}));
  EXPECT_TRUE(is_outbound_smb(event("Tcp", 445)));
  EXPECT_TRUE(is_outbound_smb(event("Udp", 139)));
  EXPECT_FALSE(is_outbound_smb(event("Tcp", 445, /*bogon=*/true)));
  EXPECT_TRUE(is_c2_beacon(event("Tcp", 443)));
  EXPECT_TRUE(is_c2_beacon(event("Tcp", 80)));
  EXPECT_FALSE(is_c2_beacon(event("Udp", 443)));
  EXPECT_FALSE(is_c2_beacon(event("Tcp", 443, true)));
}

TEST(BehaviorPredicates, DnsAndScans) {
  WirePacketEvent mdns = event("Udp", 5353);
  mdns.l7_protocol = "Dns";
  EXPECT_TRUE(is_dns_tunneling(mdns));
  EXPECT_TRUE(is_dns_tunneling(event("Tcp", 53)));
  EXPECT_TRUE(is_dns_tunneling(event("Icmp", 53)));
  EXPECT_FALSE(is_dns_tunneling(event("Udp", 5353)));  // no protocol, not port 53
  for (const char* scan : {"NullScan", "XmasScan", "FinScan", "AckScan", "RstScan"}) {
    WirePacketEvent e = event("Tcp", 80);
    e.l7_protocol = scan;
    EXPECT_TRUE(is_null_xmas_fin_scan(e)) << scan;
  }
  WirePacketEvent other = event("Tcp", 80);
  EXPECT_FALSE(is_null_xmas_fin_scan(other));
  other.l7_protocol = "nullscan";
  EXPECT_FALSE(is_null_xmas_fin_scan(other));  // exact, case-sensitive
}

TEST(BehaviorPredicates, CleartextCredentials) {
  WirePacketEvent post = event("Tcp", 80);
  post.l7_protocol = "Http";
  post.http_method = "POST";
  EXPECT_TRUE(is_cleartext_credentials(post));
  WirePacketEvent with_sni = post;
  with_sni.tls_sni = "login.example";
  EXPECT_FALSE(is_cleartext_credentials(with_sni));
  WirePacketEvent get = post;
  get.http_method = "GET";
  EXPECT_FALSE(is_cleartext_credentials(get));
  WirePacketEvent internal = post;
  internal.dst_is_bogon = true;
  EXPECT_FALSE(is_cleartext_credentials(internal));
  WirePacketEvent unclassified = post;
  unclassified.l7_protocol.reset();
  EXPECT_FALSE(is_cleartext_credentials(unclassified));
}

TEST(BehaviorPredicates, TlsOnOddPorts) {
  for (std::uint16_t port : {80, 443, 465, 587, 636, 989, 990, 992, 993, 995, 5061, 5223, 6697, 8080, 8443, 8883}) {
    WirePacketEvent e = event("Tcp", port);
    e.tls_version = 0x0303;
    EXPECT_FALSE(is_tls_on_odd_port(e)) << port;
  }
  for (std::uint16_t port : {991, 994, 4443, 22}) {
    WirePacketEvent e = event("Tcp", port);
    e.tls_version = 0x0303;
    EXPECT_TRUE(is_tls_on_odd_port(e)) << port;
    e.dst_is_bogon = true;
    EXPECT_FALSE(is_tls_on_odd_port(e)) << port;
  }
  EXPECT_FALSE(is_tls_on_odd_port(event("Tcp", 994)));  // no TLS version
}

TEST(BehaviorPredicates, ContentClassAndCredentialFields) {
  WirePacketEvent e = event("Tcp", 9000);
  e.content_class = "high-entropy-on-cleartext-port";
  EXPECT_TRUE(is_high_entropy_cleartext_port(e));
  e.dst_is_bogon = true;
  EXPECT_FALSE(is_high_entropy_cleartext_port(e));

  using Field = std::optional<std::string> WirePacketEvent::*;
  const Field fields[] = {&WirePacketEvent::db_user,      &WirePacketEvent::ldap_bind_dn, &WirePacketEvent::redis_user,
                          &WirePacketEvent::mssql_user,   &WirePacketEvent::mongodb_user, &WirePacketEvent::radius_user,
                          &WirePacketEvent::stomp_login,  &WirePacketEvent::amqp_login,   &WirePacketEvent::ipmi_user,
                          &WirePacketEvent::snmp_community};
  for (const Field f : fields) {
    WirePacketEvent c = event("Udp", 161);
    c.*f = "value";
    EXPECT_TRUE(is_cleartext_credential_exposure(c));
    WirePacketEvent tls = c;
    tls.tls_version = 0x0304;
    EXPECT_FALSE(is_cleartext_credential_exposure(tls));
    WirePacketEvent sni = c;
    sni.tls_sni = "db.example";
    EXPECT_FALSE(is_cleartext_credential_exposure(sni));
    WirePacketEvent enc = c;
    enc.content_class = "encrypted";
    EXPECT_FALSE(is_cleartext_credential_exposure(enc));
  }
  WirePacketEvent none = event("Tcp", 3306);
  none.http_user_agent = "x";  // not a credential field
  EXPECT_FALSE(is_cleartext_credential_exposure(none));
}

// Each per-protocol text set alone on a cleartext transport: it exposes a
// credential exactly when the list marks it as one.
TEST(BehaviorPredicates, CredentialTextsAreThoseTheListMarks) {
  const auto texts =
      wire::flow_protocol_text_fields<WirePacketEvent>([](std::string_view) { return common::Omit::when_unset; });
  std::size_t i = 0;
  std::size_t credentials = 0;
  common::for_each_field(texts, [&](const auto& field) {
    const bool credential = wire::flow_protocol_text_kinds[i++] == wire::FlowTextKind::credential;
    credentials += credential ? 1 : 0;
    WirePacketEvent e = event("Tcp", 9000);
    e.*field.member = "value";
    EXPECT_EQ(is_cleartext_credential_exposure(e), credential) << field.key;
  });
  EXPECT_EQ(i, wire::flow_protocol_text_count);
  EXPECT_GT(credentials, 0u);
}

TEST(BehaviorPredicates, SignaturesAreCaseFolded) {
  WirePacketEvent e = event("Tcp", 80);
  EXPECT_FALSE(is_scanner_user_agent(e));
  e.http_user_agent = "Mozilla/5.0 (compatible; NMAP Scripting Engine; https://nmap.org/book/nse.html)";
  EXPECT_TRUE(is_scanner_user_agent(e));
  e.http_user_agent = "python-requests/2.31.0";
  EXPECT_FALSE(is_scanner_user_agent(e));
  e.http_user_agent = "python-requests/0.14";
  EXPECT_TRUE(is_scanner_user_agent(e));
  e.http_user_agent = "Mozilla/5.0 Firefox/120.0";
  EXPECT_FALSE(is_scanner_user_agent(e));

  EXPECT_FALSE(is_sensitive_path_probe(e));
  for (const char* path : {"/blog/WP-LOGIN.PHP?redirect_to=x", "/.env", "/app/.git/config", "/ID_RSA",
                           "/.well-known/security.txt", "/backup/config.php.bak"}) {
    e.http_path = path;
    EXPECT_TRUE(is_sensitive_path_probe(e)) << path;
  }
  for (const char* path : {"/index.html", "/.environment-free", "/gitlab/", "/.well-known/other"}) {
    e.http_path = path;
    EXPECT_EQ(is_sensitive_path_probe(e), std::string_view(path) == "/.environment-free") << path;
  }
}

TEST(Periodicity, RegularBeaconsAreDueIrregularOnesNot) {
  std::vector<double> regular;
  for (int i = 0; i < 6; ++i) regular.push_back(1000.0 + 60.0 * i);
  EXPECT_FALSE(periodicity_due(std::span(regular).first(5), 6, 25));  // five events: not yet
  EXPECT_TRUE(periodicity_due(regular, 6, 25));                      // the sixth: coefficient 0
  std::vector<double> shuffled = {regular[3], regular[0], regular[5], regular[1], regular[4], regular[2]};
  EXPECT_TRUE(periodicity_due(shuffled, 6, 25));

  std::vector<double> alternating = {0};
  for (int i = 1; i < 7; ++i) alternating.push_back(alternating.back() + (i % 2 ? 30.0 : 90.0));
  EXPECT_FALSE(periodicity_due(alternating, 6, 25));  // coefficient 50 %
  EXPECT_TRUE(periodicity_due(alternating, 6, 50));

  const std::vector<double> fast = {0.0, 0.5, 1.0, 1.5, 2.0, 2.5};
  EXPECT_FALSE(periodicity_due(fast, 6, 25));  // mean interval 0.5 s is ignored
  const std::vector<double> two = {0.0, 60.0};
  EXPECT_FALSE(periodicity_due(two, 1, 25));  // fewer than three events
}

}  // namespace
}  // namespace quarnel::detection
