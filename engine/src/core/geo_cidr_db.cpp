#include "core/geo_cidr_db.h"

#include "common/utf8.h"
#include "core/address.h"

namespace quarnel::core {

namespace {

std::span<const CidrNetwork> lookup(const std::unordered_map<std::uint16_t, std::vector<CidrNetwork>>& map,
                                    std::string_view code) {
  const auto key = geo_country_key(code);
  if (!key) return {};
  auto it = map.find(*key);
  if (it == map.end()) return {};
  return it->second;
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

}  // namespace quarnel::core
