// The GeoIP commands: one address's place, the built-in table, which source
// answers, and the installation of a City or ASN database the user picked.
//
// An installed database is copied into the application data directory under
// the name the start-up looks for; the databases this process opened stay
// as they are until the next start. The copy goes to a temporary file that
// is renamed over the old one, so a reader that has the old file mapped
// keeps reading whole pages of it and a failed copy leaves the old database.
#pragma once

#include <cstdint>
#include <string_view>

#include "commands/dispatcher.h"

namespace quarnel::state {
struct InstallGeoipArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

// Larger candidate files are refused (the GeoLite2 City database is about
// 70 MB); the file is read whole into memory for the copy.
inline constexpr std::uint64_t kGeoipInstallMaxBytes = 512ull << 20;

inline constexpr std::string_view kGeoipPathRejected =
    "GeoIP DB path rejected: must be a local '.mmdb' file (no UNC/network paths or traversal): '";

CommandAnswer handle_get_geo_info(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_geo_table(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_geoip_status(CommandHost& host, const Invocation& call);
CommandAnswer handle_install_geoip_mmdb(CommandHost& host, state::InstallGeoipArgs args);

}  // namespace quarnel::commands
