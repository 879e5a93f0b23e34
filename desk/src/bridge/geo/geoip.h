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
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/geo/mmdb_reader.h"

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

// The two databases; a null pointer is no database.
struct GeoReaders {
  std::shared_ptr<const MmdbReader> city;
  std::shared_ptr<const MmdbReader> asn;
};

// Where the set-up looks for the databases besides the environment.
struct GeoDirs {
  std::optional<std::filesystem::path> app_data_dir;
  std::filesystem::path resource_dir;
};

inline constexpr std::string_view kCityDbEnv = "QUARNEL_GEOIP_DB";
inline constexpr std::string_view kAsnDbEnv = "QUARNEL_GEOIP_ASN_DB";
inline constexpr std::string_view kCityDbFile = "GeoLite2-City.mmdb";
inline constexpr std::string_view kAsnDbFile = "GeoLite2-ASN.mmdb";

// `text` read as an IPv4 or IPv6 address; nothing for anything else, for a
// non-public address and for an address neither source knows. Uses the
// process's databases.
std::optional<GeoInfo> geoip_lookup(std::string_view text);
// The same over the given databases.
std::optional<GeoInfo> geoip_lookup_with(const GeoReaders& readers, std::string_view text);

// Opens one candidate database. A path whose metadata cannot be read (it
// does not exist) gives nothing silently; a file that does not open as a
// database gives nothing with a warning; an opened one is logged with its
// label.
std::shared_ptr<const MmdbReader> open_mmdb(const std::filesystem::path& path, std::string_view label);

// The database named by the environment variable (then final), else the
// first of the application-data and resource directories that holds one,
// else none with the start-up message. City first, then ASN.
GeoReaders locate_geoip_readers(const GeoDirs& dirs);

// Fills the process's two database cells, each only while still empty.
void init_geoip_readers(const GeoDirs& dirs);
// Whether the process has a city database ("mmdb") or answers only from the
// built-in table ("fallback").
bool geoip_city_loaded();

// The English name ("en") of the names map under `object` of a record.
std::optional<std::string_view> pick_english_name(const MmdbReader& reader, MmdbReader::Entry entry,
                                                  std::string_view object);

// The built-in table's answer for exactly this text, whatever the databases.
std::optional<GeoInfo> geoip_fallback_lookup(std::string_view text);
// The built-in table's rows in their order: each address with its answer.
std::vector<std::pair<std::string, GeoInfo>> geoip_fallback_table();
// Rows of the built-in table.
inline constexpr std::size_t kGeoFallbackRows = 35;

}  // namespace quarnel::bridge
