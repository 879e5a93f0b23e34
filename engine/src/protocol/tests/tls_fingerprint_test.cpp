#include "protocol/tls_fingerprint.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "protocol/http_tls_fields.h"
#include "protocol_test_util.h"

namespace quarnel::protocol {
namespace {
using test::Bytes;
using test::ClientHello;
using test::Ext;

TEST(TlsFingerprint, ClientHelloWithoutExtensionsHasJa3WithEmptyFieldsButNoJa4OrName) {
  ClientHello ch;
  ch.ciphers = {0x1301, 0x1302};
  ch.with_extensions = false;
  const Bytes rec = ch.record();
  EXPECT_EQ(tls_record_ja3(rec), md5_hex("771,4865-4866,,,"));
  EXPECT_EQ(tls_record_ja3(rec), "3d406cfeb27540a8d99cecd58f281004");
  EXPECT_EQ(tls_record_ja4(rec), std::nullopt);
  EXPECT_EQ(tls_record_sni(rec), std::nullopt);
}

TEST(TlsFingerprint, OddCipherSuiteLengthYieldsNothing) {
  ClientHello ch;
  ch.ciphers = {0x1301};
  ch.extensions = {Ext::sni("a.example")};
  Bytes rec = ch.record();
  // Make the cipher-suites length odd (3) by stealing one byte of the list into it.
  const std::size_t at = 9 + 2 + 32 + 1 + ch.session_id.size();
  rec[at + 1] = 3;
  EXPECT_EQ(tls_record_ja3(rec), std::nullopt);
  EXPECT_EQ(tls_record_ja4(rec), std::nullopt);
}

TEST(TlsFingerprint, GreaseStaysInJa3AndLeavesJa4) {
  ClientHello ch;
  ch.ciphers = {0x0A0A, 0x1301, 0x1302};
  ch.extensions = {Ext::raw(0x1A1A, {}), Ext::sni("grease.example"), Ext::groups({0x2A2A, 0x001D}),
                   Ext::point_formats({0}), Ext::versions({0x3A3A, 0x0304, 0x0303}), Ext::alpn({"h2"})};
  const Bytes rec = ch.record();
  // JA3 keeps every GREASE value: suites, extension types and groups.
  EXPECT_EQ(tls_record_ja3(rec), md5_hex("771,2570-4865-4866,6682-0-10-11-43-16,10794-29,0"));
  // JA4 counts 2 suites and 5 extensions; the list hashes 000a,000b,002b.
  const auto ja4 = tls_record_ja4(rec);
  ASSERT_TRUE(ja4);
  EXPECT_EQ(*ja4, "t13d0205h2_" + sha256_hex12("1301,1302") + "_" + sha256_hex12("000a,000b,002b"));
}

// Fingerprints share the lists and texts a thread keeps between hellos: a
// long hello taken first leaves nothing in a short one's fingerprints.
TEST(TlsFingerprint, EachHelloIsFingerprintedOnItsOwn) {
  ClientHello small;
  small.ciphers = {0x1301};
  small.extensions = {Ext::groups({0x001D}), Ext::point_formats({0})};
  const Bytes small_rec = small.record();
  const auto ja3 = tls_record_ja3(small_rec);
  const auto ja4 = tls_record_ja4(small_rec);
  ASSERT_TRUE(ja3 && ja4);
  EXPECT_EQ(*ja3, md5_hex("771,4865,10-11,29,0"));

  ClientHello big;
  for (std::uint16_t c = 0xc000; c < 0xc040; ++c) big.ciphers.push_back(c);
  big.extensions = {Ext::sni("big.example"), Ext::groups({0x001D, 0x0017, 0x0018}), Ext::point_formats({0, 1, 2}),
                    Ext::sigalgs({0x0804, 0x0403}), Ext::versions({0x0304}), Ext::alpn({"h2"})};
  const Bytes big_rec = big.record();
  ASSERT_TRUE(tls_record_ja3(big_rec));
  ASSERT_TRUE(tls_record_ja4(big_rec));
  ASSERT_TRUE(ja3s_fingerprint(test::server_hello(0x1301, {Ext::raw(0x002B, {0x03, 0x04}), Ext::raw(0x0033, {1, 2})})));
  ASSERT_TRUE(ja4s_fingerprint(test::server_hello(0x1301, {Ext::raw(0x002B, {0x03, 0x04}), Ext::raw(0x0033, {1, 2})})));
  EXPECT_EQ(tls_record_ja3(small_rec), ja3);
  EXPECT_EQ(tls_record_ja4(small_rec), ja4);
}

TEST(TlsFingerprint, OnlyServerNameAndAlpnGiveZeroExtensionHashButCountBoth) {
  ClientHello ch;
  ch.ciphers = {0xc02f};
  ch.extensions = {Ext::sni("x.example"), Ext::alpn({"http/1.1"})};
  EXPECT_EQ(tls_record_ja4(ch.record()), "t12d0102h1_" + sha256_hex12("c02f") + "_000000000000");
}

TEST(TlsFingerprint, SignatureAlgorithmsAreAppendedUnsortedAfterTheSortedList) {
  ClientHello ch;
  ch.ciphers = {0x1302, 0x1301};
  ch.extensions = {Ext::raw(0x0017, {}), Ext::sigalgs({0x0804, 0x0403, 0x0A0A}), Ext::raw(0x0005, {1, 0, 0, 0, 0})};
  EXPECT_EQ(tls_record_ja4(ch.record()),
            "t12i020300_" + sha256_hex12("1301,1302") + "_" + sha256_hex12("0005,000d,0017_0804,0403"));
}

TEST(TlsFingerprint, CountsAreCappedAtNinetyNineButHashesCoverEverything) {
  ClientHello ch;
  ch.ciphers.clear();
  std::string all;
  for (std::uint16_t i = 0; i < 120; ++i) {
    ch.ciphers.push_back(static_cast<std::uint16_t>(0x0100 + i));
    all += (i ? "," : "") + fmt_hex4(static_cast<std::uint16_t>(0x0100 + i));
  }
  ch.extensions = {Ext::raw(0x0017, {})};
  const auto ja4 = tls_record_ja4(ch.record());
  ASSERT_TRUE(ja4);
  EXPECT_EQ(ja4->substr(0, 10), "t12i990100");
  EXPECT_EQ(ja4->substr(11, 12), sha256_hex12(all));
}

TEST(TlsFingerprint, AlpnCodes) {
  struct Case { Bytes value; const char* code; };
  for (const Case& c : {Case{test::bytes("h2"), "h2"}, Case{test::bytes("http/1.1"), "h1"},
                        Case{Bytes{0xAB, 0x68}, "a8"}, Case{test::bytes("x"), "xx"}, Case{Bytes{}, "00"}}) {
    EXPECT_EQ(ja4_alpn_code(std::span<const std::uint8_t>(c.value)), c.code);
  }
  EXPECT_EQ(ja4_alpn_code(std::nullopt), "00");
}

TEST(TlsFingerprint, VersionCodesAndGrease) {
  EXPECT_EQ(tls_version_code(0x0304), "13");
  EXPECT_EQ(tls_version_code(0x0300), "s3");
  EXPECT_EQ(tls_version_code(0x0002), "s2");
  EXPECT_EQ(tls_version_code(0x7f1c), "00");
  int grease = 0;
  for (unsigned v = 0; v <= 0xFFFF; ++v) grease += is_grease(static_cast<std::uint16_t>(v));
  EXPECT_EQ(grease, 16);
}

TEST(TlsFingerprint, ClientHelloContinuedInASecondRecordYieldsNothing) {
  ClientHello ch;
  ch.ciphers = {0x1301};
  ch.extensions = {Ext::sni("split.example")};
  Bytes rec = ch.record();
  const std::size_t record_len = rec.size() - 5;
  // Declare the record shorter than the handshake message it starts.
  const std::size_t cut = record_len - 3;
  rec[3] = static_cast<std::uint8_t>(cut >> 8);
  rec[4] = static_cast<std::uint8_t>(cut);
  rec.resize(5 + cut);
  EXPECT_EQ(tls_record_ja3(rec), std::nullopt);
  EXPECT_EQ(tls_record_ja4(rec), std::nullopt);
  EXPECT_EQ(tls_record_sni(rec), std::nullopt);
}

TEST(TlsFingerprint, ServerNameIsLowerCasedWithoutTrailingDotsAndInvalidUtf8IsSkipped) {
  ClientHello ch;
  ch.extensions = {Ext::sni("WWW.Example.ORG..")};
  EXPECT_EQ(tls_record_sni(ch.record()), "www.example.org");
  ch.extensions = {Ext::sni("bad\xC3"), Ext::sni("second.example")};
  EXPECT_EQ(tls_record_sni(ch.record()), "second.example");
  ch.extensions = {Ext::sni(".")};
  EXPECT_EQ(tls_record_sni(ch.record()), "");
}

TEST(TlsFingerprint, ServerHelloJa3sAndJa4s) {
  // TLS 1.3 ServerHello: supported_versions 0x0304, key_share.
  const Bytes sh = test::server_hello(0x1301, {Ext::raw(0x002B, {0x03, 0x04}), Ext::raw(0x0033, {0, 0x1d, 0, 0})});
  EXPECT_EQ(ja3s_fingerprint(sh), md5_hex("771,4865,43-51"));
  EXPECT_EQ(ja4s_fingerprint(sh), "t1302" "00_1301_" + sha256_hex12("002b,0033"));
  const Bytes bare = test::server_hello(0xc02f, {}, /*with_extensions=*/false);
  EXPECT_EQ(ja3s_fingerprint(bare), md5_hex("771,49199,"));
  EXPECT_EQ(ja4s_fingerprint(bare), "t120000_c02f_000000000000");
  // A ClientHello is no ServerHello.
  ClientHello ch;
  EXPECT_EQ(ja3s_fingerprint(ch.record()), std::nullopt);
}

TEST(TlsFingerprint, RealOpensslClientHello) {
  std::ifstream in("tests/data/openssl_client_hello.bin", std::ios::binary);
  const Bytes rec((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(rec.size(), 100u);
  EXPECT_EQ(tls_record_sni(rec), "example.com");
  EXPECT_EQ(tls_record_ja3(rec), "5a1edc7f170af1014fc65c994878e63c");
  EXPECT_EQ(tls_record_ja4(rec), "t13d3111h2_e8f1e7e78f70_1f22a2ca17c4");
  const auto va = tls_record_version_alpn(rec);
  ASSERT_TRUE(va);
  EXPECT_EQ(va->version, 0x0304);
  EXPECT_EQ(va->alpn, "h2,http/1.1");
  EXPECT_EQ(tls_record_has_ech(rec), false);
}

TEST(TlsFingerprint, EveryTruncationOfAClientHelloIsSafe) {
  std::ifstream in("tests/data/openssl_client_hello.bin", std::ios::binary);
  const Bytes rec((std::istreambuf_iterator<char>(in)), {});
  for (std::size_t n = 0; n < rec.size(); ++n) {
    const std::span<const std::uint8_t> cut(rec.data(), n);
    EXPECT_EQ(tls_record_ja3(cut), std::nullopt) << n;
    EXPECT_EQ(tls_record_ja4(cut), std::nullopt) << n;
    EXPECT_EQ(tls_record_sni(cut), std::nullopt) << n;
    (void)tls_record_has_ech(cut);
    (void)certificate_subject_name(cut);
    // The body alone, cut anywhere, never reads past its end.
    if (n > 9) {
      (void)ja3_fingerprint(std::span<const std::uint8_t>(rec.data() + 9, n - 9));
      (void)ja4_fingerprint(std::span<const std::uint8_t>(rec.data() + 9, n - 9), 't');
      (void)client_hello_sni(std::span<const std::uint8_t>(rec.data() + 5, n - 5), n - 5);
    }
  }
}

}  // namespace
}  // namespace quarnel::protocol
