#include "protocol/content_summary.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/base64.h"
#include "detection/dlp_detectors.h"

namespace quarnel::protocol {

namespace {

using config::L7Protocol;

// Protocols whose payload is expected to be ciphertext: those carried inside
// TLS, and the ones with their own encryption.
bool expects_ciphertext(L7Protocol p) {
  switch (p) {
    case L7Protocol::Https: case L7Protocol::DnsOverTls: case L7Protocol::DnsOverHttps: case L7Protocol::WinRm:
    case L7Protocol::Smtps: case L7Protocol::Imaps: case L7Protocol::Pop3s: case L7Protocol::Ftps:
    case L7Protocol::Ldaps: case L7Protocol::MqttTls: case L7Protocol::Sstp: case L7Protocol::Sips:
    case L7Protocol::Tor:
    case L7Protocol::Http3: case L7Protocol::Ssh: case L7Protocol::Rdp: case L7Protocol::Kerberos:
    case L7Protocol::Wireguard: case L7Protocol::Openvpn: case L7Protocol::L2tpIpsec: case L7Protocol::Quic:
    case L7Protocol::TeamViewer: case L7Protocol::AnyDesk: case L7Protocol::CitrixIca:
      return true;
    default:
      return false;
  }
}

// Protocols (and the unrecognised) whose payload should be readable text.
bool expects_cleartext(L7Protocol p) {
  switch (p) {
    case L7Protocol::Dns: case L7Protocol::Telnet: case L7Protocol::Smtp: case L7Protocol::Imap:
    case L7Protocol::Pop3: case L7Protocol::Ftp: case L7Protocol::Syslog: case L7Protocol::Sip:
    case L7Protocol::Redis: case L7Protocol::Irc: case L7Protocol::Stomp: case L7Protocol::Unknown:
      return true;
    default:
      return false;
  }
}

// The examined prefix of a payload; the tables below are sized for it.
constexpr std::size_t kClassBytes = 512;

// Printable ASCII, tab, line feed and carriage return, as 0 or 1 without a
// branch.
constexpr unsigned text_byte(std::uint8_t b) {
  return static_cast<unsigned>(static_cast<std::uint8_t>(b - 0x20) < 0x5F) |
         static_cast<unsigned>(static_cast<std::uint8_t>(b - 0x09) < 2) | static_cast<unsigned>(b == 0x0D);
}

// The text bytes (see text_byte) among `b`. With SSE2, sixteen a step, each
// lane counting in a byte that is summed before it could wrap: the compiler's
// own vectorisation widens every byte's 0 or 1 to 32 bits first, which made
// this pass cost a quarter of the byte counts.
std::size_t count_text_bytes(common::ByteView b) {
  std::size_t n = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // As signed bytes, printable ASCII is 0x20..0x7E and everything from 0x80
  // up is negative, so two signed comparisons take the range.
  const __m128i below_space = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i below_tab = _mm_set1_epi8(0x08);
  const __m128i past_line_feed = _mm_set1_epi8(0x0B);
  const __m128i carriage_return = _mm_set1_epi8(0x0D);
  while (b.size() - i >= 16) {
    const std::size_t steps = std::min<std::size_t>((b.size() - i) / 16, 255);
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t s = 0; s < steps; ++s, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + i));
      const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, below_space), _mm_cmplt_epi8(v, del));
      const __m128i tab_or_lf = _mm_and_si128(_mm_cmpgt_epi8(v, below_tab), _mm_cmplt_epi8(v, past_line_feed));
      const __m128i text = _mm_or_si128(_mm_or_si128(printable, tab_or_lf), _mm_cmpeq_epi8(v, carriage_return));
      lanes = _mm_sub_epi8(lanes, text);  // a text lane is all ones, -1
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < b.size(); ++i) n += text_byte(b[i]);
  return n;
}

// c * log2(c) for every count the class can meet, computed once at start-up:
// the entropy of n bytes is log2(n) - (sum of c * log2(c)) / n, so a
// histogram needs table reads instead of one logarithm per distinct byte.
// The table holds the values in fixed point (kFracBits fraction bits): the
// 256 additions are then integer ones that do not wait on each other's
// rounding, and the sum for at most kClassBytes bytes (at most 512 * 9)
// stays below 2^53, so it converts to a double exactly. Each entry is off by
// at most 2^-41, far below what a threshold on the entropy can notice.
constexpr int kFracBits = 40;
std::array<std::uint64_t, kClassBytes + 1> make_c_log_c() {
  std::array<std::uint64_t, kClassBytes + 1> t{};
  for (std::size_t c = 2; c <= kClassBytes; ++c) {
    t[c] = static_cast<std::uint64_t>(
        std::llround(static_cast<double>(c) * std::log2(static_cast<double>(c)) * std::ldexp(1.0, kFracBits)));
  }
  return t;
}
const std::array<std::uint64_t, kClassBytes + 1> kCLogC = make_c_log_c();

// The entropy of `k` bytes is at most log2(k): below this many bytes it
// cannot reach kHighEntropy, whatever they are.
constexpr double kHighEntropy = 7.2;
constexpr std::size_t kFewestHighEntropyBytes = 148;  // 2^7.2 = 147.03
static_assert(kFewestHighEntropyBytes <= kClassBytes);

// Shannon entropy is never below the collision entropy, -log2(sum of c^2 /
// n^2): a sum of squares at most n^2 * 2^-7.2 proves the entropy high. The
// limit sits a billionth below that, far more than the table's rounding, so
// a payload the bound passes is one the exact sum passes too.
const double kCollisionLimit = std::exp2(-kHighEntropy) * (1.0 - 1e-9);
// Where the bounds are worth their pass: random bytes pass the collision
// bound from about 400 bytes on (below, their repeated pairs weigh too much),
// and have fewer than 148 distinct values up to about 220.
constexpr std::size_t kCollisionBoundFrom = 384;
constexpr std::size_t kDistinctBoundBelow = 256;

// The byte counts of at most kClassBytes bytes. They are counted in two
// histograms, one for even and one for odd positions, so a byte repeated back
// to back does not make each increment wait on the one before, then added.
class ShortCounts {
 public:
  explicit ShortCounts(common::ByteView b) : size_(b.size()) {
    std::array<std::uint16_t, 256> odd{};
    std::size_t i = 0;
    for (; i + 1 < b.size(); i += 2) {
      ++count_[b[i]];
      ++odd[b[i + 1]];
    }
    if (i < b.size()) ++count_[b[i]];
    for (std::size_t v = 0; v < 256; ++v) count_[v] = static_cast<std::uint16_t>(count_[v] + odd[v]);
  }

  // How many of the bytes are text (see text_byte), from the counts.
  std::size_t text_bytes() const {
    unsigned n = 0;
    for (std::size_t v = 0x20; v < 0x7F; ++v) n += count_[v];
    return n + count_[0x09] + count_[0x0A] + count_[0x0D];
  }

  // The entropy, as (n log2 n - sum of c log2 c) / n with both terms from
  // the fixed-point table: one repeated byte gives exactly 0 and equal
  // counts of a power of two give exact values.
  double entropy() const {
    std::uint64_t sum = 0;
    for (std::uint16_t c : count_) sum += kCLogC[c];
    const std::uint64_t whole = kCLogC[size_];
    if (sum >= whole) return 0.0;  // one repeated byte: both terms are the same entry
    return std::ldexp(static_cast<double>(whole - sum), -kFracBits) / static_cast<double>(size_);
  }

  // entropy() >= kHighEntropy, answered by a bound where one decides: the
  // bounds are a vectorised pass over the counts, the exact sum 256 table
  // reads.
  bool high_entropy() const {
    if (size_ >= kCollisionBoundFrom) {
      std::uint32_t squares = 0;
      for (std::uint16_t c : count_) squares += std::uint32_t{c} * c;
      const auto n = static_cast<double>(size_);
      if (static_cast<double>(squares) <= n * n * kCollisionLimit) return true;
    }
    if (size_ < kDistinctBoundBelow) {
      // At most log2 of the number of distinct values.
      unsigned distinct = 0;
      for (std::uint16_t c : count_) distinct += c != 0;
      if (distinct < kFewestHighEntropyBytes) return false;
    }
    return entropy() >= kHighEntropy;
  }

 private:
  std::array<std::uint16_t, 256> count_{};
  std::size_t size_ = 0;
};

// Sum of c * log2(c) over the byte counts of any number of bytes, one
// logarithm per distinct byte value.
double sum_c_log_c_long(common::ByteView b) {
  std::array<std::uint64_t, 256> counts{};
  for (std::uint8_t v : b) ++counts[v];
  double sum = 0.0;
  for (std::uint64_t c : counts) {
    if (c > 1) sum += static_cast<double>(c) * std::log2(static_cast<double>(c));
  }
  return sum;
}

}  // namespace

double byte_entropy(common::ByteView b) {
  if (b.empty()) return 0.0;
  if (b.size() <= kClassBytes) return ShortCounts(b).entropy();
  const double sum = sum_c_log_c_long(b);
  const double n = static_cast<double>(b.size());
  const double h = std::log2(n) - sum / n;
  return h < 0.0 ? 0.0 : h;  // rounding must not give -0 or a tiny negative for one repeated byte
}

std::optional<std::string_view> classify_content(common::ByteView payload, config::L7Protocol l7) {
  if (payload.size() < 64) return std::nullopt;
  const auto head = payload.first(std::min<std::size_t>(payload.size(), kClassBytes));
  // count / k >= 0.85, in integers so a share of exactly 85 % counts.
  const auto mostly_text = [&](std::size_t text) { return text * 100 >= head.size() * 85; };
  const bool ciphertext = expects_ciphertext(l7);
  // Where the entropy cannot answer anything (a protocol that expects
  // neither, or a head too short to reach the threshold), the text share
  // alone decides: one vectorised pass instead of the byte counts.
  if ((!ciphertext && !expects_cleartext(l7)) || head.size() < kFewestHighEntropyBytes) {
    if (mostly_text(count_text_bytes(head))) return kContentCleartext;
    return std::nullopt;
  }
  // Where it can, the byte counts it needs give the text share too: the
  // payload is read once.
  const ShortCounts counts(head);
  if (mostly_text(counts.text_bytes())) return kContentCleartext;
  if (!counts.high_entropy()) return std::nullopt;
  return ciphertext ? kContentEncrypted : kContentHighEntropyOnCleartextPort;
}

std::optional<std::string> dlp_match_names(common::ByteView payload) {
  const auto head = payload.first(std::min<std::size_t>(payload.size(), 2048));
  std::string names;
  for (const auto& detector : detection::kDlpDetectors) {
    if (!detector.detect(head)) continue;
    if (!names.empty()) names += ',';
    names += detector.name;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::optional<std::string> payload_preview_hex(common::ByteView payload) {
  if (payload.empty()) return std::nullopt;
  return common::hex_encode(payload.first(std::min<std::size_t>(payload.size(), 64)));
}

// The two lowercase hex digits of every byte value, so a byte is one
// two-character copy rather than two table reads and two stores.
constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<char, 512> t{};
  for (std::size_t v = 0; v < 256; ++v) {
    t[2 * v] = kDigits[v >> 4];
    t[2 * v + 1] = kDigits[v & 0x0f];
  }
  return t;
}();

void store_payload_preview(core::FlowMetadata& meta, common::ByteView payload) {
  if (meta.payload_preview() || payload.empty()) return;
  // Encoded on the stack: the preview is made for most packets.
  constexpr std::size_t kPreviewBytes = 64;
  std::array<char, 2 * kPreviewBytes> hex;
  const auto head = payload.first(std::min(payload.size(), kPreviewBytes));
  for (std::size_t i = 0; i < head.size(); ++i) std::memcpy(&hex[2 * i], &kHexPairs[2 * std::size_t{head[i]}], 2);
  meta.set_payload_preview(std::string_view(hex.data(), 2 * head.size()));
}

void store_content_summary(core::FlowMetadata& meta, common::ByteView payload, config::L7Protocol l7) {
  if (!meta.content_class()) {
    if (auto cls = classify_content(payload, l7)) meta.set_content_class(*cls);
  }
  if (meta.dlp_match() || meta.content_class() == kContentEncrypted) return;
  if (auto names = dlp_match_names(payload)) meta.set_dlp_match(*names);
}

}  // namespace quarnel::protocol
