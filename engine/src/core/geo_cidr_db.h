// GeoCidrDb: the networks allocated to each country, by two-letter code.
//
// Geographic block rules become one WFP filter per network of their
// countries, so the engine needs each country's networks as a list rather
// than an address-to-country lookup. The table is built once per process, on
// first use, from the table compiled into the program (generated from the
// tor-geoipdb range files, without the sixteen countries whose lists exceed
// the WFP filter budget) or from the CSV file named by QUARNEL_GEOIP_CIDR_DB.
// After that it is read-only and shared without locks.
//
// Table format: "CC,network/prefix" per line ("\r\n" or "\n"), blank lines
// and lines starting with "#" ignored; a malformed row is dropped silently,
// never the whole table. Lists keep row order, duplicates included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/rule_types.h"

namespace quarnel::core {

using config::CidrNetwork;

// "AD" and "ad" as one 16-bit key; nothing unless exactly two ASCII letters.
std::optional<std::uint16_t> geo_country_key(std::string_view code) noexcept;

struct GeoCidrDb {
  std::unordered_map<std::uint16_t, std::vector<CidrNetwork>> v4;
  std::unordered_map<std::uint16_t, std::vector<CidrNetwork>> v6;

  // The country's IPv4 / IPv6 networks; empty when it has none or the code is
  // not two letters.
  std::span<const CidrNetwork> v4_of(std::string_view code) const;
  std::span<const CidrNetwork> v6_of(std::string_view code) const;
  std::size_t network_count() const;
};

// Parses table text into `db`, appending to its lists.
void parse_geo_cidr_csv(std::string_view text, GeoCidrDb& db);

// Builds the table from `env_value` (the value of QUARNEL_GEOIP_CIDR_DB, if
// set) or from `embedded`; an unreadable file writes one line to `err` and
// falls back to `embedded`.
GeoCidrDb load_geo_cidr_db_from(const char* env_value, std::string_view embedded, std::FILE* err);

// Builds the table from the environment and the compiled-in table.
GeoCidrDb load_geo_cidr_db();

// The process-wide table, built on first use (other first users wait).
const GeoCidrDb& geo_cidr_db();

}  // namespace quarnel::core
