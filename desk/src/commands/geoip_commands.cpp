#include "commands/geoip_commands.h"

#include <system_error>

#include "bridge/geo/geoip.h"
#include "bridge/geo/mmdb_reader.h"
#include "commands/command_json.h"
#include "commands/page_path.h"
#include "common/ascii.h"
#include "common/atomic_file.h"
#include "common/file_read.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "common/written_record.h"
#include "state/status_records.h"

namespace quarnel::commands {
namespace {

state::GeoInfo to_record(const bridge::GeoInfo& g) {
  state::GeoInfo out;
  out.country = g.country;
  out.country_code = g.country_code;
  out.city = g.city;
  out.asn = g.asn;
  out.asn_org = g.asn_org;
  out.lat = g.lat;
  out.lon = g.lon;
  out.source = g.source == "mmdb" ? std::string_view("mmdb") : std::string_view("fallback");
  return out;
}

std::string rejected(std::string_view path) {
  std::string out(kGeoipPathRejected);
  out += common::quoted_excerpt(path);
  out += '\'';
  return out;
}

// The path rules of the command, then the local-absolute check.
bool path_accepted(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  if (path.size() >= 2 && ((path[0] == '\\' && path[1] == '\\') || (path[0] == '/' && path[1] == '/'))) return false;
  if (path.find("..\\") != std::string_view::npos || path.find("../") != std::string_view::npos) return false;
  if (!common::ascii_lowercase(path).ends_with(".mmdb")) return false;
  return is_local_absolute_path(path);
}

struct GeoipStatus {
  std::string_view active_source;
  std::optional<std::string> data_dir;
};

inline constexpr auto geoip_status_fields = common::field_list(
    common::record_field("active_source", &GeoipStatus::active_source),
    common::record_field("data_dir", &GeoipStatus::data_dir));

const common::RecordSpec<GeoipStatus>& record_spec(common::Tag<GeoipStatus>) {
  static const auto spec = common::written_record_spec<GeoipStatus>("GeoipStatus", geoip_status_fields);
  return spec;
}

}  // namespace

CommandAnswer handle_get_geo_info(CommandHost& host, const Invocation& call) {
  auto ip = read_key_value<std::string>(call, ArgKey::ip);
  if (!ip) return std::unexpected(std::move(ip.error()));
  const auto info = host.geo_lookup(*ip);
  if (!info) return json_null();
  common::JsonWriter out;
  state::serialize_geo_info(out, to_record(*info));
  return out.take();
}

CommandAnswer handle_get_geo_table(CommandHost&, const Invocation&) {
  common::JsonWriter out;
  out.begin_array();
  for (const auto& [address, info] : bridge::geoip_fallback_table()) {
    out.begin_array();
    out.string(address);
    state::serialize_geo_info(out, to_record(info));
    out.end_array();
  }
  out.end_array();
  return out.take();
}

CommandAnswer handle_get_geoip_status(CommandHost& host, const Invocation&) {
  const bool city = host.geo_city_loaded();
  const auto dir = host.app_data_dir();
  GeoipStatus status;
  status.active_source = city ? "mmdb" : "fallback";
  if (dir) status.data_dir = common::utf8_lossy(dir->string());
  return common::write_json(status);
}

CommandAnswer handle_install_geoip_mmdb(CommandHost& host, state::InstallGeoipArgs args) {
  const std::string path(common::trim_unicode_space(args.path));
  if (!path_accepted(path)) return std::unexpected(rejected(path));

  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::unexpected("file not found: " + common::quoted_excerpt(path));

  // Opened once, without following a link at its end; the database check,
  // the type and the copied bytes all come from this descriptor.
  auto fd = common::open_regular_file(path, kGeoipInstallMaxBytes, common::FileLinks::refuse);
  if (!fd) return std::unexpected("not a readable MaxMind .mmdb: " + fd.error().full_text());
  std::string_view kind;
  {
    auto reader = bridge::MmdbReader::open_descriptor(*fd, kGeoipInstallMaxBytes);
    if (!reader) return std::unexpected("not a readable MaxMind .mmdb: " + reader.error().full_text());
    const std::string& type = (*reader)->database_type();
    const std::string lower = common::ascii_lowercase(type);
    if (lower.find("asn") != std::string::npos) {
      kind = "asn";
    } else if (lower.find("city") != std::string::npos) {
      kind = "city";
    } else {
      return std::unexpected("unsupported MaxMind DB type \"" + type + "\" \u2014 need a GeoLite2 City or ASN database");
    }
  }

  auto dir = host.app_data_dir();
  if (!dir) return std::unexpected("no app-data dir: " + dir.error().full_text());
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected("create app-data dir: " + ec.message());

  const bool asn = kind == "asn";
  const auto target = *dir / (asn ? bridge::kAsnDbFile : bridge::kCityDbFile);
  auto bytes = common::read_fd_bytes(*fd, kGeoipInstallMaxBytes);
  if (!bytes) return std::unexpected("copy into place: " + bytes.error().full_text());
  if (auto written = common::write_file_atomic(target, *bytes); !written)
    return std::unexpected("copy into place: " + written.error().full_text());

  std::string out = "Installed GeoLite2 ";
  out += asn ? "ASN (network/AS-org)" : "City (country/region)";
  out +=
      " database. It takes effect the next time Quarnel starts (real per-IP geolocation replaces the estimated "
      "fallback table).";
  return json_string(out);
}

}  // namespace quarnel::commands
