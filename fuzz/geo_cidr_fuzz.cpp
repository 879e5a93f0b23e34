// Fuzz target: country table text (the QUARNEL_GEOIP_CIDR_DB file) into the
// table parser. Checks that no input reads out of bounds and that what comes
// out keeps the table's rules: two-letter upper-case keys, networks filed
// under their own family with a prefix that fits it, no more networks than
// lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/geo_cidr_db.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  GeoCidrDb db;
  parse_geo_cidr_csv(text, db);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (db.network_count() > lines) std::abort();
  auto check = [](const auto& map, bool v4) {
    for (const auto& [key, nets] : map) {
      const char a = static_cast<char>(key >> 8), b = static_cast<char>(key & 0xFF);
      if (a < 'A' || a > 'Z' || b < 'A' || b > 'Z') std::abort();
      if (nets.empty()) std::abort();
      for (const auto& n : nets)
        if (n.addr.is_v4() != v4 || !n.prefix_fits()) std::abort();
    }
  };
  check(db.v4, true);
  check(db.v6, false);
  return 0;
}
