#include "protocol/extractor_dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/enums.h"
#include "protocol/content_summary.h"
#include "protocol/tests/payload_builder.h"

namespace quarnel::protocol {
namespace {

using config::L7Protocol;
using core::FlowMetadata;
using core::MetaText;
using testing::Payload;
using testing::text;

Payload dns_response() {
  return Payload()
      .be16(1).be16(0x8180).be16(1).be16(1).be16(0).be16(0)
      .u8(3).str("WWW").u8(7).str("example").u8(3).str("com").u8(0).be16(1).be16(1)
      .be16(0xC00C).be16(1).be16(1).be32(60).be16(4).u8(192).u8(0).u8(2).u8(7);
}

TEST(ExtractorDispatch, FillsTheNamedFields) {
  struct Case {
    L7Protocol l7;
    Payload payload;
    MetaText field;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {L7Protocol::Snmp, Payload{0x30, 0x0B, 0x02, 0x01, 0x01, 0x04, 0x06}.str("public"), MetaText::snmp_community, "public"},
      {L7Protocol::Syslog, text("<13>1 - host1 - - - -"), MetaText::syslog_host, "host1"},
      {L7Protocol::Ssdp, text("M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n"), MetaText::ssdp_st, "ssdp:all"},
      {L7Protocol::Tftp, Payload{0, 1}.str("a.bin").u8(0), MetaText::tftp_filename, "read:a.bin"},
      {L7Protocol::Memcached, text("get k\r\n"), MetaText::memcached_cmd, "get:k"},
      {L7Protocol::Smtp, text("220 mx ready\r\n"), MetaText::service_banner, "220 mx ready"},
      {L7Protocol::Irc, text("NICK n\r\n"), MetaText::irc_nick, "n"},
      {L7Protocol::Rtsp, text("PLAY rtsp://c/s RTSP/1.0\r\n"), MetaText::rtsp_url, "rtsp://c/s"},
      {L7Protocol::Modbus, Payload{0, 1, 0, 0, 0, 6, 1, 5}, MetaText::modbus_fn, "write-single-coil"},
      {L7Protocol::Iec104, Payload{0x68, 4, 0, 0, 0, 0, 103}, MetaText::iec104_asdu, "clock-sync"},
      {L7Protocol::Dnp3, Payload{0x05, 0x64}.pad_to(12).u8(13), MetaText::dnp3_fn, "cold-restart"},
  };
  for (const auto& c : cases) {
    FlowMetadata meta;
    EXPECT_TRUE(apply_udp_extractors(meta, c.l7, c.payload));
    EXPECT_EQ(meta.texts.get(c.field), c.expected) << config::enum_name(c.l7);
    EXPECT_EQ(__builtin_popcountll(meta.texts.present_mask()), 1) << config::enum_name(c.l7);
  }
}

TEST(ExtractorDispatch, AbsentResultClearsTheField) {
  FlowMetadata meta;
  meta.set_snmp_community("old");
  meta.set_tls_sni("kept.example");
  apply_udp_extractors(meta, L7Protocol::Snmp, text("not snmp"));
  EXPECT_FALSE(meta.snmp_community());
  EXPECT_EQ(meta.tls_sni(), "kept.example");
}

TEST(ExtractorDispatch, SipAndKerberosFillEachFieldOnItsOwn) {
  FlowMetadata meta;
  meta.set_sip_call_id("old");
  apply_udp_extractors(meta, L7Protocol::Sip, text("SIP/2.0 200 OK\r\nFrom: <sip:a@x>\r\n\r\n"));
  EXPECT_EQ(meta.sip_from(), "sip:a@x");
  EXPECT_FALSE(meta.sip_to());
  EXPECT_FALSE(meta.sip_call_id());
}

TEST(ExtractorDispatch, DnsFieldsAreOnlySet) {
  FlowMetadata meta;
  EXPECT_TRUE(apply_udp_extractors(meta, L7Protocol::Mdns, dns_response()));
  EXPECT_EQ(meta.dns_qname(), "www.example.com");
  EXPECT_EQ(meta.dns_qtype, 1);
  EXPECT_EQ(meta.dns_answers(), "192.0.2.7");
  apply_udp_extractors(meta, L7Protocol::Dns, text("garbage"));
  EXPECT_EQ(meta.dns_qname(), "www.example.com");
  EXPECT_EQ(meta.dns_answers(), "192.0.2.7");
}

TEST(ExtractorDispatch, ProtocolsWithoutExtractorsAreUntouched) {
  for (L7Protocol l7 : {L7Protocol::Ntp, L7Protocol::Quic, L7Protocol::Vxlan, L7Protocol::Geneve, L7Protocol::Unknown,
                        L7Protocol::Ssh, L7Protocol::Rdp}) {
    FlowMetadata meta;
    meta.set_rdp_cookie("x");
    const FlowMetadata before = meta;
    EXPECT_FALSE(apply_udp_extractors(meta, l7, text("SSH-2.0-x\r\n"))) << config::enum_name(l7);
    EXPECT_EQ(meta, before);
  }
}

TEST(ContentSummaryStore, FirstValueKeptAndEncryptedNotScanned) {
  const Payload card = text("pay 4111 1111 1111 1111 now, and some more text to pass the class threshold!!");
  FlowMetadata meta;
  store_payload_preview(meta, Payload{0x00, 0xAB, 0xFF});
  store_payload_preview(meta, Payload{0x01});
  EXPECT_EQ(meta.payload_preview(), "00abff");
  store_content_summary(meta, card, L7Protocol::Http);
  EXPECT_EQ(meta.content_class(), "cleartext");
  EXPECT_EQ(meta.dlp_match(), "credit-card");

  // A context already classed "encrypted" is never scanned.
  FlowMetadata tls;
  tls.set_content_class("encrypted");
  store_content_summary(tls, card, L7Protocol::Https);
  EXPECT_EQ(tls.content_class(), "encrypted");
  EXPECT_FALSE(tls.dlp_match());

  // An existing mark is kept.
  FlowMetadata marked;
  marked.set_dlp_match("jwt");
  store_content_summary(marked, card, L7Protocol::Http);
  EXPECT_EQ(marked.dlp_match(), "jwt");

  FlowMetadata empty;
  store_payload_preview(empty, Payload{});
  store_content_summary(empty, Payload{}, L7Protocol::Http);
  EXPECT_TRUE(empty.texts.empty());
}

}  // namespace
}  // namespace quarnel::protocol
