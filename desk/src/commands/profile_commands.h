// Application profiles and the active profile id.
//
// The stored profiles (one executable-path glob, a default action and a rule
// list each) are checked as a whole list and replaced only together; they go
// to profiles.json and to the in-process engine. Applying a profile replaces
// the operator's global rule list by the rules the caller sends and records
// the profile id as the active one; the stored list is not consulted. The
// active id can also be recorded alone. Every check runs before anything
// changes.
#pragma once

#include <cstddef>
#include <string_view>

#include "commands/dispatcher.h"
#include "state/app_user_rule.h"

namespace quarnel::state {
struct ApplyProfileArgs;
struct SetActiveProfileIdArgs;
struct SetAppProfilesArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

inline constexpr std::size_t kMaxAppProfiles = 256;
inline constexpr std::size_t kMaxProfileRules = 256;
inline constexpr std::size_t kMaxExeGlobBytes = 512;

// The checks of one stored profile, in order: the trimmed glob (not empty,
// at most 512 bytes, not "*" or "*.exe" in any case), the default action,
// the rule count, each rule. The first failure's text.
std::expected<void, std::string> check_app_profile(const state::AppProfileDto& profile);

CommandAnswer handle_get_app_profiles(CommandHost& host, const Invocation& call);
CommandAnswer handle_set_app_profiles(CommandHost& host, state::SetAppProfilesArgs args);
CommandAnswer handle_apply_profile(CommandHost& host, state::ApplyProfileArgs args);
CommandAnswer handle_get_active_profile_id(CommandHost& host, const Invocation& call);
CommandAnswer handle_set_active_profile_id(CommandHost& host, state::SetActiveProfileIdArgs args);

}  // namespace quarnel::commands
