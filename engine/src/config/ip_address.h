// IP addresses as rules hold them, with their strict text forms.
//
// Rule files are outside input, so the reader takes only the plain textual
// forms: IPv4 as four dotted decimal numbers without leading zeros (so "010"
// can never be misread as octal), IPv6 in the forms of RFC 4291 section 2.2.
// Anything else (spaces, brackets, zone or prefix suffixes) is refused rather
// than tolerated. The writer produces the canonical RFC 5952 text itself
// instead of calling inet_ntop, since glibc writes IPv4-compatible addresses
// such as ::2 as "::0.0.0.2".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::config {

struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // Network byte order. An IPv4 address uses the first four bytes; the rest
  // stay zero so that equality is plain byte equality.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v6(const std::array<std::uint8_t, 16>& octets);
  // From eight 16-bit groups in host order, as they are written.
  static IpAddress v6_groups(const std::array<std::uint16_t, 8>& groups);

  bool is_v4() const { return family == Family::V4; }
  bool is_v6() const { return family == Family::V6; }

  bool operator==(const IpAddress&) const = default;
};

// Parses an address text; nullopt for anything that is not exactly one
// IPv4 or IPv6 address.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// Dotted decimal for IPv4, RFC 5952 canonical text for IPv6 (IPv4-mapped
// addresses as "::ffff:a.b.c.d").
std::string format_ip_address(const IpAddress& address);

}  // namespace quarnel::config
