// profiles.json: the engine's application profiles as loaded from disk, and
// their publication to the packet path.
//
// The file is read whole and strictly: one bad profile, a repeated key or
// anything after the array discards the whole file, with a warning naming the
// place, so the engine never runs with half a profile list. Loading never
// fails as a whole; an absent, unreadable or malformed file gives an empty
// list and a log line saying which. The file carries no signature.
//
// Publication orders the list (most literal glob characters first, then id)
// and swaps it into the core's profile slot as one immutable shared list: the
// packet path loads the current list without a lock or an allocation, and an
// evaluation that holds the previous list keeps it until it lets go.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "config/app_profile.h"
#include "core/packet_filter.h"

namespace quarnel::persist {

// profiles.json beside the running program; the bare relative name when the
// program's directory is unknown.
std::filesystem::path default_profiles_json_path();

// The largest profiles.json read: a profile is a few hundred bytes, so this
// holds tens of thousands; a larger file is refused as unreadable.
inline constexpr std::size_t kProfileStoreMaxBytes = std::size_t{16} << 20;

std::vector<config::AppProfile> load_app_profiles(const std::filesystem::path& path);

// Characters of the glob other than '*' and '?', counted as Unicode
// characters, not bytes.
std::size_t glob_literal_count(std::string_view glob);

// Stable: more literal glob characters first; then ascending id, byte by
// byte, a prefix before the longer text.
void sort_app_profiles(std::vector<config::AppProfile>& profiles);

// Orders the list and installs it as the slot's current list.
void publish_app_profiles(core::SwappableList<core::ProfileList>& slot, std::vector<config::AppProfile> profiles);
void publish_app_profiles(core::PacketFilter& core, std::vector<config::AppProfile> profiles);

}  // namespace quarnel::persist
