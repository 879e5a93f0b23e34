#include "protocol/content_summary.h"

#include <array>
#include <cmath>
#include <cstring>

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
// branch, so the counting loop vectorises.
constexpr unsigned text_byte(std::uint8_t b) {
  return static_cast<unsigned>(static_cast<std::uint8_t>(b - 0x20) < 0x5F) |
         static_cast<unsigned>(static_cast<std::uint8_t>(b - 0x09) < 2) | static_cast<unsigned>(b == 0x0D);
}

std::size_t count_text_bytes(common::ByteView b) {
  unsigned n = 0;
  for (std::uint8_t v : b) n += text_byte(v);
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

// The byte counts of at most kClassBytes bytes, in two histograms, one for
// even and one for odd positions, so a byte repeated back to back does not
// make each increment wait on the one before.
struct ShortCounts {
  std::array<std::uint16_t, 256> even{};
  std::array<std::uint16_t, 256> odd{};
  std::size_t size = 0;

  explicit ShortCounts(common::ByteView b) : size(b.size()) {
    std::size_t i = 0;
    for (; i + 1 < b.size(); i += 2) {
      ++even[b[i]];
      ++odd[b[i + 1]];
    }
    if (i < b.size()) ++even[b[i]];
  }

  unsigned count(std::size_t v) const { return static_cast<unsigned>(even[v]) + odd[v]; }

  // How many of the bytes are text (see text_byte), from the counts.
  std::size_t text_bytes() const {
    std::size_t n = count(0x09) + count(0x0A) + count(0x0D);
    for (std::size_t v = 0x20; v < 0x7F; ++v) n += count(v);
    return n;
  }

  // The entropy, as (n log2 n - sum of c log2 c) / n with both terms from
  // the fixed-point table: one repeated byte gives exactly 0 and equal
  // counts of a power of two give exact values.
  double entropy() const {
    std::uint64_t sum = 0;
    for (std::size_t v = 0; v < 256; ++v) sum += kCLogC[count(v)];
    const std::uint64_t whole = kCLogC[size];
    if (sum >= whole) return 0.0;  // one repeated byte: both terms are the same entry
    return std::ldexp(static_cast<double>(whole - sum), -kFracBits) / static_cast<double>(size);
  }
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

// The entropy of `k` bytes is at most log2(k): below this many bytes it
// cannot reach kHighEntropy, whatever they are.
constexpr double kHighEntropy = 7.2;
constexpr std::size_t kFewestHighEntropyBytes = 148;  // 2^7.2 = 147.03
static_assert(kFewestHighEntropyBytes <= kClassBytes);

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
  if (counts.entropy() < kHighEntropy) return std::nullopt;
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
