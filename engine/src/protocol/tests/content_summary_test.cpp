#include "protocol/content_summary.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "protocol/tests/payload_builder.h"

namespace quarnel::protocol {
namespace {

using config::L7Protocol;
using testing::Payload;
using testing::text;

Payload random_bytes(std::size_t n, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  Payload p;
  for (std::size_t i = 0; i < n; ++i) p.u8(static_cast<std::uint8_t>(rng()));
  return p;
}

// Every byte value twice: entropy exactly 8 bits.
Payload uniform512() {
  Payload p;
  for (int r = 0; r < 2; ++r) {
    for (int v = 0; v < 256; ++v) p.u8(static_cast<std::uint8_t>(v));
  }
  return p;
}

TEST(ContentClass, Thresholds) {
  struct Case {
    const char* what;
    Payload bytes;
    L7Protocol l7;
    std::optional<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {"63 bytes of text", text(std::string(63, 'a')), L7Protocol::Http, std::nullopt},
      {"64 bytes of text", text(std::string(64, 'a')), L7Protocol::Http, "cleartext"},
      {"100 bytes, 85 letters", text(std::string(85, 'a')).fill(15, 0x00), L7Protocol::Unknown, "cleartext"},
      {"100 bytes, 84 letters", text(std::string(84, 'a')).fill(16, 0x00), L7Protocol::Unknown, std::nullopt},
      {"tabs and line ends count", text(std::string(64, '\t')).str("\r\n"), L7Protocol::Unknown, "cleartext"},
      {"uniform on Ssh", uniform512(), L7Protocol::Ssh, "encrypted"},
      {"uniform on Https", uniform512(), L7Protocol::Https, "encrypted"},
      {"uniform on Smtp", uniform512(), L7Protocol::Smtp, "high-entropy-on-cleartext-port"},
      {"uniform on Unknown", uniform512(), L7Protocol::Unknown, "high-entropy-on-cleartext-port"},
      {"uniform on Mysql", uniform512(), L7Protocol::Mysql, std::nullopt},
      {"random 512 on Ssh", random_bytes(512), L7Protocol::Ssh, "encrypted"},
      {"147 distinct non-text bytes", [] {
         Payload p;
         for (int v = 0x80; v < 0x80 + 147; ++v) p.u8(static_cast<std::uint8_t>(v));
         return p;
       }(), L7Protocol::Ssh, std::nullopt},  // log2(147) < 7.2
      {"148 distinct non-text bytes", [] {
         Payload p;
         for (int v = 0x80; v < 0x80 + 148; ++v) p.u8(static_cast<std::uint8_t>(v));
         return p;
       }(), L7Protocol::Ssh, "encrypted"},  // log2(148) > 7.2
      {"text head, random tail", text(std::string(512, 'x')).raw(random_bytes(88)), L7Protocol::Unknown, "cleartext"},
      {"zeros", Payload().zeros(600), L7Protocol::Ssh, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_content(c.bytes, c.l7), c.expected) << c.what;
}

TEST(ContentClass, EntropyIsBitsPerByte) {
  EXPECT_DOUBLE_EQ(byte_entropy(uniform512()), 8.0);
  EXPECT_DOUBLE_EQ(byte_entropy(Payload().zeros(10)), 0.0);
  EXPECT_DOUBLE_EQ(byte_entropy(Payload{0, 1, 0, 1}), 1.0);
  EXPECT_DOUBLE_EQ(byte_entropy(Payload{}), 0.0);
}

// The entropy from the c*log2(c) table equals the textbook sum, inside and
// beyond the 512 bytes the table covers, for skewed and flat histograms.
TEST(ContentClass, EntropyTableAgreesWithDirectSum) {
  auto direct = [](const Payload& p) {
    const auto& b = p.bytes();
    std::array<std::uint32_t, 256> counts{};
    for (std::uint8_t v : b) ++counts[v];
    double h = 0.0;
    for (std::uint32_t c : counts) {
      if (c == 0) continue;
      const double q = static_cast<double>(c) / static_cast<double>(b.size());
      h -= q * std::log2(q);
    }
    return h;
  };
  std::mt19937 rng(11);
  for (std::size_t n : {1u, 2u, 3u, 63u, 64u, 147u, 511u, 512u, 513u, 1400u, 4096u}) {
    for (std::uint32_t alphabet : {1u, 2u, 17u, 200u, 256u}) {
      Payload p;
      for (std::size_t i = 0; i < n; ++i) p.u8(static_cast<std::uint8_t>(rng() % alphabet));
      EXPECT_NEAR(byte_entropy(p), direct(p), 1e-9) << "n=" << n << " alphabet=" << alphabet;
      EXPECT_GE(byte_entropy(p), 0.0);
    }
  }
}

// Every byte value on its own: 64 copies are cleartext exactly when the byte
// is printable ASCII, tab, line feed or carriage return.
TEST(ContentClass, TextByteSetIsExact) {
  for (int v = 0; v < 256; ++v) {
    const bool text_byte = (v >= 0x20 && v <= 0x7E) || v == 0x09 || v == 0x0A || v == 0x0D;
    Payload p;
    for (int i = 0; i < 64; ++i) p.u8(static_cast<std::uint8_t>(v));
    EXPECT_EQ(classify_content(p, L7Protocol::Unknown), text_byte ? std::optional<std::string_view>("cleartext")
                                                                    : std::nullopt)
        << "byte " << v;
  }
}

// The class read from one set of byte counts says what the text share and
// the entropy of the head, each taken on its own, say: payloads at both
// thresholds (text shares around 85 %, entropies around 7.2 bits), short and
// long, for protocols that expect ciphertext, cleartext or neither.
TEST(ContentClass, OneCountAgreesWithTextShareAndEntropy) {
  const auto reference = [](const Payload& p, L7Protocol l7) -> std::optional<std::string_view> {
    const auto& b = p.bytes();
    if (b.size() < 64) return std::nullopt;
    const std::size_t k = std::min<std::size_t>(b.size(), 512);
    std::size_t text_bytes = 0;
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint8_t v = b[i];
      text_bytes += (v >= 0x20 && v <= 0x7E) || v == 0x09 || v == 0x0A || v == 0x0D;
    }
    if (text_bytes * 100 >= k * 85) return "cleartext";
    const bool cipher = l7 == L7Protocol::Https || l7 == L7Protocol::Ssh;
    if (!cipher && l7 != L7Protocol::Dns && l7 != L7Protocol::Unknown) return std::nullopt;
    if (byte_entropy(common::ByteView(b.data(), k)) < 7.2) return std::nullopt;
    return cipher ? "encrypted" : "high-entropy-on-cleartext-port";
  };
  std::mt19937 rng(23);
  int per_class[4] = {};
  for (std::size_t n : {64u, 100u, 147u, 148u, 300u, 511u, 512u, 513u, 1400u}) {
    // From all text to no text, and from few byte values to all of them.
    for (std::uint32_t text_percent : {100u, 90u, 86u, 85u, 84u, 50u, 0u}) {
      for (std::uint32_t alphabet : {16u, 120u, 160u, 256u}) {
        Payload p;
        for (std::size_t i = 0; i < n; ++i) {
          p.u8(rng() % 100 < text_percent ? static_cast<std::uint8_t>(0x20 + rng() % 0x5F)
                                          : static_cast<std::uint8_t>(0x80 + rng() % alphabet / 2 + rng() % 2 * 0x7F));
        }
        for (L7Protocol l7 : {L7Protocol::Https, L7Protocol::Ssh, L7Protocol::Dns, L7Protocol::Unknown,
                              L7Protocol::Mysql, L7Protocol::Http}) {
          const auto expected = reference(p, l7);
          EXPECT_EQ(classify_content(p, l7), expected) << "n=" << n << " text%=" << text_percent << " alphabet=" << alphabet;
          per_class[!expected ? 0 : *expected == "cleartext" ? 1 : *expected == "encrypted" ? 2 : 3]++;
        }
      }
    }
  }
  // Every answer occurs, so the table reaches both sides of both thresholds.
  for (int c : per_class) EXPECT_GT(c, 20);
}

// Heads of non-text bytes whose entropy lies around 7.2 bits, drawn so that
// every way of settling it occurs: few repeated pairs (the collision entropy
// already at 7.2), few distinct values (under 148), and neither, where only
// the exact sum decides. The class must follow the exact entropy in each.
TEST(ContentClass, EntropyShortcutsFollowTheExactSum) {
  std::mt19937 rng(41);
  int by_pairs = 0, by_distinct = 0, by_sum = 0, high = 0, low = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::size_t n = 148 + rng() % 365;
    const std::uint32_t alphabet = 120 + rng() % 137;
    const double skew = 1.0 + std::uniform_real_distribution<double>(0.0, 0.6)(rng);
    Payload p;
    std::array<std::uint32_t, 256> counts{};
    for (std::size_t k = 0; k < n; ++k) {
      const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
      const auto v = static_cast<std::uint8_t>(0x80 + static_cast<std::uint32_t>(std::pow(u, skew) * alphabet));
      p.u8(v);
      ++counts[v];
    }
    const bool expect_high = byte_entropy(p) >= 7.2;
    EXPECT_EQ(classify_content(p, L7Protocol::Https), expect_high ? std::optional<std::string_view>("encrypted")
                                                                  : std::nullopt)
        << "n=" << n << " alphabet=" << alphabet << " entropy=" << byte_entropy(p);
    double squares = 0;
    int distinct = 0;
    for (std::uint32_t c : counts) {
      squares += static_cast<double>(c) * c;
      distinct += c != 0;
    }
    if (-std::log2(squares / (static_cast<double>(n) * n)) >= 7.2) {
      ++by_pairs;
    } else if (distinct < 148) {
      ++by_distinct;
    } else {
      ++by_sum;
    }
    (expect_high ? high : low)++;
  }
  for (int c : {by_pairs, by_distinct, by_sum, high, low}) EXPECT_GT(c, 100);
}

TEST(DlpMatch, NamesInTableOrder) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  EXPECT_EQ(dlp_match_names(text("token " + jwt + " card 4111 1111 1111 1111")), "credit-card,jwt");
  EXPECT_EQ(dlp_match_names(text("AKIAIOSFODNN7EXAMPLE and -----BEGIN EC PRIVATE KEY-----")),
            "aws-access-key,private-key");
  EXPECT_FALSE(dlp_match_names(text("nothing to see")));
  EXPECT_FALSE(dlp_match_names(Payload{}));
  // Only the first 2,048 bytes are scanned.
  EXPECT_FALSE(dlp_match_names(text(std::string(2040, ' ') + "4111111111111111")));
  EXPECT_EQ(dlp_match_names(text(std::string(2031, ' ') + "4111111111111111")), "credit-card");
}

TEST(PayloadPreview, HexOfTheFirst64Bytes) {
  EXPECT_EQ(payload_preview_hex(Payload{0x00, 0xAB, 0xFF}), "00abff");
  EXPECT_FALSE(payload_preview_hex(Payload{}));
  Payload hundred;
  for (int i = 0; i < 100; ++i) hundred.u8(static_cast<std::uint8_t>(i));
  const auto preview = payload_preview_hex(hundred);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->size(), 128u);
  EXPECT_TRUE(preview->starts_with("000102"));
  EXPECT_TRUE(preview->ends_with("3e3f"));
}

// The preview the classifier stores is the same text for every byte value,
// short payloads and ones longer than the preview.
TEST(PayloadPreview, StoredPreviewIsTheHexOfTheHead) {
  for (std::size_t start = 0; start < 256; start += 48) {
    for (const std::size_t len : {1u, 63u, 64u, 65u, 300u}) {
      Payload p;
      for (std::size_t i = 0; i < len; ++i) p.u8(static_cast<std::uint8_t>(start + i * 7));
      core::FlowMetadata meta;
      store_payload_preview(meta, p);
      ASSERT_TRUE(meta.payload_preview());
      EXPECT_EQ(*meta.payload_preview(), *payload_preview_hex(p)) << start << " " << len;
    }
  }
}

}  // namespace
}  // namespace quarnel::protocol
