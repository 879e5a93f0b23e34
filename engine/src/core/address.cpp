#include "core/address.h"

#include "common/ascii.h"
#include "core/text_match.h"

#include <idn2.h>
#include <unicode/ucasemap.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace quarnel::core {

namespace {

struct Prefix {
  std::array<std::uint8_t, 16> bytes;
  unsigned bits;
};

// Leading `bits` bits of a and b equal.
bool prefix_equal(const std::uint8_t* a, const std::uint8_t* b, unsigned bits) noexcept {
  unsigned whole = bits / 8;
  for (unsigned i = 0; i < whole; ++i)
    if (a[i] != b[i]) return false;
  unsigned rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

template <std::size_t N>
bool in_any(const IpAddress& a, const std::array<Prefix, N>& table) noexcept {
  for (const auto& p : table)
    if (prefix_equal(a.bytes.data(), p.bytes.data(), p.bits)) return true;
  return false;
}

constexpr Prefix v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, unsigned bits) {
  return Prefix{{a, b, c, 0}, bits};
}

constexpr std::array<Prefix, 14> kBogonV4 = {
    v4(0, 0, 0, 8),       v4(10, 0, 0, 8),      v4(100, 64, 0, 10),   v4(127, 0, 0, 8),
    v4(169, 254, 0, 16),  v4(172, 16, 0, 12),   v4(192, 0, 0, 24),    v4(192, 0, 2, 24),
    v4(192, 88, 99, 24),  v4(192, 168, 0, 16),  v4(198, 18, 0, 15),   v4(198, 51, 100, 24),
    v4(203, 0, 113, 24),  v4(224, 0, 0, 3),
};

constexpr std::array<Prefix, 5> kPrivateV4 = {
    v4(10, 0, 0, 8), v4(127, 0, 0, 8), v4(172, 16, 0, 12), v4(192, 168, 0, 16), v4(169, 254, 0, 16),
};

// Not globally routable; 192.88.99.0/24 (the old 6to4 relay anycast) is public here.
constexpr std::array<Prefix, 14> kNonPublicV4 = {
    v4(0, 0, 0, 8),       v4(10, 0, 0, 8),      v4(100, 64, 0, 10),   v4(127, 0, 0, 8),
    v4(169, 254, 0, 16),  v4(172, 16, 0, 12),   v4(192, 0, 0, 24),    v4(192, 0, 2, 24),
    v4(192, 168, 0, 16),  v4(198, 18, 0, 15),   v4(198, 51, 100, 24), v4(203, 0, 113, 24),
    v4(224, 0, 0, 4),     v4(240, 0, 0, 4),
};

constexpr std::array<std::uint8_t, 16> kV6Unspecified{};
constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

constexpr std::array<Prefix, 10> kBogonV6 = {{
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96},  // IPv4-mapped
    {{0x00, 0x64, 0xff, 0x9b}, 96},                    // NAT64 well-known
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},        // NAT64 local use
    {{0x01, 0x00}, 64},                                // discard-only
    {{0x20, 0x01}, 23},                                // IETF protocol assignments, Teredo
    {{0x20, 0x01, 0x0d, 0xb8}, 32},                    // documentation
    {{0x20, 0x02}, 16},                                // 6to4
    {{0xfc}, 7},                                       // unique local
    {{0xfe, 0x80}, 10},                                // link-local
    {{0xff}, 8},                                       // multicast
}};

bool is_v6_exact(const IpAddress& a, const std::array<std::uint8_t, 16>& b) noexcept { return a.bytes == b; }

IpAddress v4_from(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
  IpAddress r;
  r.family = IpAddress::Family::V4;
  r.bytes = {a, b, c, d};
  return r;
}

// The number parser's messages for an 8-bit unsigned prefix.
std::optional<std::string_view> parse_u8(std::string_view text, std::uint8_t& out) {
  std::uint64_t value = 0;
  if (auto err = common::parse_unsigned_decimal(text, 255, value)) return err;
  out = static_cast<std::uint8_t>(value);
  return std::nullopt;
}

}  // namespace

// Full Unicode lower-case mapping (root locale); invalid UTF-8 falls back to ASCII.
std::string unicode_lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return common::ascii_lowercase(s);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status) || !map) return common::ascii_lowercase(s);
  std::string out(s.size() * 3 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n) + 1);
      continue;
    }
    if (U_FAILURE(status)) return common::ascii_lowercase(s);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return common::ascii_lowercase(s);
}

std::optional<IpAddress> ipv4_mapped(const IpAddress& a) noexcept {
  if (!a.is_v6()) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if (a.bytes[i] != 0) return std::nullopt;
  if (a.bytes[10] != 0xff || a.bytes[11] != 0xff) return std::nullopt;
  return v4_from(a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]);
}

bool is_bogon_ipv4(const IpAddress& a) noexcept { return in_any(a, kBogonV4); }

bool is_bogon_ipv6(const IpAddress& a) noexcept {
  return is_v6_exact(a, kV6Unspecified) || is_v6_exact(a, kV6Loopback) || in_any(a, kBogonV6);
}

bool is_bogon(const IpAddress& a) noexcept { return a.is_v4() ? is_bogon_ipv4(a) : is_bogon_ipv6(a); }

bool is_private_address(const IpAddress& a) noexcept {
  if (a.is_v4()) return in_any(a, kPrivateV4);
  if (auto m = ipv4_mapped(a)) return in_any(*m, kPrivateV4);
  if (is_v6_exact(a, kV6Loopback)) return true;
  return (a.bytes[0] & 0xfe) == 0xfc || (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80);
}

bool is_non_public_address(const IpAddress& a) noexcept {
  if (a.is_v4()) return in_any(a, kNonPublicV4);
  return is_v6_exact(a, kV6Unspecified) || is_v6_exact(a, kV6Loopback) || a.bytes[0] == 0xff;
}

bool is_internal_or_reserved_address(const IpAddress& a) noexcept {
  if (a.is_v4()) return in_any(a, kNonPublicV4);
  const auto& b = a.bytes;
  if (auto m = ipv4_mapped(a)) return in_any(*m, kNonPublicV4);
  constexpr std::array<Prefix, 7> kInternalV6 = {{
      {{}, 96},                                      // unspecified, loopback, IPv4-compatible
      {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},    // NAT64 local use
      {{0x01, 0x00}, 64},                            // discard-only
      {{0xfc}, 7},                                   // unique local
      {{0xfe, 0x80}, 10},                            // link-local
      {{0xfe, 0xc0}, 10},                            // site-local (deprecated)
      {{0xff}, 8},                                   // multicast
  }};
  if (in_any(a, kInternalV6)) return true;
  constexpr Prefix kNat64{{0x00, 0x64, 0xff, 0x9b}, 96};
  if (prefix_equal(b.data(), kNat64.bytes.data(), kNat64.bits)) return in_any(v4_from(b[12], b[13], b[14], b[15]), kNonPublicV4);
  if (b[0] == 0x20 && b[1] == 0x02) return in_any(v4_from(b[2], b[3], b[4], b[5]), kNonPublicV4);  // 6to4
  return false;
}

common::Result<CidrNetwork> parse_cidr(std::string_view text) {
  const auto slash = text.find('/');
  const std::string_view addr_text = text.substr(0, slash);
  auto addr = config::parse_ip_address(addr_text);
  if (!addr) return common::fail("invalid IP '" + std::string(addr_text) + "': invalid IP address syntax");
  CidrNetwork net;
  net.addr = *addr;
  if (slash == std::string_view::npos) {
    net.prefix_len = addr->is_v4() ? 32 : 128;
    return net;
  }
  const std::string_view prefix_text = text.substr(slash + 1);
  if (auto err = parse_u8(prefix_text, net.prefix_len))
    return common::fail("invalid prefix '" + std::string(prefix_text) + "': " + std::string(*err));
  return net;
}

std::optional<IpAddress> cidr_subject(bool v4_network, const IpAddress& address) noexcept {
  if (v4_network) {
    if (!address.is_v6()) return address;
    const auto& b = address.bytes;
    if (auto m = ipv4_mapped(address)) return m;
    // Teredo: the client address is the complement of the last 32 bits.
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0)
      return v4_from(static_cast<std::uint8_t>(~b[12]), static_cast<std::uint8_t>(~b[13]),
                     static_cast<std::uint8_t>(~b[14]), static_cast<std::uint8_t>(~b[15]));
    if (b[0] == 0x20 && b[1] == 0x02) return v4_from(b[2], b[3], b[4], b[5]);  // 6to4
    return std::nullopt;
  }
  if (address.is_v4() || ipv4_mapped(address)) return std::nullopt;
  return address;
}

unsigned cidr_compared_bits(const CidrNetwork& network) noexcept {
  const unsigned width = network.addr.is_v4() ? 32 : 128;
  return network.prefix_len >= width ? width : network.prefix_len;
}

bool cidr_contains(const CidrNetwork& network, const IpAddress& address) noexcept {
  const auto subject = cidr_subject(network.addr.is_v4(), address);
  return subject && prefix_equal(network.addr.bytes.data(), subject->bytes.data(), cidr_compared_bits(network));
}

std::string normalize_domain(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string lower = unicode_lower(name);
  // An ASCII name is already its own ASCII form, or IDNA refuses it and the
  // lower-cased text stands: either way the result is `lower`.
  bool ascii_only = true;
  for (unsigned char c : lower) ascii_only = ascii_only && c < 0x80 && c != 0;
  if (ascii_only) return lower;
  if (lower.find('\0') != std::string::npos) return lower;
  char* ascii = nullptr;
  int rc = idn2_to_ascii_8z(lower.c_str(), &ascii, IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || ascii == nullptr) {
    idn2_free(ascii);
    return lower;
  }
  std::string out(ascii);
  idn2_free(ascii);
  // The mapping can drop code points that IDNA ignores and so leave dots at
  // the end again ("a.\u034F" becomes "a."): without a second strip such a
  // name would never equal the same name written plainly.
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace quarnel::core
