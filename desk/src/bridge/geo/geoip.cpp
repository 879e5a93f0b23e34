#include "bridge/geo/geoip.h"

#include <array>
#include <cstdlib>
#include <system_error>

#include "common/log.h"
#include "common/once_cell.h"
#include "common/utf8.h"
#include "config/ip_address.h"
#include "core/address.h"

namespace quarnel::bridge {
namespace {

struct FallbackRow {
  std::string_view key;
  std::string_view country;
  std::string_view code;
  std::string_view city;
  std::string_view asn_org;
  double lat;
  double lon;
  std::uint32_t asn;
};

// Well-known resolvers, clouds and services, so that a machine without a
// database still shows where its most common peers are.
constexpr std::array<FallbackRow, kGeoFallbackRows> kFallback = {{
    {"1.1.1.1", "Australia", "AU", "Sydney", "Cloudflare", -33.8688, 151.2093, 13335},
    {"1.0.0.1", "Australia", "AU", "Sydney", "Cloudflare", -33.8688, 151.2093, 13335},
    {"8.8.8.8", "United States", "US", "Mountain View", "Google LLC", 37.4056, -122.0775, 15169},
    {"8.8.4.4", "United States", "US", "Mountain View", "Google LLC", 37.4056, -122.0775, 15169},
    {"9.9.9.9", "Switzerland", "CH", "Zurich", "Quad9", 47.3769, 8.5417, 19281},
    {"149.112.112.112", "Switzerland", "CH", "Zurich", "Quad9", 47.3769, 8.5417, 19281},
    {"208.67.222.222", "United States", "US", "San Francisco", "OpenDNS", 37.7749, -122.4194, 36692},
    {"94.140.14.14", "Cyprus", "CY", "Limassol", "AdGuard", 34.7071, 33.0226, 60068},
    {"76.76.2.0", "United States", "US", "San Francisco", "NextDNS", 37.7749, -122.4194, 3257},
    {"194.242.2.2", "Sweden", "SE", "Stockholm", "Mullvad", 59.3293, 18.0686, 39351},
    {"142.250.80.46", "United States", "US", "Mountain View", "Google LLC", 37.4056, -122.0775, 15169},
    {"35.186.224.25", "United States", "US", "Mountain View", "Google LLC", 37.4056, -122.0775, 15169},
    {"172.217.5.110", "United States", "US", "Mountain View", "Google LLC", 37.4056, -122.0775, 15169},
    {"20.96.94.95", "United States", "US", "Redmond", "Microsoft", 47.674, -122.1215, 8075},
    {"13.107.42.14", "United States", "US", "Redmond", "Microsoft", 47.674, -122.1215, 8075},
    {"162.159.135.232", "United States", "US", "San Francisco", "Cloudflare", 37.7749, -122.4194, 13335},
    {"104.16.132.229", "United States", "US", "San Francisco", "Cloudflare", 37.7749, -122.4194, 13335},
    {"151.101.1.69", "United States", "US", "San Francisco", "Fastly", 37.7749, -122.4194, 54113},
    {"23.0.0.0", "United States", "US", "Cambridge", "Akamai", 42.3736, -71.1097, 16625},
    {"52.96.58.16", "Ireland", "IE", "Dublin", "Microsoft", 53.3498, -6.2603, 8075},
    {"52.219.0.1", "United States", "US", "Ashburn", "Amazon AWS", 39.0438, -77.4874, 16509},
    {"52.94.0.1", "Ireland", "IE", "Dublin", "Amazon AWS", 53.3498, -6.2603, 16509},
    {"52.95.110.1", "Singapore", "SG", "Singapore", "Amazon AWS", 1.3521, 103.8198, 16509},
    {"13.230.0.1", "Japan", "JP", "Tokyo", "Amazon AWS", 35.6762, 139.6503, 16509},
    {"13.109.0.1", "Japan", "JP", "Tokyo", "Amazon AWS", 35.6762, 139.6503, 16509},
    {"13.36.0.1", "France", "FR", "Paris", "Amazon AWS", 48.8566, 2.3522, 16509},
    {"3.5.140.1", "South Korea", "KR", "Seoul", "Amazon AWS", 37.5665, 126.978, 16509},
    {"18.228.0.1", "Brazil", "BR", "S\u00e3o Paulo", "Amazon AWS", -23.5505, -46.6333, 16509},
    {"13.244.0.1", "South Africa", "ZA", "Cape Town", "Amazon AWS", -33.9249, 18.4241, 16509},
    {"31.13.65.36", "United States", "US", "Menlo Park", "Meta Platforms", 37.4847, -122.1477, 32934},
    {"157.240.0.1", "Ireland", "IE", "Dublin", "Meta Platforms", 53.3498, -6.2603, 32934},
    {"140.82.121.4", "United States", "US", "San Francisco", "GitHub", 37.7749, -122.4194, 36459},
    {"185.199.108.153", "United States", "US", "San Francisco", "GitHub Pages", 37.7749, -122.4194, 54113},
    {"91.108.56.130", "Netherlands", "NL", "Amsterdam", "Telegram", 52.3676, 4.9041, 62041},
    {"162.159.130.234", "United States", "US", "San Francisco", "Discord", 37.7749, -122.4194, 13335},
}};

common::OnceCell<std::shared_ptr<const MmdbReader>>& city_cell() {
  static common::OnceCell<std::shared_ptr<const MmdbReader>> cell;
  return cell;
}
common::OnceCell<std::shared_ptr<const MmdbReader>>& asn_cell() {
  static common::OnceCell<std::shared_ptr<const MmdbReader>> cell;
  return cell;
}

std::shared_ptr<const MmdbReader> cell_reader(const common::OnceCell<std::shared_ptr<const MmdbReader>>& cell) {
  const auto* held = cell.get();
  return held ? *held : nullptr;
}

struct Candidates {
  std::string_view env;
  std::string_view file;
  std::string_view env_label;
  std::string_view app_label;
  std::string_view resource_label;
  common::LogLevel missing_level;
  std::string_view missing;
};

constexpr Candidates kCity{kCityDbEnv,     kCityDbFile,           "QUARNEL_GEOIP_DB env",
                           "app_data_dir", "resource_dir",        common::LogLevel::Warn,
                           "no MaxMind DB found \u2014 using 36-entry legacy table (Sprint \u0393)"};
constexpr Candidates kAsn{
    kAsnDbEnv,
    kAsnDbFile,
    "QUARNEL_GEOIP_ASN_DB env",
    "app_data_dir (ASN)",
    "resource_dir (ASN)",
    common::LogLevel::Info,
    "no GeoLite2-ASN.mmdb found \u2014 ASN/AS-org stays 0/empty for MaxMind City hits (DB-optional)"};

// The environment's path is the only candidate when set, and its failure is
// final and silent about the directories; else the two directories in turn.
std::shared_ptr<const MmdbReader> locate(const Candidates& c, const GeoDirs& dirs) {
  const char* env = std::getenv(std::string(c.env).c_str());
  if (env != nullptr && common::valid_utf8(env)) return open_mmdb(env, c.env_label);
  if (dirs.app_data_dir)
    if (auto reader = open_mmdb(*dirs.app_data_dir / c.file, c.app_label)) return reader;
  if (auto reader = open_mmdb(dirs.resource_dir / c.file, c.resource_label)) return reader;
  if (auto& logger = common::Logger::instance(); logger.enabled(c.missing_level))
    logger.write(c.missing_level, kGeoipLogTarget, c.missing);
  return nullptr;
}

}  // namespace

std::shared_ptr<const MmdbReader> open_mmdb(const std::filesystem::path& path, std::string_view label) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return nullptr;
  auto reader = MmdbReader::open(path);
  if (!reader) {
    LOG_WARN(kGeoipLogTarget, "failed to open {} ({}): {}", path.string(), label, reader.error().full_text());
    return nullptr;
  }
  LOG_INFO(kGeoipLogTarget, "loaded MaxMind DB from {} ({})", label, path.string());
  return std::move(*reader);
}

GeoReaders locate_geoip_readers(const GeoDirs& dirs) {
  GeoReaders readers;
  readers.city = locate(kCity, dirs);
  readers.asn = locate(kAsn, dirs);
  return readers;
}

void init_geoip_readers(const GeoDirs& dirs) {
  if (!city_cell().is_set()) (void)city_cell().set(locate(kCity, dirs));
  if (!asn_cell().is_set()) (void)asn_cell().set(locate(kAsn, dirs));
}

bool geoip_city_loaded() { return cell_reader(city_cell()) != nullptr; }

std::optional<std::string_view> pick_english_name(const MmdbReader& reader, MmdbReader::Entry entry,
                                                  std::string_view object) {
  return reader.text(entry, {object, "names", "en"});
}

namespace {
GeoInfo fallback_info(const FallbackRow& row) {
  return GeoInfo{std::string(row.country), std::string(row.code), std::string(row.city), row.asn,
                 std::string(row.asn_org), row.lat, row.lon, "fallback"};
}
}  // namespace

std::optional<GeoInfo> geoip_fallback_lookup(std::string_view text) {
  for (const auto& row : kFallback) {
    if (row.key == text) return fallback_info(row);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, GeoInfo>> geoip_fallback_table() {
  std::vector<std::pair<std::string, GeoInfo>> out;
  out.reserve(kFallback.size());
  for (const auto& row : kFallback) out.emplace_back(std::string(row.key), fallback_info(row));
  return out;
}

std::optional<GeoInfo> geoip_lookup(std::string_view text) {
  return geoip_lookup_with(GeoReaders{cell_reader(city_cell()), cell_reader(asn_cell())}, text);
}

std::optional<GeoInfo> geoip_lookup_with(const GeoReaders& readers, std::string_view text) {
  const auto address = config::parse_ip_address(text);
  if (!address || core::is_non_public_address(*address)) return std::nullopt;
  if (readers.city) {
    const MmdbReader& city = *readers.city;
    if (const auto entry = city.lookup(*address)) {
      const auto code = city.text(*entry, {"country", "iso_code"});
      if (code && !code->empty()) {
        GeoInfo info;
        info.country = std::string(pick_english_name(city, *entry, "country").value_or(""));
        info.country_code = std::string(*code);
        info.city = std::string(pick_english_name(city, *entry, "city").value_or(""));
        info.lat = city.real(*entry, {"location", "latitude"}).value_or(0.0);
        info.lon = city.real(*entry, {"location", "longitude"}).value_or(0.0);
        if (readers.asn) {
          if (const auto as_entry = readers.asn->lookup(*address)) {
            const auto number = readers.asn->integer(*as_entry, {"autonomous_system_number"});
            info.asn = number && *number <= UINT32_MAX ? static_cast<std::uint32_t>(*number) : 0;
            info.asn_org = std::string(readers.asn->text(*as_entry, {"autonomous_system_organization"}).value_or(""));
          }
        }
        info.source = "mmdb";
        return info;
      }
    }
  }
  return geoip_fallback_lookup(text);
}

}  // namespace quarnel::bridge
