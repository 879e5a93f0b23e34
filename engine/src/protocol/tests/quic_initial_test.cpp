#include "protocol/quic_initial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "common/log.h"
#include "common/testing/log_capture.h"
#include "protocol/tests/quic_protect.h"
#include "protocol_test_util.h"

namespace quarnel::protocol {
namespace {
using test::Bytes;
using test::from_hex;
using test::operator+;

using test::kDcid;
// The CRYPTO frame of the client Initial in RFC 9001 Appendix A.2.
const Bytes kRfcCryptoFrame = from_hex(
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff");

using test::protect_initial;

Bytes padded(Bytes payload, std::size_t size = 1162) {
  payload.resize(std::max(size, payload.size()), 0);
  return payload;
}

QuicInitialKeys client_keys() { return *derive_quic_initial_keys(kDcid); }

TEST(QuicInitial, KeysMatchRfc9001) {
  const auto keys = derive_quic_initial_keys(kDcid);
  ASSERT_TRUE(keys);
  EXPECT_EQ(common::hex_encode(keys->key), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(common::hex_encode(keys->iv), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(common::hex_encode(keys->hp), "9f50449e04a0e810283a1e9933adedd2");
}

TEST(QuicInitial, RfcClientInitialYieldsServerNameJa4AndAlpn) {
  const Bytes packet = protect_initial(client_keys(), padded(kRfcCryptoFrame), 2);
  // The protected bytes agree with the RFC's sample packet.
  EXPECT_EQ(common::hex_encode(std::span(packet).first(38)),
            "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9b");
  ASSERT_EQ(packet.size(), 1200u);
  const auto facts = decrypt_quic_initial(packet);
  EXPECT_EQ(facts.sni, "example.com");
  EXPECT_EQ(facts.alpn, "alpn");
  // Two suites; eleven extensions; ALPN "alpn" gives the code "an".
  EXPECT_EQ(facts.ja4, "q13d0211an_62ed6f6ca7ad_4d634acda6c0");
}

TEST(QuicInitial, CoalescedDatagramDecryptsTheFirstPacket) {
  Bytes d = protect_initial(client_keys(), padded(kRfcCryptoFrame), 2);
  test::append(d, Bytes(64, 0x5a));
  EXPECT_EQ(decrypt_quic_initial(d).sni, "example.com");
}

TEST(QuicInitial, PaddingAndPingBeforeTheCryptoFrameAreSkipped) {
  const Bytes payload = padded(Bytes{0x00, 0x01, 0x00} + kRfcCryptoFrame);
  EXPECT_EQ(decrypt_quic_initial(protect_initial(client_keys(), payload, 7)).sni, "example.com");
}

TEST(QuicInitial, RefusedPackets) {
  const auto keys = client_keys();
  QuicInitialKeys server = keys;
  server.key[0] ^= 1;  // any other key set fails authentication
  Bytes ack = padded(from_hex("0200000000"));
  Bytes cut_hello = kRfcCryptoFrame;
  cut_hello[2] = 0x80;  // CRYPTO length 0x80 < the 241-byte ClientHello it starts
  struct Case { const char* what; Bytes datagram; };
  const Case cases[] = {
      {"version 2", protect_initial(keys, padded(kRfcCryptoFrame), 2, {0x6b, 0x33, 0x43, 0xcf})},
      {"other key", protect_initial(server, padded(kRfcCryptoFrame), 2)},
      {"ack first", protect_initial(keys, ack, 2)},
      {"only padding", protect_initial(keys, padded({}), 2)},
      {"handshake packet type", protect_initial(keys, padded(kRfcCryptoFrame), 2, {0, 0, 0, 1}, 0xe3)},
      {"hello larger than the frame", protect_initial(keys, padded(cut_hello), 2)},
  };
  for (const Case& c : cases) {
    const auto facts = decrypt_quic_initial(c.datagram);
    EXPECT_FALSE(facts.sni) << c.what;
    EXPECT_FALSE(facts.ja4) << c.what;
    EXPECT_FALSE(facts.alpn) << c.what;
  }
}

TEST(QuicInitial, CryptoFrameNotAtOffsetZeroIsTraced) {
  common::testing::LogCapture log;
  // CRYPTO at offset 1024 (two-byte varint 0x4400), length 5.
  const Bytes payload = padded(from_hex("06440005") + Bytes{1, 2, 3, 4, 5});
  const auto facts = decrypt_quic_initial(protect_initial(client_keys(), payload, 2));
  const auto lines = log.lines();
  EXPECT_FALSE(facts.sni);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[quarnel_engine::protocol::quic_initial] trace: R-74: QUIC ClientHello CRYPTO frame does not start at "
            "offset 0 (fragmented across multiple Initial packets) \u2014 SNI/JA4-Q lost for this connection, not "
            "reassembled crypto_offset=1024");
}

TEST(QuicInitial, EveryTruncationIsSafe) {
  const Bytes packet = protect_initial(client_keys(), padded(kRfcCryptoFrame), 2);
  for (std::size_t n = 0; n < 64; ++n) EXPECT_FALSE(decrypt_quic_initial(std::span(packet).first(n)).sni) << n;
  EXPECT_FALSE(decrypt_quic_initial(std::span(packet).first(packet.size() - 1)).sni);
}

TEST(QuicVarint, SizesAndShortInput) {
  struct Case { Bytes in; std::uint64_t value; std::size_t size; };
  // RFC 9000 A.1 examples.
  for (const Case& c : {Case{from_hex("25"), 37, 1}, Case{from_hex("7bbd"), 15293, 2},
                        Case{from_hex("9d7f3e7d"), 494878333, 4},
                        Case{from_hex("c2197c5eff14e88c"), 151288809941952652ull, 8}}) {
    const auto v = read_quic_varint(c.in);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->first, c.value);
    EXPECT_EQ(v->second, c.size);
  }
  EXPECT_FALSE(read_quic_varint(Bytes{}));
  EXPECT_FALSE(read_quic_varint(from_hex("9d7f3e")));
}

}  // namespace
}  // namespace quarnel::protocol
