// The operator's per-application profiles, handed to the running in-process
// engine and written to profiles.json for the engine's next start.
//
// The file's layout is the engine's own profile writer's (the array of
// profiles pretty-printed with two spaces, "[]" when empty); it goes through
// "profiles.json.tmp" and a rename, so a failed save leaves the previous file
// whole. The hand-over happens first and only when the engine's flow core is
// free at that moment: a save never waits on the engine, and a running
// engine may hold profiles that then failed to persist. Each failure is
// logged under "profile-bridge" and handed back to the caller, who decides
// what the operator is told.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "bridge/rules/rule_assembly.h"
#include "config/app_profile.h"
#include "state/app_user_rule.h"

namespace quarnel::bridge {

inline constexpr std::string_view kProfileBridgeLogTarget = "profile-bridge";
inline constexpr std::string_view kEnginePersistLogTarget = "quarnel_engine::persist";

// An independent deep copy.
std::vector<state::AppProfileDto> clone_app_profiles(std::span<const state::AppProfileDto> profiles);

// The engine form: "Allow" exactly is Allow, any other text Block; the rules
// go through the rule bridge; the other fields are copied.
config::AppProfile app_profile_to_engine(const state::AppProfileDto& profile);

// Hands the profiles to the engine (when it runs here and is free) and
// writes them to profiles_json_path(); without the data directory nothing is
// written. None when the file holds the profiles, else why it does not
// ("profiles.json could not be written: ..."); the engine has them either way.
std::optional<std::string> save_app_profiles(std::span<const state::AppProfileDto> profiles, GeneratedRuleState& s);
// The same with the file at `path`.
std::optional<std::string> save_app_profiles_to(const std::filesystem::path& path,
                                                std::span<const state::AppProfileDto> profiles,
                                                GeneratedRuleState& s);

}  // namespace quarnel::bridge
