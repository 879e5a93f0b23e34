#include "core/flow_model.h"

#include <gtest/gtest.h>

namespace quarnel::core {
namespace {

TEST(FlowModel, VerdictNamesInOrder) {
  const char* names[] = {"Accept", "Block", "Drop", "RerouteDNS", "RerouteTunnel", "RateLimited"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(verdict_name(static_cast<Verdict>(i)), names[i]);
  EXPECT_EQ(flow_event_kind_text(FlowEventKind::Created), "created");
  EXPECT_EQ(flow_event_kind_text(FlowEventKind::Updated), "updated");
  EXPECT_EQ(flow_event_kind_text(FlowEventKind::Closed), "closed");
}

TEST(FlowModel, MetaTextNamesFollowRecordOrder) {
  EXPECT_EQ(meta_text_name(MetaText::tls_sni), "tls_sni");
  EXPECT_EQ(static_cast<int>(MetaText::payload_preview), 63);
  EXPECT_EQ(meta_text_name(MetaText::payload_preview), "payload_preview");
  EXPECT_EQ(static_cast<int>(MetaText::http2_authority), 55);
  EXPECT_EQ(meta_text_name(MetaText::dlp_match), "dlp_match");
}

TEST(FlowModel, UnclassifiedIsNotUnknown) {
  FlowMetadata m;
  EXPECT_EQ(m.l7_protocol_byte(), 107);
  EXPECT_EQ(l7_protocol_text(m.l7_protocol), std::nullopt);
  m.l7_protocol = L7Protocol::Unknown;
  EXPECT_EQ(m.l7_protocol_byte(), 106);
  EXPECT_EQ(l7_protocol_text(m.l7_protocol), "Unknown");
  EXPECT_EQ(l7_protocol_text(L7Protocol::BitTorrentDht), "BitTorrentDht");
}

TEST(FlowModel, MetaTextsSetGetReplaceClear) {
  FlowMetadata m;
  EXPECT_FALSE(m.tls_sni());
  EXPECT_TRUE(m.set_tls_sni("example.com"));
  EXPECT_TRUE(m.set_ja4("t13d1516h2_8daaf6152771_b186095e22b6"));
  EXPECT_TRUE(m.set_payload_preview(""));
  EXPECT_EQ(m.tls_sni(), "example.com");
  EXPECT_EQ(m.payload_preview(), "");  // present and empty is not absent
  EXPECT_FALSE(m.http_host());
  EXPECT_TRUE(m.set_tls_sni("b.example"));  // replaced, others intact
  EXPECT_EQ(m.tls_sni(), "b.example");
  EXPECT_EQ(m.ja4(), "t13d1516h2_8daaf6152771_b186095e22b6");
  m.texts.clear(MetaText::ja4);
  EXPECT_FALSE(m.ja4());
  EXPECT_EQ(m.tls_sni(), "b.example");
  EXPECT_EQ(m.texts.present_mask(), (1ull << 0) | (1ull << 63));
  EXPECT_FALSE(m.texts.set(MetaText::dns_qname, std::string(FlowMetaTexts::kMaxLen + 1, 'a')));
  EXPECT_FALSE(m.dns_qname());
}

TEST(FlowModel, CloneIsDeepAndOrderInsensitiveEqual) {
  FlowMetadata a;
  a.set_http_host("h");
  a.set_tls_sni("s");
  a.tcp_flags = 0x12;
  a.ech_present = false;
  a.l7_protocol = L7Protocol::Https;
  FlowMetadata b = clone_flow_metadata(a);
  EXPECT_EQ(a, b);
  b.set_tls_sni("other");
  EXPECT_EQ(a.tls_sni(), "s");
  EXPECT_NE(a, b);
  FlowMetadata c;  // same texts, set in the other order
  c.set_tls_sni("s");
  c.set_http_host("h");
  c.tcp_flags = 0x12;
  c.ech_present = false;
  c.l7_protocol = L7Protocol::Https;
  EXPECT_EQ(a, c);
}

TEST(FlowModel, MetadataStaysCompact) {
  // All 64 texts absent cost no allocation and little space per copy.
  EXPECT_LE(sizeof(FlowMetadata), 96u);
}

TEST(FlowModel, KeysDifferingOnlyInScopeIdAreDifferent) {
  std::array<std::uint8_t, 16> fe80{0xfe, 0x80};
  fe80[15] = 1;
  FlowKey a{{IpAddress::v6(fe80), 1, 0, 1}, {IpAddress::v6(fe80), 2, 0, 1}, Protocol::Udp};
  FlowKey b = a;
  b.src.scope_id = 2;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.reversed().src, a.dst);
  EXPECT_EQ(a.reversed().reversed(), a);
}

}  // namespace
}  // namespace quarnel::core
