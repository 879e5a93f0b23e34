#include "bridge/engine/profile_handover.h"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/bytes.h"
#include "common/log.h"
#include "common/result.h"
#include "config/app_profile_json.h"
#include "persist/profile_store.h"
#include "state/rule_bridge.h"
#include "state/rule_store.h"

namespace quarnel::bridge {

namespace fs = std::filesystem;

std::vector<state::AppProfileDto> clone_app_profiles(std::span<const state::AppProfileDto> profiles) {
  return std::vector<state::AppProfileDto>(profiles.begin(), profiles.end());
}

config::AppProfile app_profile_to_engine(const state::AppProfileDto& profile) {
  config::AppProfile out;
  out.id = profile.id;
  out.name = profile.name;
  out.exe_glob = profile.exe_glob;
  out.default_action = profile.default_action == "Allow" ? config::RuleAction::Allow : config::RuleAction::Block;
  out.rules = state::user_rules_to_engine_rules(profile.rules);
  out.active = profile.active;
  return out;
}

namespace {

common::Result<void> write_profiles_file(const fs::path& path, std::string_view text) {
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  if (auto r = common::stage_file(tmp, common::as_bytes(text)); !r)
    return common::fail_with(fmt::format("Failed to write temporary profiles file {}", tmp.string()), r.error());
  if (auto r = common::commit_staged_file(tmp, path); !r) {
    ::unlink(tmp.c_str());  // a failed rename leaves the temporary behind
    return common::fail_with(fmt::format("Failed to rename {} \u2192 {}", tmp.string(), path.string()), r.error());
  }
  return {};
}

}  // namespace

namespace {

// The engine gets the profiles whatever happens to the file; the file is
// written only into the checked data directory.
std::optional<std::string> save_profiles(const common::Result<fs::path>& path,
                                         std::span<const state::AppProfileDto> profiles, GeneratedRuleState& s) {
  std::vector<config::AppProfile> converted;
  converted.reserve(profiles.size());
  for (const auto& profile : profiles) converted.push_back(app_profile_to_engine(profile));

  if (const EngineRuleHandles* engine = s.engine_handles.get(); engine && engine->flow_core) {
    std::unique_lock<std::mutex> guard;
    if (engine->flow_core_lock) guard = std::unique_lock(*engine->flow_core_lock, std::try_to_lock);
    if (!engine->flow_core_lock || guard.owns_lock()) persist::publish_app_profiles(*engine->flow_core, converted);
  }

  if (!path) {
    LOG_ERROR(kProfileBridgeLogTarget, "save_profiles failed: the data directory is unavailable ({}); nothing was written",
              path.error().full_text());
    return "profiles.json could not be written: the data directory is unavailable (" + path.error().full_text() + ")";
  }
  const std::string text = config::write_app_profiles_json(converted);
  if (auto r = write_profiles_file(*path, text); !r) {
    LOG_ERROR(kProfileBridgeLogTarget, "save_profiles({}) failed: {}", path->string(), r.error().full_text());
    return "profiles.json could not be written: " + r.error().full_text();
  }
  LOG_DEBUG(kEnginePersistLogTarget, "Application profiles saved to disk path={} count={}", path->string(),
            converted.size());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> save_app_profiles_to(const fs::path& path, std::span<const state::AppProfileDto> profiles,
                                                GeneratedRuleState& s) {
  return save_profiles(path, profiles, s);
}

std::optional<std::string> save_app_profiles(std::span<const state::AppProfileDto> profiles, GeneratedRuleState& s) {
  return save_profiles(state::profiles_json_path(), profiles, s);
}

}  // namespace quarnel::bridge
