// Every extractor over truncated and damaged copies of well-formed messages
// of every protocol. Nothing is compared here: the point is that no input
// makes any extractor read outside its bytes (AddressSanitizer aborts the
// run if one does) or hang; each protocol's own table checks the values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/enums.h"
#include "protocol/content_summary.h"
#include "protocol/extractor_dispatch.h"
#include "protocol/messaging_extractors.h"
#include "protocol/session_extractors.h"
#include "protocol/tests/payload_builder.h"

namespace quarnel::protocol {
namespace {

using testing::ber;
using testing::Payload;
using testing::text;

std::vector<Payload> well_formed_messages() {
  using namespace std::string_literals;
  std::vector<Payload> out;
  // Naming and directory protocols.
  out.push_back(Payload().be16(1).be16(0x8180).be16(1).be16(2).be16(0).be16(0).u8(1).str("a").u8(0).be16(1).be16(1)
                    .be16(0xC00C).be16(1).be16(1).be32(1).be16(4).be32(0x0A000001)
                    .be16(0xC00C).be16(28).be16(1).be32(1).be16(16).be32(0x20010db8).zeros(12));
  out.push_back(Payload().u8(1).pad_to(236).u8(0x63).u8(0x82).u8(0x53).u8(0x63).u8(12).u8(2).str("pc").u8(255));
  out.push_back(Payload{1, 0, 0, 1}.be16(39).be16(6).u8(1).u8(4).str("host"));
  out.push_back(Payload{0x81, 0, 0, 0x44, 0x20}.fill(32, 'E').u8(0).u8(0x20).fill(32, 'A').u8(0));
  out.push_back(ber(0x30, Payload().raw(ber(0x02, Payload{1})).raw(ber(0x04, "public")).raw(ber(0xA0, Payload{0x02, 0x01, 0x01}))));
  out.push_back(ber(0x30, Payload().raw(ber(0x02, Payload{1})).raw(ber(0x60, Payload().raw(ber(0x02, Payload{3})).raw(ber(0x04, "cn=a")).raw(ber(0x80, "pw"))))));
  out.push_back(ber(0x6A, ber(0x30, Payload().raw(ber(0xA1, ber(0x02, Payload{5})))
                                       .raw(ber(0xA4, ber(0x30, Payload()
                                           .raw(ber(0xA1, ber(0x30, Payload().raw(ber(0xA0, ber(0x02, Payload{1}))).raw(ber(0xA1, ber(0x30, ber(0x1B, "alice")))))))
                                           .raw(ber(0xA2, ber(0x1B, "REALM")))))))));
  out.push_back(Payload().u8(1).u8(1).be16(27).fill(16, 0).u8(1).u8(7).str("alice"));
  out.push_back(text("<134>1 2024-01-01T00:00:00Z host app - - - m"));
  out.push_back(text("M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nNT: x\r\n\r\n"));
  out.push_back(Payload().be16(1).be16(8).be32(0x2112A442).zeros(12).be16(6).be16(3).str("u:v").u8(0));
  out.push_back(Payload{6, 0, 0xFF, 7, 6, 0x12}.pad_to(43).u8(5).str("ADMIN"));
  // Session, file and database protocols.
  out.push_back(text("SSH-2.0-OpenSSH_9.6\r\n"));
  out.push_back(Payload{3, 0, 0, 0x2A, 0x25, 0xE0, 0, 0, 0, 0, 0}.str("Cookie: mstshash=bob\r\n"));
  out.push_back(text("220 mail ESMTP\r\n"));
  out.push_back(Payload{0, 0, 0, 0x54, 0xFE, 'S', 'M', 'B'}.le16(64).pad_to(4 + 12).le16(3).pad_to(4 + 64)
                    .le16(9).le16(0).le16(72).le16(6).utf16("\\\\s"));
  out.push_back(Payload{0, 1}.str("f.bin").u8(0).str("octet").u8(0));
  out.push_back(text("@RSYNCD: 31.0\nmod\n"));
  out.push_back(Payload{0x43, 0x87, 0, 0, 1}.pad_to(52).str("InitiatorName=iqn.x\0"s));
  out.push_back(Payload{0x20, 0, 0, 1, 0x85, 0xA6, 0x0F, 0}.pad_to(36).str("root").u8(0).u8(0));
  out.push_back(Payload().be32(23).be32(0x00030000).str("user\0alice\0\0"s));
  out.push_back(Payload{0x10, 1, 0, 0x80, 0, 0, 1, 0}.le32(98).pad_to(48).le16(94).le16(2).pad_to(102).utf16("sa"));
  {
    Payload doc;
    doc.u8(16).str("saslStart").u8(0).le32(1).u8(5).str("payload").u8(0).le32(12).u8(0).str("n,,n=bob,r=x");
    const Payload bson = Payload().le32(static_cast<std::uint32_t>(doc.size() + 5)).raw(doc).u8(0);
    out.push_back(Payload().le32(static_cast<std::uint32_t>(21 + bson.size())).le32(1).le32(0).le32(2013).le32(0).u8(0).raw(bson));
  }
  out.push_back(Payload{0, 38, 0, 0, 1, 0}.pad_to(12).str("(SERVICE_NAME=orcl)(SID=x)"));
  out.push_back(text("*3\r\n$4\r\nAUTH\r\n$3\r\nbob\r\n$2\r\npw\r\n"));
  out.push_back(text("gets k1 k2\r\n"));
  // Messaging protocols.
  out.push_back(text("INVITE sip:b@x SIP/2.0\r\nf: <sip:a@x>;tag=1\r\nt: sip:b@x\r\ni: id1\r\n\r\n"));
  out.push_back(text("<stream:stream from='a@x'><auth mechanism='PLAIN'>AHVzZXIAcHc=</auth>"));
  out.push_back(text("NICK n\r\nUSER u 0 * :U\r\n"));
  out.push_back(text("CONNECT\nlogin:guest\n\n"));
  out.push_back(Payload{1, 0, 0, 0, 0, 0, 0x20, 0, 10, 0, 11}.be32(0).u8(5).str("PLAIN").be32(6).str("\0u\0pw"s).u8(0xCE));
  out.push_back(Payload{0x10, 0x12, 0, 4}.str("MQTT").u8(5).u8(2).be16(60).u8(3).u8(0x21).be16(10).be16(2).str("id"));
  out.push_back(Payload{0x42, 1, 0, 1, 0xAA, 0xBB, 0xB1, 'a', 0xD1, 0x00, 'q', 0xE1, 0x00, 0x00, 'z', 0xFF, 'p'});
  out.push_back(text("DESCRIBE rtsp://c/s RTSP/1.0\r\n"));
  // Industrial protocols.
  out.push_back(Payload{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10});
  out.push_back(Payload{5, 0x64, 14, 0xC4, 1, 0, 2, 0, 0, 0, 0xC0, 0xC1, 1});
  out.push_back(Payload{3, 0, 0, 25, 2, 0xF0, 0x80, 0x32, 1, 0, 0, 1, 0, 0, 14, 0, 0, 0xF0, 0});
  out.push_back(Payload{0x68, 14, 0, 0, 0, 0, 100, 1, 6, 0, 1, 0});
  out.push_back(Payload{0x81, 10, 0, 17, 1, 4, 8, 5, 1, 0, 4, 12});
  out.push_back(Payload{0x65, 0, 4, 0}.pad_to(28));
  out.push_back(Payload().str("HELF").le32(40).pad_to(28).le32(8).str("opc.tcp:"));
  return out;
}

// Copies with one byte forced to each of a few telling values: zero, the
// largest lengths, a high bit, a pointer-looking byte.
std::vector<Payload> damaged_copies(const Payload& p) {
  std::vector<Payload> out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    for (std::uint8_t v : {std::uint8_t{0x00}, std::uint8_t{0x7F}, std::uint8_t{0x80}, std::uint8_t{0xC0},
                           std::uint8_t{0xFF}}) {
      Payload copy = p;
      copy.set(i, v);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

void run_everything(common::ByteView bytes) {
  for (std::size_t v = 0; v <= static_cast<std::size_t>(config::L7Protocol::Unknown); ++v) {
    const auto l7 = static_cast<config::L7Protocol>(v);
    core::FlowMetadata meta;
    apply_udp_extractors(meta, l7, bytes);
  }
  // What the dispatch does not reach over UDP.
  (void)ssh_banner_line(bytes);
  (void)rdp_cookie_value(bytes);
  (void)sip_uri(common::as_chars(bytes));
}

TEST(HostileInput, TruncatedMessagesNeverReadPastTheirBytes) {
  for (const auto& message : well_formed_messages()) {
    for (std::size_t n = 0; n <= message.size(); ++n) {
      // A fresh exact-size copy, so one byte too far is outside the buffer.
      const std::vector<std::uint8_t> cut(message.bytes().begin(), message.bytes().begin() + static_cast<std::ptrdiff_t>(n));
      run_everything(cut);
    }
  }
}

TEST(HostileInput, DamagedMessagesNeverReadPastTheirBytes) {
  std::size_t runs = 0;
  for (const auto& message : well_formed_messages()) {
    for (const auto& copy : damaged_copies(message)) {
      run_everything(copy);
      ++runs;
    }
  }
  EXPECT_GT(runs, 1000u);
}

TEST(HostileInput, WellFormedMessagesAllYieldSomething) {
  // Guards the sweep itself: a sample that no extractor accepts would test
  // only the first few bytes of every parser.
  for (const auto& message : well_formed_messages()) {
    bool any = false;
    for (std::size_t v = 0; v <= static_cast<std::size_t>(config::L7Protocol::Unknown) && !any; ++v) {
      core::FlowMetadata meta;
      apply_udp_extractors(meta, static_cast<config::L7Protocol>(v), message);
      any = !meta.texts.empty();
    }
    any = any || ssh_banner_line(message) || rdp_cookie_value(message);
    EXPECT_TRUE(any) << ::testing::PrintToString(message.bytes());
  }
}

}  // namespace
}  // namespace quarnel::protocol
