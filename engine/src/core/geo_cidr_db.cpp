#include "core/geo_cidr_db.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "common/file_read.h"
#include "common/utf8.h"
#include "core/address.h"
#include "core/geo_table/geo_table.h"

namespace quarnel::core {

namespace {

// A table file larger than this is not a country table (the compiled-in one
// is about 5 MB).
constexpr std::size_t kMaxTableFileBytes = 64u << 20;

std::span<const CidrNetwork> lookup(const std::unordered_map<std::uint16_t, std::vector<CidrNetwork>>& map,
                                    std::string_view code) {
  const auto key = geo_country_key(code);
  if (!key) return {};
  auto it = map.find(*key);
  if (it == map.end()) return {};
  return it->second;
}

common::Result<std::string> read_table_file(const std::filesystem::path& path) {
  auto text = common::read_file_bytes<std::string>(path, kMaxTableFileBytes);
  if (!text) return std::unexpected(text.error());
  if (!common::valid_utf8(*text)) return common::fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

std::optional<std::uint16_t> geo_country_key(std::string_view code) noexcept {
  if (code.size() != 2) return std::nullopt;
  std::uint16_t key = 0;
  for (char c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
    key = static_cast<std::uint16_t>((key << 8) | static_cast<unsigned char>(c));
  }
  return key;
}

std::span<const CidrNetwork> GeoCidrDb::v4_of(std::string_view code) const { return lookup(v4, code); }
std::span<const CidrNetwork> GeoCidrDb::v6_of(std::string_view code) const { return lookup(v6, code); }

std::size_t GeoCidrDb::network_count() const {
  std::size_t n = 0;
  for (const auto& [k, l] : v4) n += l.size();
  for (const auto& [k, l] : v6) n += l.size();
  return n;
}

void parse_geo_cidr_csv(std::string_view text, GeoCidrDb& db) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = common::trim_unicode_space(line);
    if (line.empty() || line.front() == '#') continue;
    const auto comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    const auto key = geo_country_key(common::trim_unicode_space(line.substr(0, comma)));
    if (!key) continue;
    auto net = parse_cidr(common::trim_unicode_space(line.substr(comma + 1)));
    // parse_cidr keeps a prefix longer than the family; a table row with one
    // names no network.
    if (!net || !net->prefix_fits()) continue;
    (net->addr.is_v4() ? db.v4 : db.v6)[*key].push_back(*net);
  }
}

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
