#include "core/flow_event_record.h"

#include <gtest/gtest.h>

#include "common/tests/field_table_testing.h"
#include "config/ip_address.h"

namespace quarnel::core {
namespace {

using namespace std::chrono_literals;

FlowEvent tcp_event(FlowEventKind kind) {
  FlowEvent e;
  e.kind = kind;
  e.key = FlowKey{{*config::parse_ip_address("192.168.1.20"), 50000},
                  {*config::parse_ip_address("93.184.216.34"), 443},
                  Protocol::Tcp};
  e.verdict = Verdict::Block;
  e.direction = Direction::Outbound;
  e.dst_is_bogon = false;
  e.src_is_bogon = true;
  e.timestamp_ms = 1'700'000'000'123;
  e.process_path = "C:\\Apps\\browser.exe";
  e.user_name = "alice";
  e.domain = "example.com";
  e.matched_rule = "block-443";
  e.bytes = 1500;
  e.packets = 3;
  e.duration = 2s + 500ms + 500us;
  return e;
}

TEST(FlowEventToPacketEvent, CommonFields) {
  FlowEvent ev = tcp_event(FlowEventKind::Updated);
  ev.meta.l7_protocol = L7Protocol::Https;
  ev.meta.tcp_flags = 0x18;
  ev.meta.icmp_code = 0;
  ev.meta.ip_dscp = 46;
  ev.meta.ip_ttl = 64;
  ev.meta.ip_protocol = 6;
  ev.meta.tls_version = 0x0304;
  ev.meta.dns_qtype = 28;
  ASSERT_TRUE(ev.meta.set_tls_sni("example.com"));
  ASSERT_TRUE(ev.meta.set_payload_preview("GET /"));
  ASSERT_TRUE(ev.meta.set_db_user("sa"));
  ev.meta.code_signed = false;
  ev.meta.from_internet = true;

  const wire::EnrichedPacketEvent p = flow_event_to_packet_event(ev);
  EXPECT_EQ(p.kind, "updated");
  EXPECT_EQ(p.src, "192.168.1.20:50000");
  EXPECT_EQ(p.dst, "93.184.216.34:443");
  EXPECT_EQ(p.protocol, "Tcp");
  EXPECT_EQ(p.verdict, "Block");
  EXPECT_EQ(p.direction, "Outbound");
  EXPECT_EQ(p.dst_port, 443);
  EXPECT_EQ(p.timestamp_ms, 1'700'000'000'123u);
  EXPECT_EQ(p.process_path, "C:\\Apps\\browser.exe");
  EXPECT_EQ(p.user_name, "alice");
  EXPECT_EQ(p.domain, "example.com");
  EXPECT_EQ(p.l7_protocol, "Https");
  EXPECT_EQ(p.tcp_flags, 0x18);
  EXPECT_EQ(p.icmp_type, std::nullopt);
  EXPECT_EQ(p.icmp_code, 0);
  EXPECT_EQ(p.ip_dscp, 46);
  EXPECT_EQ(p.ip_ttl, 64);
  EXPECT_EQ(p.l3_protocol, 6);
  EXPECT_TRUE(p.src_is_bogon);
  EXPECT_FALSE(p.dst_is_bogon);
  EXPECT_EQ(p.tls_version, 0x0304);
  EXPECT_EQ(p.dns_qtype, 28);
  EXPECT_EQ(p.tls_sni, "example.com");
  EXPECT_EQ(p.payload_preview, "GET /");
  EXPECT_EQ(p.db_user, "sa");
  EXPECT_EQ(p.http_host, std::nullopt);
  EXPECT_EQ(p.code_signed, false);
  EXPECT_EQ(p.from_internet, true);
  EXPECT_EQ(p.unusual_location, std::nullopt);
  EXPECT_EQ(p.duration_ms, std::nullopt);
  EXPECT_EQ(p.bytes_total, 1500u);
  EXPECT_EQ(p.packets_total, 3u);
  EXPECT_EQ(p.matched_rule, "block-443");
  EXPECT_EQ(p.dst_country, std::nullopt);
  EXPECT_EQ(p.dst_asn, std::nullopt);
  EXPECT_EQ(p.dst_asn_org, std::nullopt);
}

TEST(FlowEventToPacketEvent, EveryMetadataTextAndFactIsCarried) {
  FlowEvent ev = tcp_event(FlowEventKind::Created);
  for (std::size_t i = 0; i < kMetaTextCount; ++i) {
    const auto id = static_cast<MetaText>(i);
    ASSERT_TRUE(ev.meta.texts.set(id, std::string(meta_text_name(id)) + "-value"));
  }
  ev.meta = common::table_test::with_distinct_fields(flow_metadata_fields, std::move(ev.meta));
  const wire::EnrichedPacketEvent p = flow_event_to_packet_event(ev);
#define QUARNEL_X(name, kind) EXPECT_EQ(p.name, std::string(#name) + "-value") << #name;
  QUARNEL_FLOW_META_TEXTS(QUARNEL_X)
#undef QUARNEL_X
  // Each fact has a value of its own (its position in the table; flags
  // alternate), so a fact carried under another key shows.
  EXPECT_EQ(p.tls_version, 0);
  EXPECT_EQ(p.dns_qtype, 1);
  EXPECT_EQ(p.tcp_flags, 2);
  EXPECT_EQ(p.icmp_type, 3);
  EXPECT_EQ(p.icmp_code, 4);
  EXPECT_EQ(p.ip_dscp, 5);
  EXPECT_EQ(p.ip_ttl, 6);
  EXPECT_EQ(p.l3_protocol, 7);
  EXPECT_EQ(p.from_internet, true);
  EXPECT_EQ(p.unusual_location, false);
  EXPECT_EQ(p.suspicious_lineage, true);
  EXPECT_EQ(p.code_signed, false);
  EXPECT_EQ(p.containerized_unattributed, true);
  EXPECT_EQ(p.ip_fragmented, false);
  EXPECT_EQ(p.tiny_fragment, true);
  EXPECT_EQ(p.tcp_urgent, false);
  EXPECT_EQ(p.ech_present, true);
  EXPECT_EQ(p.overlap_seen, false);
  EXPECT_EQ(p.port_l7_mismatch, true);
}

// Every member but the packed texts and the classification is in the table,
// in declaration order; the binding fails to compile once a member is added.
TEST(FlowEventToPacketEvent, MetadataTableHoldsEveryPlainMember) {
  FlowMetadata meta;
  auto& [texts, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
         l7_protocol] = meta;
  EXPECT_EQ(static_cast<const void*>(&texts), &meta.texts);
  EXPECT_EQ(static_cast<const void*>(&l7_protocol), &meta.l7_protocol);
  EXPECT_TRUE(common::table_test::members_in_declaration_order(meta, flow_metadata_fields, &m1, &m19));
}

TEST(FlowEventToPacketEvent, CreatedOfAnUnclassifiedFlow) {
  FlowEvent ev = tcp_event(FlowEventKind::Created);
  const wire::EnrichedPacketEvent p = flow_event_to_packet_event(ev);
  EXPECT_EQ(p.kind, "created");
  EXPECT_EQ(p.l7_protocol, std::nullopt);
  EXPECT_EQ(p.bytes_total, 0u);  // Created carries no totals, whatever the event holds
  EXPECT_EQ(p.packets_total, 0u);
  EXPECT_EQ(p.duration_ms, std::nullopt);
  EXPECT_EQ(p.matched_rule, "block-443");
  // The event is read only.
  EXPECT_EQ(ev.process_path, "C:\\Apps\\browser.exe");
}

TEST(FlowEventToPacketEvent, ClosedCarriesDurationAndNoRule) {
  const wire::EnrichedPacketEvent p = flow_event_to_packet_event(tcp_event(FlowEventKind::Closed));
  EXPECT_EQ(p.kind, "closed");
  EXPECT_EQ(p.duration_ms, 2500u);  // 2.5005 s, rounded down
  EXPECT_EQ(p.matched_rule, std::nullopt);
  EXPECT_EQ(p.bytes_total, 1500u);
  EXPECT_EQ(p.packets_total, 3u);

  FlowEvent zero = tcp_event(FlowEventKind::Closed);
  zero.duration = 999'999ns;
  EXPECT_EQ(flow_event_to_packet_event(zero).duration_ms, 0u);
}

TEST(FlowEventToPacketEvent, Ipv6AddressesAndRawIpProtocol) {
  FlowEvent ev = tcp_event(FlowEventKind::Updated);
  ev.key = FlowKey{{*config::parse_ip_address("2001:DB8:0:0:0:0:0:1"), 50000},
                   {*config::parse_ip_address("2606:4700::6810:84e5"), 443},
                   Protocol::Udp};
  ev.meta.ip_protocol = 17;
  ev.verdict = Verdict::RerouteDNS;
  ev.direction = Direction::Unknown;
  const wire::EnrichedPacketEvent p = flow_event_to_packet_event(ev);
  EXPECT_EQ(p.src, "[2001:db8::1]:50000");
  EXPECT_EQ(p.dst, "[2606:4700::6810:84e5]:443");
  EXPECT_EQ(p.dst_port, 443);
  EXPECT_EQ(p.protocol, "Udp");
  EXPECT_EQ(p.l3_protocol, 17);
  EXPECT_EQ(p.verdict, "RerouteDNS");
  EXPECT_EQ(p.direction, "Unknown");
}

TEST(FlowEventToPacketEvent, SerialisedRecordKeepsTheWireLayout) {
  FlowEvent ev = tcp_event(FlowEventKind::Closed);
  ev.process_path.reset();
  std::string out;
  wire::serialize_enriched_packet_event(flow_event_to_packet_event(ev), out);
  const std::string head =
      R"({"kind":"closed","src":"192.168.1.20:50000","dst":"93.184.216.34:443","protocol":"Tcp","verdict":"Block","duration_ms":2500,)";
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_NE(out.find(R"("process_path":null,"user_name":"alice")"), std::string::npos);
  EXPECT_NE(out.find(R"("matched_rule":null,"bytes_total":1500,"packets_total":3})"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::core
