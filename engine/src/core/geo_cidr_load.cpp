// Where the country table comes from: the file named by
// QUARNEL_GEOIP_CIDR_DB, else the table compiled into the program.
#include <cstdlib>
#include <filesystem>

#include <fmt/core.h>

#include "common/file_read.h"
#include "common/utf8.h"
#include "core/geo_cidr_db.h"
#include "core/geo_table/geo_table.h"

namespace quarnel::core {

namespace {

// A table file larger than this is not a country table (the compiled-in one
// is about 5 MB).
constexpr std::size_t kMaxTableFileBytes = 64u << 20;

common::Result<std::string> read_table_file(const std::filesystem::path& path) {
  auto text = common::read_file_bytes<std::string>(path, kMaxTableFileBytes);
  if (!text) return std::unexpected(text.error());
  if (!common::valid_utf8(*text)) return common::fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

GeoCidrDb load_geo_cidr_db_from(const char* env_value, std::string_view embedded, std::FILE* err) {
  GeoCidrDb db;
  std::string_view path;
  if (env_value != nullptr && common::valid_utf8(env_value)) path = common::trim_unicode_space(env_value);
  if (!path.empty()) {
    auto text = read_table_file(std::filesystem::path(std::string(path)));
    if (text) {
      parse_geo_cidr_csv(*text, db);
      return db;
    }
    const std::string line = fmt::format("geo-cidr: QUARNEL_GEOIP_CIDR_DB='{}' unreadable ({}); using embedded table\n",
                                         path, text.error().full_text());
    if (err != nullptr) std::fputs(line.c_str(), err);
  }
  parse_geo_cidr_csv(embedded, db);
  return db;
}

GeoCidrDb load_geo_cidr_db() {
  return load_geo_cidr_db_from(std::getenv("QUARNEL_GEOIP_CIDR_DB"), embedded_geo_cidr_table(), stderr);
}

const GeoCidrDb& geo_cidr_db() {
  // A function-local static is the one-time initialiser: one thread builds,
  // concurrent first users wait.
  static const GeoCidrDb db = load_geo_cidr_db();
  return db;
}

}  // namespace quarnel::core
