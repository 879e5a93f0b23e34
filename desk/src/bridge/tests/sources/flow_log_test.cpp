#include "bridge/sources/flow_log.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/sources/event_helpers.h"
#include "common/tests/field_table_testing.h"
#include "state/flow_log_entry_fields.h"
#include "wire/enriched_event_fields.h"
#include "wire/packet_event_fields.h"

namespace quarnel::bridge {
namespace {

using config::IpAddress;
using config::parse_ip_address;

wire::WirePacketEvent packet(std::string src = "192.0.2.7:51514", std::string dst = "203.0.113.9:443") {
  wire::WirePacketEvent e;
  e.kind = "new";
  e.src = std::move(src);
  e.dst = std::move(dst);
  e.protocol = "Tcp";
  e.verdict = "Accept";
  e.dst_port = 443;
  e.direction = "Outbound";
  return e;
}

// ---- conversion ---------------------------------------------------------------------

TEST(FlowLogConversion, EndpointTextsSplitIntoAddressAndPort) {
  struct Case {
    std::string endpoint;
    std::string address;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7:51514", "192.0.2.7", 51514},
      {"192.0.2.7", "192.0.2.7", std::nullopt},
      {"192.0.2.7:+80", "192.0.2.7", 80},            // one leading '+' is a number
      {"192.0.2.7:80:90", "192.0.2.7", 80},          // up to the next ':'
      {"192.0.2.7:65536", "192.0.2.7", std::nullopt},  // out of range
      {"192.0.2.7:http", "192.0.2.7", std::nullopt},
      {"192.0.2.7:", "192.0.2.7", std::nullopt},
      {"[2001:db8::1]:443", "2001:db8::1", 443},     // bracketed IPv6: the whole address
      {"[2001:db8::1]", "2001:db8::1", std::nullopt},
      {"2001:db8::1", "2001:db8::1", std::nullopt},  // a bare IPv6 address stays whole
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parts = split_log_endpoint(c.endpoint);
    EXPECT_EQ(parts.address, c.address) << c.endpoint;
    EXPECT_EQ(parts.port, c.port) << c.endpoint;
  }
}

TEST(FlowLogConversion, RecordOfAPlainEventWithEveryNullWritten) {
  auto e = packet();
  e.timestamp_ms = 0;
  e.dst = "[2001:db8::5]:443";
  const auto entry = packet_event_to_log_entry(e);
  EXPECT_EQ(entry.process_name, "");  // absent path
  std::string json;
  state::serialize_flow_log_entry(entry, json);
  EXPECT_EQ(json,
            R"({"timestamp":"1970-01-01T00:00:00.000Z","verdict":"Accept","src_ip":"192.0.2.7","src_port":51514,)"
            R"("dst_ip":"2001:db8::5","dst_port":443,"protocol":"Tcp","direction":"Outbound","process_name":"",)"
            R"("domain":null,"l7_protocol":null,"tcp_flags":null,"icmp_type":null,"src_is_bogon":false,)"
            R"("dst_is_bogon":false,"tls_sni":null,"http_host":null,"ja4":null,"bytes_total":null,)"
            R"("packets_total":null,"ja4s":null,"ja3":null,"ja3s":null,"ja4h":null,"tls_version":null,)"
            R"("tls_alpn":null,"ssh_banner":null,"snmp_community":null,"dhcp_hostname":null,"sip_from":null,)"
            R"("sip_to":null,"sip_call_id":null,"service_banner":null,"http_status":null,"dns_answers":null,)"
            R"("tls_cert_subject":null,"kerberos_realm":null,"kerberos_principal":null,"smb_share":null,)"
            R"("ldap_bind_dn":null,"db_user":null,"radius_user":null,"irc_nick":null,"stomp_login":null,)"
            R"("redis_user":null,"mssql_user":null,"xmpp_jid":null,"mongodb_user":null,"modbus_fn":null,)"
            R"("dnp3_fn":null,"s7comm_fn":null,"iec104_asdu":null,"bacnet_service":null,"enip_command":null,)"
            R"("opcua_endpoint":null,"mqtt_client":null,"coap_uri":null,"stun_user":null,"netbios_name":null,)"
            R"("ipmi_user":null,"memcached_cmd":null,"ssdp_st":null,"dhcpv6_fqdn":null,"tftp_filename":null,)"
            R"("rtsp_url":null,"syslog_host":null,"iscsi_iqn":null,"oracle_service":null,"amqp_login":null,)"
            R"("rsync_module":null,"smb_command":null,"http2_authority":null,"content_class":null,)"
            R"("dlp_match":null,"ip_options":null})");
}

TEST(FlowLogConversion, KeptFactsAreCopiedAndTheRestDropped) {
  auto e = packet("10.0.0.2", "8.8.8.8:53");
  e.timestamp_ms = 1'700'000'000'123;
  e.process_path = "C:\\Tools\\curl.exe";
  e.user_name = "alice";        // not kept
  e.matched_rule = "r1";        // not kept
  e.domain = "example.com";
  e.tcp_flags = 0x1ff;
  e.icmp_type = 3;
  e.src_is_bogon = true;
  e.bytes_total = 99;
  e.tls_version = 0x0304;
  e.ip_options = "rr";
  e.dlp_match = "card";
  e.code_signed = true;
  e.containerized_unattributed = false;
  std::string json;
  state::serialize_flow_log_entry(packet_event_to_log_entry(e), json);
  EXPECT_TRUE(json.starts_with(R"({"timestamp":"2023-11-14T22:13:20.123Z","verdict":"Accept","src_ip":"10.0.0.2",)"
                               R"("src_port":null,"dst_ip":"8.8.8.8","dst_port":443,"protocol":"Tcp",)"
                               R"("direction":"Outbound","process_name":"C:\\Tools\\curl.exe",)"
                               R"("domain":"example.com","l7_protocol":null,"tcp_flags":511,"icmp_type":3,)"
                               R"("src_is_bogon":true,"dst_is_bogon":false,)"))
      << json;
  EXPECT_NE(json.find(R"("bytes_total":99,"packets_total":null,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("tls_version":772,)"), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with(R"("dlp_match":"card","ip_options":"rr","code_signed":true,)"
                             R"("containerized_unattributed":false})"))
      << json;
  EXPECT_EQ(json.find("alice"), std::string::npos);
  EXPECT_EQ(json.find("matched_rule"), std::string::npos);
}

// Both written forms of an entry with every field set, and the listed form
// of an empty one (the full form of an empty entry is above).
TEST(FlowLogEntryForms, EveryFieldSetAndNoneSet) {
  const auto full = common::table_test::with_distinct_fields<state::FlowLogEntry>(state::flow_log_entry_fields);
  const std::string_view golden =
      R"({"timestamp":"timestamp","verdict":"verdict","src_ip":"src_ip","src_port":3,"dst_ip":"dst_ip",)"
      R"("dst_port":5,"protocol":"protocol","direction":"direction","process_name":"process_name",)"
      R"("domain":"domain","l7_protocol":"l7_protocol","tcp_flags":11,"icmp_type":12,"src_is_bogon":false,)"
      R"("dst_is_bogon":true,"tls_sni":"tls_sni","http_host":"http_host","ja4":"ja4","bytes_total":18,)"
      R"("packets_total":19,"ja4s":"ja4s","ja3":"ja3","ja3s":"ja3s","ja4h":"ja4h","tls_version":24,)"
      R"("tls_alpn":"tls_alpn","ssh_banner":"ssh_banner","snmp_community":"snmp_community",)"
      R"("dhcp_hostname":"dhcp_hostname","sip_from":"sip_from","sip_to":"sip_to","sip_call_id":"sip_call_id",)"
      R"("service_banner":"service_banner","http_status":"http_status","dns_answers":"dns_answers",)"
      R"("tls_cert_subject":"tls_cert_subject","kerberos_realm":"kerberos_realm",)"
      R"("kerberos_principal":"kerberos_principal","smb_share":"smb_share","ldap_bind_dn":"ldap_bind_dn",)"
      R"("db_user":"db_user","radius_user":"radius_user","irc_nick":"irc_nick","stomp_login":"stomp_login",)"
      R"("redis_user":"redis_user","mssql_user":"mssql_user","xmpp_jid":"xmpp_jid","mongodb_user":"mongodb_user",)"
      R"("modbus_fn":"modbus_fn","dnp3_fn":"dnp3_fn","s7comm_fn":"s7comm_fn","iec104_asdu":"iec104_asdu",)"
      R"("bacnet_service":"bacnet_service","enip_command":"enip_command","opcua_endpoint":"opcua_endpoint",)"
      R"("mqtt_client":"mqtt_client","coap_uri":"coap_uri","stun_user":"stun_user","netbios_name":"netbios_name",)"
      R"("ipmi_user":"ipmi_user","memcached_cmd":"memcached_cmd","ssdp_st":"ssdp_st","dhcpv6_fqdn":"dhcpv6_fqdn",)"
      R"("tftp_filename":"tftp_filename","rtsp_url":"rtsp_url","syslog_host":"syslog_host",)"
      R"("iscsi_iqn":"iscsi_iqn","oracle_service":"oracle_service","amqp_login":"amqp_login",)"
      R"("rsync_module":"rsync_module","smb_command":"smb_command","http2_authority":"http2_authority",)"
      R"("content_class":"content_class","dlp_match":"dlp_match","ip_options":"ip_options","code_signed":false,)"
      R"("containerized_unattributed":true})";
  std::string json;
  state::serialize_flow_log_entry(full, json);
  EXPECT_EQ(json, golden);
  json.clear();
  state::serialize_listed_flow_log_entry(full, json);
  EXPECT_EQ(json, golden);

  json.clear();
  state::serialize_listed_flow_log_entry(state::FlowLogEntry{}, json);
  EXPECT_EQ(json,
            R"({"timestamp":"","verdict":"","src_ip":"","src_port":null,"dst_ip":"","dst_port":0,"protocol":"",)"
            R"("direction":"","process_name":"","domain":null,"l7_protocol":null,"tcp_flags":null,"icmp_type":null,)"
            R"("src_is_bogon":false,"dst_is_bogon":false,"tls_sni":null,"http_host":null,"ja4":null,"ldap_bind_dn":null,)"
            R"("db_user":null,"radius_user":null,"irc_nick":null,"stomp_login":null,"redis_user":null,"mssql_user":null,)"
            R"("xmpp_jid":null,"mongodb_user":null,"modbus_fn":null,"dnp3_fn":null,"s7comm_fn":null,"iec104_asdu":null,)"
            R"("bacnet_service":null,"enip_command":null,"opcua_endpoint":null,"mqtt_client":null,"coap_uri":null,)"
            R"("stun_user":null,"netbios_name":null,"ipmi_user":null,"memcached_cmd":null,"ssdp_st":null,)"
            R"("dhcpv6_fqdn":null,"tftp_filename":null,"rtsp_url":null,"syslog_host":null,"iscsi_iqn":null,)"
            R"("oracle_service":null,"amqp_login":null,"rsync_module":null,"smb_command":null,"http2_authority":null,)"
            R"("content_class":null,"dlp_match":null,"ip_options":null})");
}

// The binding names every member (a member added to the struct alone makes
// it fail to compile), and the table holds as many entries, one per member.
TEST(FlowLogEntryForms, OneEntryPerMemberInDeclarationOrder) {
  state::FlowLogEntry e;
  auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11,
         m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23,
         m24, m25, m26, m27, m28, m29, m30, m31, m32, m33, m34, m35,
         m36, m37, m38, m39, m40, m41, m42, m43, m44, m45, m46, m47,
         m48, m49, m50, m51, m52, m53, m54, m55, m56, m57, m58, m59,
         m60, m61, m62, m63, m64, m65, m66, m67, m68, m69, m70, m71,
         m72, m73, m74, m75, m76] = e;
  EXPECT_TRUE(common::table_test::members_in_declaration_order(e, state::flow_log_entry_fields, &m0, &m76));
}

// Every kept fact of an event with every field set lands under its own key.
TEST(FlowLogConversion, EveryKeptFactOfBothEventForms) {
  using common::table_test::with_distinct_fields;
  std::string from_wire;
  state::serialize_flow_log_entry(
      packet_event_to_log_entry(with_distinct_fields<wire::WirePacketEvent>(wire::wire_packet_event_fields)),
      from_wire);
  const std::string golden =
      R"({"timestamp":"1970-01-01T00:00:00.006Z","verdict":"verdict","src_ip":"src","src_port":null,)"
      R"("dst_ip":"dst","dst_port":5,"protocol":"protocol","direction":"direction",)"
      R"("process_name":"process_path","domain":"domain","l7_protocol":"l7_protocol","tcp_flags":12,)"
      R"("icmp_type":13,"src_is_bogon":true,"dst_is_bogon":false,"tls_sni":"tls_sni","http_host":"http_host",)"
      R"("ja4":"ja4","bytes_total":99,"packets_total":100,"ja4s":"ja4s","ja3":"ja3","ja3s":"ja3s",)"
      R"("ja4h":"ja4h","tls_version":27,"tls_alpn":"tls_alpn","ssh_banner":"ssh_banner",)"
      R"("snmp_community":"snmp_community","dhcp_hostname":"dhcp_hostname","sip_from":"sip_from",)"
      R"("sip_to":"sip_to","sip_call_id":"sip_call_id","service_banner":"service_banner",)"
      R"("http_status":"http_status","dns_answers":"dns_answers","tls_cert_subject":"tls_cert_subject",)"
      R"("kerberos_realm":"kerberos_realm","kerberos_principal":"kerberos_principal","smb_share":"smb_share",)"
      R"("ldap_bind_dn":"ldap_bind_dn","db_user":"db_user","radius_user":"radius_user","irc_nick":"irc_nick",)"
      R"("stomp_login":"stomp_login","redis_user":"redis_user","mssql_user":"mssql_user",)"
      R"("xmpp_jid":"xmpp_jid","mongodb_user":"mongodb_user","modbus_fn":"modbus_fn","dnp3_fn":"dnp3_fn",)"
      R"("s7comm_fn":"s7comm_fn","iec104_asdu":"iec104_asdu","bacnet_service":"bacnet_service",)"
      R"("enip_command":"enip_command","opcua_endpoint":"opcua_endpoint","mqtt_client":"mqtt_client",)"
      R"("coap_uri":"coap_uri","stun_user":"stun_user","netbios_name":"netbios_name","ipmi_user":"ipmi_user",)"
      R"("memcached_cmd":"memcached_cmd","ssdp_st":"ssdp_st","dhcpv6_fqdn":"dhcpv6_fqdn",)"
      R"("tftp_filename":"tftp_filename","rtsp_url":"rtsp_url","syslog_host":"syslog_host",)"
      R"("iscsi_iqn":"iscsi_iqn","oracle_service":"oracle_service","amqp_login":"amqp_login",)"
      R"("rsync_module":"rsync_module","smb_command":"smb_command","http2_authority":"http2_authority",)"
      R"("content_class":"content_class","dlp_match":"dlp_match","ip_options":"ip_options",)"
      R"("code_signed":true,"containerized_unattributed":false})";
  EXPECT_EQ(from_wire, golden);
  // The enriched form differs only where its fields stand at other positions.
  std::string want = golden;
  for (const auto& [from, to] : {std::pair{"00:00.006Z", "00:00.007Z"}, std::pair{"\"dst_port\":5,", "\"dst_port\":6,"},
                                 std::pair{"\"tls_version\":27,", "\"tls_version\":21,"}})
    want.replace(want.find(from), std::string_view(from).size(), to);
  std::string from_enriched;
  state::serialize_flow_log_entry(packet_event_to_log_entry(with_distinct_fields<wire::EnrichedPacketEvent>(
                                      wire::enriched_packet_event_fields)),
                                  from_enriched);
  EXPECT_EQ(from_enriched, want);
}

TEST(FlowLogConversion, DecodedLineWithoutDirectionSaysUnknown) {
  auto e = packet();
  e.direction.reset();
  EXPECT_EQ(packet_event_to_log_entry(e).direction, "Unknown");
  EXPECT_EQ(packet_event_to_log_entry(wire::wire_packet_event_to_record(packet())).direction, "Outbound");
}

// The bridge hands the flow's key along: the entry it makes from the key is
// the one the endpoint texts of the same record give, scope id included.
TEST(FlowLogConversion, FlowKeyGivesTheEntryOfItsEndpointTexts) {
  struct Case {
    core::SocketAddr src;
    core::SocketAddr dst;
    std::string src_ip;
    std::string dst_ip;
  };
  const auto v6 = [](std::string_view text) { return *parse_ip_address(text); };
  const std::vector<Case> cases = {
      {{IpAddress::v4(192, 0, 2, 7), 51514}, {IpAddress::v4(203, 0, 113, 9), 443}, "192.0.2.7", "203.0.113.9"},
      {{v6("2001:db8::1"), 0}, {v6("2001:db8::5"), 53}, "2001:db8::1", "2001:db8::5"},
      {{v6("fe80::1"), 546, 0, 3}, {v6("ff02::1:2"), 547}, "fe80::1%3", "ff02::1:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src_ip);
    const core::FlowKey key{c.src, c.dst, config::Protocol::Udp};
    wire::EnrichedPacketEvent record;
    record.src = core::socket_addr_text(key.src);
    record.dst = core::socket_addr_text(key.dst);
    record.dst_port = key.dst.port;
    record.direction = "Outbound";
    const state::FlowLogEntry typed = packet_event_to_log_entry(record, key);
    EXPECT_EQ(typed.src_ip, c.src_ip);
    EXPECT_EQ(typed.src_port, std::optional<std::uint16_t>(c.src.port));
    EXPECT_EQ(typed.dst_ip, c.dst_ip);
    EXPECT_EQ(typed, packet_event_to_log_entry(record));
  }
}

// ---- matching helpers -----------------------------------------------------------------

TEST(EndpointIp, SocketAddressThenBareAddress) {
  struct Case {
    std::string text;
    std::optional<std::string> address;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3:8080", "10.1.2.3", 8080},
      {"10.1.2.3", "10.1.2.3", std::nullopt},
      {"[2001:db8::1]:53", "2001:db8::1", 53},
      {"2001:db8::1", "2001:db8::1", std::nullopt},
      {"10.1.2.3:+80", std::nullopt, std::nullopt},  // a socket port has no sign
      {"10.1.2.3:70000", std::nullopt, std::nullopt},
      {"[10.1.2.3]:80", std::nullopt, std::nullopt},
      {"[2001:db8::1]", std::nullopt, std::nullopt},
      {"host:80", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto ip = endpoint_ip(c.text);
    EXPECT_EQ(ip, c.address ? parse_ip_address(*c.address) : std::nullopt) << c.text;
    EXPECT_EQ(endpoint_socket_port(c.text), c.port) << c.text;
  }
}

TEST(GlobMatch, SubstringFormAndAnchoredWildcards) {
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  };
  const std::vector<Case> cases = {
      {"*\\curl.exe", "C:\\Tools\\curl.exe", true},
      {"*\\Curl.exe", "C:\\Tools\\curl.exe", false},  // case-sensitive
      {"curl", "C:\\Tools\\curl.exe", true},           // no wildcard: substring
      {"Curl", "C:\\Tools\\curl.exe", false},
      {"curl.ex?", "C:\\Tools\\curl.exe", false},      // a wildcard pattern covers the whole text
      {"*curl.ex?", "C:\\Tools\\curl.exe", true},
      {"", "anything", true},
      {"", "", true},
      {"*", "", true},
      {"?", "", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYYcd", false},
      {"a*bc", "abcbc", true},                         // needs backtracking to the last '*'
      {"**x", "abx", true},
      {"caf?", "caf\u00e9", true},                      // '?' is one character, not one byte
      {"caf??", "caf\u00e9", false},
      {"?\u00e9*", "\u00e9\u00e9\u00e9", true},
      {"*.exe", "setup.exe.bak", false},
      {"a?c", "abc", true},
      {"a?c", "abd", false},
      {"ab*", "a", false},                              // literal head longer than the text
      {"*\u00e9", "caf\u00e9", true},
      {"?af\u00e9", "caf\u00e9", true},
      {"c*?", "c", false},
      {"c*?", "c\u00e9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(CidrContains, PrefixesBlanksAndFamilies) {
  struct Case {
    std::string address;
    std::string rule;
    bool contains;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", "10.0.0.0/8", true},
      {"10.1.2.3", "10.0.0.0/ 8", true},      // the prefix is trimmed
      {"10.1.2.3", " 10.0.0.0 / 8 ", true},
      {"10.1.2.3", "10.0.0.0/+8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.0.0.0/eight", false},  // not a number
      {"10.1.2.3", "10.0.0.0/-8", false},
      {"10.1.2.3", "10.0.0.0/", false},
      {"10.1.2.3", "10.1.2.3", true},         // no prefix: the full width
      {"10.1.2.4", "10.1.2.3", false},
      {"10.1.2.4", "10.1.2.3/99", false},     // beyond the width: the full width
      {"10.1.2.3", "10.1.2.3/99", true},
      {"192.168.5.1", "192.168.4.0/23", true},
      {"192.168.6.1", "192.168.4.0/23", false},
      {"8.8.8.8", "0.0.0.0/0", true},
      {"2001:db8::1", "0.0.0.0/0", false},    // family mismatch
      {"10.1.2.3", "::/0", false},
      {"2001:db8::1", "2001:db8::/32", true},
      {"2001:db9::1", "2001:db8::/32", false},
      {"10.1.2.3", "not-an-ip/8", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cidr_contains(*parse_ip_address(c.address), c.rule), c.contains) << c.address << " in " << c.rule;
}

// ---- attribution ----------------------------------------------------------------------

constexpr std::int64_t kSecondsPerDay = 86'400;
// Day 19,603 after 1970-01-01 (a Thursday) is a Sunday.
constexpr std::int64_t kSunday = 19'603;

std::int64_t at(std::int64_t day, int hour, int minute) {
  return (day * kSecondsPerDay + hour * 3600 + minute * 60) * 1'000'000'000;
}

state::AppUserRule rule(std::string id) {
  state::AppUserRule r;
  r.id = std::move(id);
  r.active = true;
  return r;
}

class Attribution : public ::testing::Test {
 protected:
  std::optional<std::string> attribute(const wire::WirePacketEvent& e) {
    return attribute_pipe_packet_event(shell_, wire::wire_packet_event_to_record(wire::WirePacketEvent(e)), clock_);
  }
  // The id the rule list matches for `e`, with only `r` in it.
  bool matches(state::AppUserRule r, const wire::WirePacketEvent& e) {
    shell_.lock()->rules = {std::move(r)};
    return attribute(e).has_value();
  }

  state::SharedShellState shell_;
  common::ManualClock clock_{at(kSunday, 12, 0)};
};

TEST_F(Attribution, NoRulesStillCountsAndKeepsTheEvent) {
  EXPECT_EQ(attribute(packet()), std::nullopt);
  auto s = shell_.lock();
  EXPECT_EQ(s->stats.packets_total, 1u);
  EXPECT_EQ(s->stats.allowed_total, 1u);
  EXPECT_EQ(s->recent_events.size(), 1u);
  EXPECT_EQ(s->stats.log_buffer_len, 1u);
  EXPECT_TRUE(s->rule_hit_counts.empty());
}

TEST_F(Attribution, FirstActiveMatchOnlyIsCounted) {
  auto inactive = rule("off");
  inactive.active = false;
  auto narrow = rule("narrow");
  narrow.dst_port = state::AppPortRange{80, 80};
  shell_.lock()->rules = {inactive, narrow, rule("any"), rule("later")};
  EXPECT_EQ(attribute(packet()), "any");
  EXPECT_EQ(attribute(packet()), "any");
  auto s = shell_.lock();
  EXPECT_EQ(s->rule_hit_counts, (state::RuleHitMap{{"any", 2}}));
}

TEST_F(Attribution, TimeWindowsInUtc) {
  struct Case {
    std::uint16_t start, end;
    std::vector<std::uint8_t> days;
    std::int64_t day;
    int hour, minute;
    bool match;
  };
  const std::vector<Case> cases = {
      {1320, 360, {}, kSunday, 23, 30, true},  // across midnight
      {1320, 360, {}, kSunday, 5, 59, true},
      {1320, 360, {}, kSunday, 6, 0, false},
      {1320, 360, {}, kSunday, 21, 59, false},
      {1320, 1320, {}, kSunday, 22, 0, false},  // equal ends never match
      {0, 0, {}, kSunday, 0, 0, false},
      {540, 1020, {}, kSunday, 9, 0, true},      // ordinary: start included
      {540, 1020, {}, kSunday, 17, 0, false},    // end excluded
      {0, 1440, {1, 2, 3, 4, 5}, kSunday, 12, 0, false},
      {0, 1440, {1, 2, 3, 4, 5}, kSunday + 1, 12, 0, true},   // Monday
      {0, 1440, {1, 2, 3, 4, 5}, kSunday + 6, 12, 0, false},  // Saturday
      {0, 1440, {0}, kSunday, 12, 0, true},
      {0, 1440, {}, 0, 0, 0, true},                           // 1970-01-01, a Thursday
      {0, 1440, {4}, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    auto r = rule("window");
    r.time_window = state::TimeWindow{c.days, c.start, c.end};
    clock_.set_wall_ns(at(c.day, c.hour, c.minute));
    EXPECT_EQ(matches(r, packet()), c.match) << c.start << "-" << c.end << " day " << c.day << " " << c.hour << ":"
                                             << c.minute;
  }
}

TEST_F(Attribution, ClockBeforeTheEpochReadsAsMidnightThursday) {
  auto r = rule("thursday-midnight");
  r.time_window = state::TimeWindow{{4}, 0, 1};
  clock_.set_wall_ns(-5'000'000'000);
  EXPECT_TRUE(matches(r, packet()));
}

TEST_F(Attribution, FieldTests) {
  struct Case {
    std::string what;
    std::function<void(state::AppUserRule&)> set;
    std::function<void(wire::WirePacketEvent&)> event;
    bool match;
  };
  const auto none = [](wire::WirePacketEvent&) {};
  const std::vector<Case> cases = {
      {"path glob", [](auto& r) { r.process_path = "*\\curl.exe"; },
       [](auto& e) { e.process_path = "C:\\Tools\\curl.exe"; }, true},
      {"path glob case", [](auto& r) { r.process_path = "*\\Curl.exe"; },
       [](auto& e) { e.process_path = "C:\\Tools\\curl.exe"; }, false},
      {"path substring", [](auto& r) { r.process_path = "curl"; },
       [](auto& e) { e.process_path = "C:\\Tools\\curl.exe"; }, true},
      {"path absent, empty pattern", [](auto& r) { r.process_path = ""; }, none, true},
      {"path absent, star", [](auto& r) { r.process_path = "*"; }, none, true},
      {"user needed", [](auto& r) { r.user_name_pattern = ""; }, none, false},
      {"user empty", [](auto& r) { r.user_name_pattern = ""; }, [](auto& e) { e.user_name = ""; }, false},
      {"user glob", [](auto& r) { r.user_name_pattern = "CORP\\*"; }, [](auto& e) { e.user_name = "CORP\\bob"; },
       true},
      {"src prefix", [](auto& r) { r.src_ip = "192.0.2.0/24"; }, none, true},
      {"src prefix blank", [](auto& r) { r.src_ip = "192.0.2.0/ 24"; }, none, true},
      {"src prefix bad", [](auto& r) { r.src_ip = "192.0.2.0/x"; }, none, false},
      {"src v4 rule, v6 source", [](auto& r) { r.src_ip = "0.0.0.0/0"; },
       [](auto& e) { e.src = "[2001:db8::7]:5000"; }, false},
      {"src port", [](auto& r) { r.src_port = state::AppPortRange{50000, 60000}; }, none, true},
      {"src port without one", [](auto& r) { r.src_port = state::AppPortRange{0, 65535}; },
       [](auto& e) { e.src = "192.0.2.7"; }, false},
      {"dst prefix", [](auto& r) { r.dst_ip = "203.0.113.0/24"; }, none, true},
      {"dst prefix other", [](auto& r) { r.dst_ip = "198.51.100.0/24"; }, none, false},
      {"dst unreadable", [](auto& r) { r.dst_ip = "0.0.0.0/0"; }, [](auto& e) { e.dst = "example.com:443"; }, false},
      {"dst port", [](auto& r) { r.dst_port = state::AppPortRange{443, 443}; }, none, true},
      {"dst port out", [](auto& r) { r.dst_port = state::AppPortRange{1, 442}; }, none, false},
      {"protocol case", [](auto& r) { r.protocol = "tcp"; }, none, true},
      {"protocol other", [](auto& r) { r.protocol = "udp"; }, none, false},
      {"protocol prefix", [](auto& r) { r.protocol = "tc"; }, none, false},
      {"direction case", [](auto& r) { r.direction = "OUTBOUND"; }, none, true},
      {"direction other", [](auto& r) { r.direction = "Inbound"; }, none, false},
      {"countries empty", [](auto& r) { r.country_codes = std::vector<std::string>{}; }, none, true},
      {"country of a table address", [](auto& r) { r.country_codes = std::vector<std::string>{"de", "us"}; },
       [](auto& e) { e.dst = "8.8.8.8:53"; }, true},
      {"country not listed", [](auto& r) { r.country_codes = std::vector<std::string>{"DE"}; },
       [](auto& e) { e.dst = "8.8.8.8:53"; }, false},
      {"country unknown", [](auto& r) { r.country_codes = std::vector<std::string>{"US"}; }, none, false},
  };
  for (const auto& c : cases) {
    auto r = rule(c.what);
    c.set(r);
    auto e = packet();
    c.event(e);
    EXPECT_EQ(matches(r, e), c.match) << c.what;
  }
}

TEST_F(Attribution, LaterCountryRulesSeeTheSameAnswer) {
  auto germany = rule("de");
  germany.country_codes = std::vector<std::string>{"DE"};
  auto america = rule("us");
  america.country_codes = std::vector<std::string>{"US"};
  shell_.lock()->rules = {germany, america};
  auto e = packet();
  e.dst = "8.8.4.4:53";
  EXPECT_EQ(attribute(e), "us");
  e.dst = "9.9.9.9:53";  // Switzerland: neither
  EXPECT_EQ(attribute(e), std::nullopt);
}

TEST_F(Attribution, VerdictTextsAndTheActiveFlowGauge) {
  const std::vector<std::string> verdicts = {"Drop", "Block", "RateLimited", "Accept", "drop"};
  for (const auto& v : verdicts) {
    auto e = packet();
    e.verdict = v;
    attribute(e);
  }
  {
    auto s = shell_.lock();
    EXPECT_EQ(s->stats.blocked_total, 2u);  // exactly "Drop" and "Block"
    EXPECT_EQ(s->stats.allowed_total, 3u);
    EXPECT_EQ(s->stats.packets_total, 5u);
    s->stats.flows_active = 197;
    s->stats.packets_total = UINT64_MAX;
  }
  std::vector<std::uint32_t> gauge;
  for (int i = 0; i < 4; ++i) {
    attribute(packet());
    gauge.push_back(shell_.lock()->stats.flows_active);
  }
  EXPECT_EQ(gauge, (std::vector<std::uint32_t>{198, 199, 0, 1}));
  EXPECT_EQ(shell_.lock()->stats.packets_total, UINT64_MAX);  // saturates
  shell_.lock()->stats.flows_active = UINT32_MAX;
  attribute(packet());
  EXPECT_EQ(shell_.lock()->stats.flows_active, UINT32_MAX % kFlowsActiveModulus);
}

TEST_F(Attribution, TheRingKeepsTheNewest50000) {
  for (std::uint64_t i = 0; i <= kRecentEventsCap; ++i) {
    auto e = packet();
    e.timestamp_ms = i;
    attribute(e);
  }
  auto s = shell_.lock();
  ASSERT_EQ(s->recent_events.size(), kRecentEventsCap);
  EXPECT_EQ(s->recent_events.front().timestamp, "1970-01-01T00:00:00.001Z");
  EXPECT_EQ(s->stats.log_buffer_len, 50'000u);
}

TEST_F(Attribution, PoisonedLockCountsNothing) {
  shell_.lock()->rules = {rule("any")};
  try {
    auto s = shell_.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(attribute(packet()), std::nullopt);
  auto s = shell_.lock();
  EXPECT_EQ(s->stats.packets_total, 0u);
  EXPECT_TRUE(s->recent_events.empty());
}

}  // namespace
}  // namespace quarnel::bridge
