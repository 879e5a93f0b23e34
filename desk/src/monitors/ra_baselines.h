// Router-advertisement baselines and the network identity they are kept by.
//
// The router-advertisement monitor judges routers and DNS servers against
// what it accepted when it first met a network. A network is recognised by
// its identity as the network list manager reports it (os/network_list.h):
// the connected network with internet access, else the first connected one.
// Its key is "name:<trimmed name>", else "category:<category>"; without an
// identity there is no key, and the monitor neither seeds nor compares.
//
// The baselines survive restarts in `ra_baselines.json` in the data
// directory: one JSON object from network key to {baseline: {routers,
// rdnss, prefixes, seeded}, seeded_ms}, written pretty (two spaces), sets in
// ascending order, no final line break. The file is outside input: it is
// read with a size cap, without following a final link, and by a strict
// reader that refuses the whole file on any fault (a missing or repeated
// field, a wrong type, an address that does not parse, a length beyond 255,
// anything after the object), leaving no baselines rather than a half-read
// set. It is replaced atomically (a temporary file renamed over it), so a
// crash mid-write never loses every baseline and never lets the next seeding
// trust whatever router happens to be advertising.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "core/router_advert.h"
#include "os/network_list.h"

namespace quarnel::monitors {

inline constexpr std::string_view kRaLogTarget = "ra-monitor";
inline constexpr std::string_view kRaBaselinesFileName = "ra_baselines.json";
// A baseline holds at most 32 routers, 32 servers and 32 prefixes (a few
// kilobytes written); 1 MiB leaves room for every network the monitor keeps.
inline constexpr std::size_t kRaBaselinesMaxBytes = 1024 * 1024;

struct NetworkIdentity {
  bool available = false;
  std::optional<std::string> name;  // untrimmed; none when absent or only white space
  std::string category = "unknown";
  bool trusted = false;
  bool connected_to_internet = false;

  bool operator==(const NetworkIdentity&) const = default;
};

// The identity from the manager's answer (see above). Never fails: an
// unavailable manager gives {available false, category "unknown"}.
NetworkIdentity query_network_identity(os::NetworkList& networks);
// The same over the process's network list (the `get_network_identity` answer).
NetworkIdentity query_network_identity();
// "name:" + trimmed name, else "category:" + category; none when unavailable.
std::optional<std::string> ra_network_key(const NetworkIdentity& identity);
// {available, name, category, trusted, connected_to_internet}, compact.
std::string network_identity_json(const NetworkIdentity& identity);

struct StoredBaseline {
  core::RaBaseline baseline;
  std::uint64_t seeded_ms = 0;
};

using RaBaselineMap = std::map<std::string, StoredBaseline, std::less<>>;

// The file's text for the map (keys in the map's order).
std::string render_ra_baselines(const RaBaselineMap& map);
// The strict reader; the error names the first fault.
common::Result<RaBaselineMap> parse_ra_baselines(std::string_view text);

// Reads the file; an error for a missing, oversized, linked, unreadable or
// malformed file (the caller then keeps no baselines).
common::Result<RaBaselineMap> read_ra_baselines_file(const std::filesystem::path& path);
// Replaces the file atomically with the map's text.
common::Result<void> write_ra_baselines_file(const std::filesystem::path& path, const RaBaselineMap& map);

}  // namespace quarnel::monitors
