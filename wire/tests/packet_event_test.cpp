#include "wire/packet_event.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/json_read.h"
#include "common/tests/field_table_testing.h"
#include "wire/packet_event_fields.h"

namespace quarnel::wire {
namespace {

WirePacketEvent minimal() {
  WirePacketEvent e;
  e.kind = "created";
  e.src = "10.0.0.5:51000";
  e.dst = "93.184.216.34:443";
  e.protocol = "Tcp";
  e.verdict = "Allow";
  e.dst_port = 443;
  e.timestamp_ms = 1700000000123;
  e.direction = "Outbound";
  return e;
}

std::string write(const WirePacketEvent& e) {
  std::string out;
  serialize_wire_packet_event(e, out);
  return out;
}

std::string error_of(std::string_view text) {
  auto r = parse_wire_packet_event(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message;
}

constexpr std::string_view kRequired =
    R"("kind":"created","src":"1.2.3.4:5","dst":"5.6.7.8:80","protocol":"Tcp","verdict":"Allow","dst_port":80,"timestamp_ms":1)";

std::string object(std::string_view extra = {}) {
  std::string s = "{" + std::string(kRequired);
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

TEST(WirePacketEventWriter, MinimalRecordHasTheTwentyOneKeysInOrder) {
  EXPECT_EQ(write(minimal()),
            R"({"kind":"created","src":"10.0.0.5:51000","dst":"93.184.216.34:443","protocol":"Tcp","verdict":"Allow",)"
            R"("dst_port":443,"timestamp_ms":1700000000123,"duration_ms":null,"process_path":null,"user_name":null,)"
            R"("domain":null,"l7_protocol":null,"tcp_flags":null,"icmp_type":null,"src_is_bogon":false,)"
            R"("dst_is_bogon":false,"tls_sni":null,"http_host":null,"ja4":null,"direction":"Outbound","matched_rule":null})");
}

TEST(WirePacketEventWriter, EscapesWindowsPathsAndControlBytes) {
  auto e = minimal();
  e.process_path = R"(C:\Program Files\App "x"\app.exe)";
  e.service_banner = std::string("SSH\t2.0\x01\x1f\b\f\n\r\x7f\xc3\xa9", 16);
  const auto text = write(e);
  EXPECT_NE(text.find(R"("process_path":"C:\\Program Files\\App \"x\"\\app.exe")"), std::string::npos) << text;
  EXPECT_NE(text.find("\"service_banner\":\"SSH\\t2.0\\u0001\\u001f\\b\\f\\n\\r\x7f\xc3\xa9\""), std::string::npos) << text;
}

TEST(WirePacketEventWriter, PresentFalseFlagIsWrittenAndAbsentOneLeftOut) {
  auto e = minimal();
  e.ip_fragmented = false;
  e.icmp_code = 0;
  const auto text = write(e);
  EXPECT_NE(text.find(R"("icmp_type":null,"icmp_code":0,"src_is_bogon")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("ip_fragmented":false)"), std::string::npos);
  EXPECT_EQ(text.find("tiny_fragment"), std::string::npos);
}

TEST(WirePacketEventWriter, FullRecordWritesEveryKeyInDeclarationOrder) {
  auto e = minimal();
  auto set = [](auto& f) {
    using T = std::remove_reference_t<decltype(f)>;
    if constexpr (std::is_same_v<T, std::optional<std::string>>) f = "v";
    else if constexpr (std::is_same_v<T, std::optional<bool>>) f = true;
    else if constexpr (common::is_optional<T>::value) f = 7;
  };
  common::for_each_field(wire_packet_event_fields, [&](const auto& field) { set(e.*field.member); });
  const auto text = write(e);
  std::size_t at = 0;
  for (std::size_t i = 0; i < wire_packet_event_field_count; ++i) {
    const auto key = "\"" + std::string(wire_packet_event_key(i)) + "\":";
    const auto found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found + key.size();
  }
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(,"matched_rule":"v","bytes_total":7,"packets_total":7})")) << text;
  auto back = parse_wire_packet_event(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, e);
}

// Every field set to a value of its own (field_values.h).
WirePacketEvent every_field_distinct() {
  return common::table_test::with_distinct_fields<WirePacketEvent>(wire_packet_event_fields);
}

constexpr std::string_view kEveryFieldGolden =
    R"({"kind":"kind","src":"src","dst":"dst","protocol":"protocol","verdict":"verdict","dst_port":5,)"
    R"("timestamp_ms":6,"duration_ms":7,"process_path":"process_path","user_name":"user_name","domain":"domain",)"
    R"("l7_protocol":"l7_protocol","tcp_flags":12,"icmp_type":13,"icmp_code":14,"ip_dscp":15,"ip_ttl":16,)"
    R"("l3_protocol":17,"src_is_bogon":true,"dst_is_bogon":false,"tls_sni":"tls_sni","http_host":"http_host",)"
    R"("ja4":"ja4","ja4s":"ja4s","ja3":"ja3","ja3s":"ja3s","ja4h":"ja4h","tls_version":27,"tls_alpn":"tls_alpn",)"
    R"("http_method":"http_method","http_path":"http_path","http_user_agent":"http_user_agent",)"
    R"("dns_qname":"dns_qname","dns_qtype":33,"ssh_banner":"ssh_banner","snmp_community":"snmp_community",)"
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
    R"("content_class":"content_class","dlp_match":"dlp_match","ip_options":"ip_options",)"
    R"("rdp_cookie":"rdp_cookie","tcp_opts_fp":"tcp_opts_fp","ip_fragmented":false,"tiny_fragment":true,)"
    R"("tcp_urgent":false,"ech_present":true,"overlap_seen":false,"port_l7_mismatch":true,"from_internet":false,)"
    R"("unusual_location":true,"suspicious_lineage":false,"code_signed":true,"containerized_unattributed":false,)"
    R"("payload_preview":"payload_preview","direction":"direction","matched_rule":"matched_rule",)"
    R"("bytes_total":99,"packets_total":100})";

TEST(WirePacketEventWriter, EveryFieldSetGolden) {
  const auto e = every_field_distinct();
  EXPECT_EQ(write(e), kEveryFieldGolden);
  // The stored form is the same text without the payload excerpt.
  std::string want(kEveryFieldGolden);
  const std::string_view preview = R"("payload_preview":"payload_preview",)";
  want.erase(want.find(preview), preview.size());
  std::string stored;
  serialize_wire_packet_event_without_payload(e, stored);
  EXPECT_EQ(stored, want);
}

// The binding names every member (a member added to the struct alone makes
// it fail to compile), and the table holds as many entries, one per member.
TEST(WirePacketEventFields, OneEntryPerMemberInDeclarationOrder) {
  WirePacketEvent e;
  auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11,
         m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23,
         m24, m25, m26, m27, m28, m29, m30, m31, m32, m33, m34, m35,
         m36, m37, m38, m39, m40, m41, m42, m43, m44, m45, m46, m47,
         m48, m49, m50, m51, m52, m53, m54, m55, m56, m57, m58, m59,
         m60, m61, m62, m63, m64, m65, m66, m67, m68, m69, m70, m71,
         m72, m73, m74, m75, m76, m77, m78, m79, m80, m81, m82, m83,
         m84, m85, m86, m87, m88, m89, m90, m91, m92, m93, m94, m95,
         m96, m97, m98, m99, m100] = e;
  EXPECT_TRUE(common::table_test::members_in_declaration_order(e, wire_packet_event_fields, &m0, &m100));
}

TEST(WirePacketEventMatcher, ExactKeysOnly) {
  EXPECT_EQ(match_wire_packet_event_field("kind"), 0u);
  EXPECT_EQ(match_wire_packet_event_field("packets_total"), 100u);
  EXPECT_EQ(match_wire_packet_event_field("containerized_unattributed"), 95u);
  EXPECT_EQ(match_wire_packet_event_field("Kind"), std::nullopt);
  EXPECT_EQ(match_wire_packet_event_field("kind "), std::nullopt);
  EXPECT_EQ(match_wire_packet_event_field("dst_country"), std::nullopt);
  EXPECT_EQ(match_wire_packet_event_field(std::string(200, 'a')), std::nullopt);
  for (std::size_t i = 0; i < wire_packet_event_field_count; ++i)
    EXPECT_EQ(match_wire_packet_event_field(wire_packet_event_key(i)), i);
}

TEST(WirePacketEventReader, SevenRequiredKeysGiveDefaults) {
  auto r = parse_wire_packet_event(object());
  ASSERT_TRUE(r) << r.error().message;
  WirePacketEvent want;
  want.kind = "created";
  want.src = "1.2.3.4:5";
  want.dst = "5.6.7.8:80";
  want.protocol = "Tcp";
  want.verdict = "Allow";
  want.dst_port = 80;
  want.timestamp_ms = 1;
  EXPECT_EQ(*r, want);
  EXPECT_FALSE(r->src_is_bogon);
  EXPECT_FALSE(r->direction.has_value());
}

TEST(WirePacketEventReader, ErrorMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"src":"a","dst":"b","protocol":"Tcp","verdict":"Allow","dst_port":1})", "missing field `kind`"},
      {R"({"kind":"x","src":"a","dst":"b","protocol":"Tcp","verdict":"Allow","timestamp_ms":1})", "missing field `dst_port`"},
      {object(R"("src":"again")"), "duplicate field `src`"},
      {object(R"("ja3":null,"ja3":"x")"), "duplicate field `ja3`"},
      {object(R"("icmp_type":256)"), "invalid value: integer `256`, expected u8"},
      {R"(["created","a","b","Tcp","Allow",80])", "invalid length 6, expected struct WirePacketEvent with 101 elements"},
      {"42", "invalid type: integer `42`, expected struct WirePacketEvent"},
      {object(R"("src_is_bogon":null)"), "invalid type: null, expected a boolean"},
      {R"({"kind":null,"src":"a"})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(WirePacketEventReader, IntegerRanges) {
  const std::string bad_ports[] = {"65536", "-1", "80.5", "\"80\"", "1e2", "null"};
  for (const auto& p : bad_ports) {
    std::string text = R"({"kind":"c","src":"a","dst":"b","protocol":"Tcp","verdict":"Allow","timestamp_ms":1,"dst_port":)" + p + "}";
    EXPECT_FALSE(parse_wire_packet_event(text)) << p;
  }
  auto wide = parse_wire_packet_event(object(R"("tcp_flags":256)"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->tcp_flags, 256);
}

TEST(WirePacketEventReader, UnknownKeysAndVocabularyTextsPassThrough) {
  auto r = parse_wire_packet_event(
      R"({"dst_country":"DE","dst_asn":3320,"dst_asn_org":{"a":[1,2]},"kind":"weird","src":"a","dst":"b",)"
      R"("protocol":"Sctp","verdict":"Quarantine","dst_port":1,"timestamp_ms":2,"direction":""})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->kind, "weird");
  EXPECT_EQ(r->verdict, "Quarantine");
  EXPECT_EQ(r->direction, "");
}

TEST(WirePacketEventReader, ArrayLengths) {
  auto seven = parse_wire_packet_event(R"(["created","a","b","Tcp","Allow",80,1])");
  ASSERT_TRUE(seven) << seven.error().message;
  EXPECT_EQ(seven->dst_port, 80);
  EXPECT_FALSE(seven->duration_ms);

  std::string full = R"(["created","a","b","Tcp","Allow",80,1)";
  for (int i = 7; i < 101; ++i) full += ",null";
  // Two bogon flags and the direction stand among the nulls; give them values.
  auto r = parse_wire_packet_event(full + "]");
  ASSERT_FALSE(r);  // null is no bool
  std::string ok = R"(["created","a","b","Tcp","Allow",80,1)";
  for (int i = 7; i < 101; ++i) ok += (i == 18 || i == 19) ? ",true" : ",null";
  auto all = parse_wire_packet_event(ok + "]");
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_TRUE(all->dst_is_bogon);
  EXPECT_EQ(error_of(ok + ",null]"), "invalid length 102, expected struct WirePacketEvent with 101 elements");
}

TEST(WirePacketEventReader, TrailingTextIsRefused) {
  EXPECT_EQ(error_of(object() + " x"), "trailing characters");
  EXPECT_TRUE(parse_wire_packet_event(" \n" + object() + " \r\n"));
}

// Random records survive a write and a read unchanged.
TEST(WirePacketEventRoundTrip, RandomRecords) {
  std::mt19937_64 rng(20261214);
  auto text = [&] {
    std::string s;
    const auto n = rng() % 12;
    for (std::size_t i = 0; i < n; ++i) {
      switch (rng() % 5) {
        case 0: s.push_back(static_cast<char>(rng() % 32)); break;
        case 1: s += "\\\""; break;
        case 2: s += "\xc3\xa9\xe2\x82\xac"; break;
        default: s.push_back(static_cast<char>(' ' + rng() % 95));
      }
    }
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    WirePacketEvent e;
    const bool present = round % 3 != 0;
    auto fill = [&](auto& f) {
      using T = std::remove_reference_t<decltype(f)>;
      const bool set = present && rng() % 2;
      if constexpr (std::is_same_v<T, std::string>) f = text();
      else if constexpr (std::is_same_v<T, std::optional<std::string>>) { if (set) f = text(); }
      else if constexpr (std::is_same_v<T, bool>) f = rng() % 2 == 0;
      else if constexpr (std::is_same_v<T, std::optional<bool>>) { if (set) f = rng() % 2 == 0; }
      else if constexpr (std::is_integral_v<T>) f = static_cast<T>(rng());
      else { if (set) f = static_cast<typename T::value_type>(rng()); }
    };
    common::for_each_field(wire_packet_event_fields, [&](const auto& field) { fill(e.*field.member); });
    std::string out = "junk";
    serialize_wire_packet_event(e, out);
    auto back = parse_wire_packet_event(std::string_view(out).substr(4));
    ASSERT_TRUE(back) << back.error().message << "\n" << out;
    EXPECT_EQ(*back, e) << out;
  }
}

}  // namespace
}  // namespace quarnel::wire
