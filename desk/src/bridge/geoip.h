// GeoIP: where a public address is, for the rule attribution of pipe packet
// events (rules with countries) and the geo commands.
//
// The answer comes from a MaxMind city database (and, for the autonomous
// system, an optional ASN database) when one was opened at set-up, else from
// a small built-in table of well-known addresses keyed by exact text. Private,
// loopback, documentation and the other non-public addresses are never
// answered, from either source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::bridge {

inline constexpr std::string_view kGeoipLogTarget = "geoip";

// One answer, in the order of its JSON form.
struct GeoInfo {
  std::string country;       // English name; empty when unknown
  std::string country_code;  // ISO 3166-1 alpha-2, never empty
  std::string city;          // English name; empty when unknown
  std::uint32_t asn = 0;
  std::string asn_org;
  double lat = 0.0;
  double lon = 0.0;
  std::string source;  // "mmdb" or "fallback"

  bool operator==(const GeoInfo&) const = default;
};

// `text` read as an IPv4 or IPv6 address; nothing for anything else, for a
// non-public address and for an address neither source knows.
std::optional<GeoInfo> geoip_lookup(std::string_view text);

// The built-in table's answer for exactly this text, whatever the databases.
std::optional<GeoInfo> geoip_fallback_lookup(std::string_view text);
// Rows of the built-in table.
inline constexpr std::size_t kGeoFallbackRows = 35;

}  // namespace quarnel::bridge
