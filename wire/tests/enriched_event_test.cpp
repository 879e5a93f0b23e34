#include "wire/enriched_event.h"

#include <gtest/gtest.h>

#include <string>

#include "common/tests/field_table_testing.h"
#include "wire/enriched_event_fields.h"

namespace quarnel::wire {
namespace {

EnrichedPacketEvent created_tcp() {
  EnrichedPacketEvent e;
  e.kind = "created";
  e.src = "192.168.1.20:50123";
  e.dst = "[2001:db8::1]:443";
  e.protocol = "Tcp";
  e.verdict = "Allow";
  e.dst_port = 443;
  e.timestamp_ms = 1765700000000;
  e.direction = "Outbound";
  return e;
}

std::string write(const EnrichedPacketEvent& e) {
  std::string out;
  serialize_enriched_packet_event(e, out);
  return out;
}

TEST(EnrichedPacketEvent, CreatedTcpFlowHasThirtyOneKeys) {
  EXPECT_EQ(write(created_tcp()),
            R"({"kind":"created","src":"192.168.1.20:50123","dst":"[2001:db8::1]:443","protocol":"Tcp",)"
            R"("verdict":"Allow","duration_ms":null,"dst_port":443,"timestamp_ms":1765700000000,"process_path":null,)"
            R"("user_name":null,"domain":null,"l7_protocol":null,"tcp_flags":null,"icmp_type":null,)"
            R"("src_is_bogon":false,"dst_is_bogon":false,"tls_sni":null,"http_host":null,"dhcp_hostname":null,)"
            R"("sip_from":null,"sip_to":null,"sip_call_id":null,"service_banner":null,"http_status":null,)"
            R"("kerberos_realm":null,"kerberos_principal":null,"ja4":null,"direction":"Outbound",)"
            R"("matched_rule":null,"bytes_total":0,"packets_total":0})");
}

TEST(EnrichedPacketEvent, PresentZeroAndEscapes) {
  auto e = created_tcp();
  e.icmp_code = 0;
  e.tcp_flags = 18;
  e.process_path = R"(C:\Windows\System32\svchost.exe)";
  const auto text = write(e);
  EXPECT_NE(text.find(R"("tcp_flags":18,"icmp_type":null,"icmp_code":0,"src_is_bogon")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("process_path":"C:\\Windows\\System32\\svchost.exe")"), std::string::npos) << text;
}

TEST(EnrichedPacketEvent, FullRecordHas104KeysInItsOwnOrder) {
  auto e = created_tcp();
  auto set = [](auto& f) {
    using T = std::remove_reference_t<decltype(f)>;
    if constexpr (std::is_same_v<T, std::optional<std::string>>) f = "t";
    else if constexpr (std::is_same_v<T, std::optional<bool>>) f = true;
    else if constexpr (common::is_optional<T>::value) f = 5;
  };
  common::for_each_field(enriched_packet_event_fields, [&](const auto& field) { set(e.*field.member); });
  const auto text = write(e);
  std::size_t keys = 0;
  for (auto at = text.find("\":"); at != std::string::npos; at = text.find("\":", at + 1)) ++keys;
  EXPECT_EQ(keys, 104u);
  EXPECT_TRUE(text.ends_with(R"("bytes_total":0,"packets_total":0,"dst_country":"t","dst_asn":5,"dst_asn_org":"t"})"))
      << text;
  const auto pos = [&](std::string_view key) { return text.find("\"" + std::string(key) + "\":"); };
  EXPECT_LT(pos("verdict"), pos("duration_ms"));
  EXPECT_LT(pos("duration_ms"), pos("dst_port"));
  EXPECT_LT(pos("dns_qtype"), pos("dns_answers"));
  EXPECT_LT(pos("tls_version"), pos("tls_alpn"));
  EXPECT_LT(pos("http_user_agent"), pos("ja4"));
  EXPECT_LT(pos("ja4"), pos("ja4s"));
  EXPECT_EQ(text.find("null"), std::string::npos);
}

TEST(EnrichedPacketEvent, EveryFieldSetGolden) {
  const auto e = common::table_test::with_distinct_fields<EnrichedPacketEvent>(enriched_packet_event_fields);
  EXPECT_EQ(write(e),
            R"({"kind":"kind","src":"src","dst":"dst","protocol":"protocol","verdict":"verdict","duration_ms":5,)"
            R"("dst_port":6,"timestamp_ms":7,"process_path":"process_path","user_name":"user_name","domain":"domain",)"
            R"("l7_protocol":"l7_protocol","tcp_flags":12,"icmp_type":13,"icmp_code":14,"ip_dscp":15,"ip_ttl":16,)"
            R"("l3_protocol":17,"src_is_bogon":true,"dst_is_bogon":false,"tls_sni":"tls_sni","tls_version":21,)"
            R"("tls_alpn":"tls_alpn","http_host":"http_host","dns_qname":"dns_qname","dns_qtype":25,)"
            R"("dns_answers":"dns_answers","tls_cert_subject":"tls_cert_subject","ssh_banner":"ssh_banner",)"
            R"("rdp_cookie":"rdp_cookie","snmp_community":"snmp_community","dhcp_hostname":"dhcp_hostname",)"
            R"("sip_from":"sip_from","sip_to":"sip_to","sip_call_id":"sip_call_id","service_banner":"service_banner",)"
            R"("http_status":"http_status","kerberos_realm":"kerberos_realm","kerberos_principal":"kerberos_principal",)"
            R"("smb_share":"smb_share","ldap_bind_dn":"ldap_bind_dn","db_user":"db_user","radius_user":"radius_user",)"
            R"("irc_nick":"irc_nick","stomp_login":"stomp_login","redis_user":"redis_user","mssql_user":"mssql_user",)"
            R"("xmpp_jid":"xmpp_jid","mongodb_user":"mongodb_user","modbus_fn":"modbus_fn","dnp3_fn":"dnp3_fn",)"
            R"("s7comm_fn":"s7comm_fn","iec104_asdu":"iec104_asdu","bacnet_service":"bacnet_service",)"
            R"("enip_command":"enip_command","opcua_endpoint":"opcua_endpoint","mqtt_client":"mqtt_client",)"
            R"("coap_uri":"coap_uri","stun_user":"stun_user","ip_fragmented":false,"netbios_name":"netbios_name",)"
            R"("ipmi_user":"ipmi_user","memcached_cmd":"memcached_cmd","ssdp_st":"ssdp_st","dhcpv6_fqdn":"dhcpv6_fqdn",)"
            R"("tftp_filename":"tftp_filename","rtsp_url":"rtsp_url","syslog_host":"syslog_host",)"
            R"("iscsi_iqn":"iscsi_iqn","oracle_service":"oracle_service","amqp_login":"amqp_login",)"
            R"("rsync_module":"rsync_module","smb_command":"smb_command","http2_authority":"http2_authority",)"
            R"("content_class":"content_class","dlp_match":"dlp_match","ip_options":"ip_options","tiny_fragment":false,)"
            R"("tcp_urgent":true,"ech_present":false,"overlap_seen":true,"port_l7_mismatch":false,)"
            R"("tcp_opts_fp":"tcp_opts_fp","ja3":"ja3","ja3s":"ja3s","ja4h":"ja4h","http_method":"http_method",)"
            R"("http_path":"http_path","http_user_agent":"http_user_agent","ja4":"ja4","ja4s":"ja4s",)"
            R"("from_internet":false,"unusual_location":true,"suspicious_lineage":false,"code_signed":true,)"
            R"("containerized_unattributed":false,"payload_preview":"payload_preview","direction":"direction",)"
            R"("matched_rule":"matched_rule","bytes_total":99,"packets_total":100,"dst_country":"dst_country",)"
            R"("dst_asn":102,"dst_asn_org":"dst_asn_org"})");
}

// The binding names every member (a member added to the struct alone makes
// it fail to compile), and the table holds as many entries, one per member.
TEST(EnrichedPacketEventFields, OneEntryPerMemberInDeclarationOrder) {
  EnrichedPacketEvent e;
  auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11,
         m12, m13, m14, m15, m16, m17, m18, m19, m20, m21, m22, m23,
         m24, m25, m26, m27, m28, m29, m30, m31, m32, m33, m34, m35,
         m36, m37, m38, m39, m40, m41, m42, m43, m44, m45, m46, m47,
         m48, m49, m50, m51, m52, m53, m54, m55, m56, m57, m58, m59,
         m60, m61, m62, m63, m64, m65, m66, m67, m68, m69, m70, m71,
         m72, m73, m74, m75, m76, m77, m78, m79, m80, m81, m82, m83,
         m84, m85, m86, m87, m88, m89, m90, m91, m92, m93, m94, m95,
         m96, m97, m98, m99, m100, m101, m102, m103] = e;
  EXPECT_TRUE(common::table_test::members_in_declaration_order(e, enriched_packet_event_fields, &m0, &m103));
}

TEST(PacketEventRecord, DirectionDefaultsAndFieldsCarryOver) {
  auto read = parse_wire_packet_event(
      R"({"kind":"updated","src":"a","dst":"b","protocol":"Udp","verdict":"Block","dst_port":53,"timestamp_ms":9,)"
      R"("tcp_flags":300,"l7_protocol":"Dns","bytes_total":10})");
  ASSERT_TRUE(read) << read.error().message;
  const auto copy = *read;
  auto record = wire_packet_event_to_record(std::move(*read));
  EXPECT_EQ(record.direction(), "Unknown");
  EXPECT_EQ(record.event().tcp_flags, 300);
  EXPECT_EQ(record.event().l7_protocol, "Dns");
  EXPECT_EQ(record.event().bytes_total, 10u);
  auto expected = copy;
  expected.direction = "Unknown";
  EXPECT_EQ(record.event(), expected);
  std::string out;
  serialize_packet_event_record(record, out);
  EXPECT_NE(out.find(R"("direction":"Unknown","matched_rule":null,"bytes_total":10})"), std::string::npos) << out;
  const auto twin = record.clone();
  EXPECT_EQ(twin, record);

  auto empty_direction = copy;
  empty_direction.direction = "";
  EXPECT_EQ(wire_packet_event_to_record(std::move(empty_direction)).direction(), "");
}

// The engine's record in the wire form: every shared fact carried over, the
// enrichment left out, the totals present, the flags widened.
TEST(EnrichedPacketEvent, WireFormKeepsEverySharedFact) {
  EnrichedPacketEvent e = created_tcp();
  e.tcp_flags = 0x12;
  e.bytes_total = 1500;
  e.packets_total = 3;
  e.process_path = "C:\\app.exe";
  e.ja4 = "t13d";
  e.payload_preview = "GET /";
  e.dst_country = "NL";
  e.dst_asn = 64500;
  const WirePacketEvent w = enriched_to_wire_packet_event(e);
  EXPECT_EQ(w.tcp_flags, std::optional<std::uint16_t>(0x12));
  EXPECT_EQ(w.bytes_total, std::optional<std::uint64_t>(1500));
  EXPECT_EQ(w.packets_total, std::optional<std::uint64_t>(3));
  EXPECT_EQ(w.direction, std::optional<std::string>("Outbound"));
  EXPECT_EQ(w.process_path, e.process_path);
  EXPECT_EQ(w.ja4, e.ja4);
  EXPECT_EQ(w.payload_preview, e.payload_preview);
  std::string line;
  serialize_wire_packet_event(w, line);
  EXPECT_EQ(line.find("dst_country"), std::string::npos) << line;
  auto back = parse_wire_packet_event(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, w);
  // The form kept on disk differs only by the payload excerpt.
  std::string stored;
  serialize_wire_packet_event_without_payload(w, stored);
  WirePacketEvent without = w;
  without.payload_preview.reset();
  std::string expected;
  serialize_wire_packet_event(without, expected);
  EXPECT_EQ(stored, expected);
  EXPECT_NE(line, stored);
}

}  // namespace
}  // namespace quarnel::wire
