#include "commands/profile_commands.h"

#include <utility>

#include "commands/command_json.h"
#include "commands/rule_commands.h"
#include "commands/store_write.h"
#include "common/ascii.h"
#include "common/utf8.h"
#include "state/app_rule_json.h"
#include "state/rule_store.h"
#include "state/validators.h"

namespace quarnel::commands {
namespace {

std::unexpected<std::string> bad_profile_id(std::string_view id) {
  return std::unexpected("profile id must be 1-64 ASCII chars (alphanumeric + - + _); got '" +
                         common::quoted_excerpt(id) + "'");
}

}  // namespace

std::expected<void, std::string> check_app_profile(const state::AppProfileDto& profile) {
  const std::string_view glob = common::trim_unicode_space(profile.exe_glob);
  if (glob.empty()) return std::unexpected("profile exe_glob must not be empty");
  if (glob.size() > kMaxExeGlobBytes) return std::unexpected("profile exe_glob too long (max 512 chars)");
  if (glob == "*" || common::eq_ignore_case(glob, "*.exe")) {
    return std::unexpected("exe_glob is too broad \u2014 use a path prefix like *\\AppName\\*.exe");
  }
  if (profile.default_action != "Allow" && profile.default_action != "Block") {
    return std::unexpected("profile default_action must be Allow or Block (got '" +
                           common::quoted_excerpt(profile.default_action) + "')");
  }
  if (profile.rules.size() > kMaxProfileRules) {
    return std::unexpected("a profile carries at most " + std::to_string(kMaxProfileRules) + " rules (got " +
                           std::to_string(profile.rules.size()) + ")");
  }
  for (const auto& rule : profile.rules) {
    if (auto checked = state::validate_user_rule(rule); !checked) return std::unexpected(std::move(checked.error()));
  }
  return {};
}

CommandAnswer handle_get_app_profiles(CommandHost& host, const Invocation&) {
  auto copy = host.with_shell([](ShellView& shell) { return shell.app_profiles; });
  return state::serialize_app_profiles(copy);
}

CommandAnswer handle_set_app_profiles(CommandHost& host, state::SetAppProfilesArgs args) {
  auto& profiles = args.profiles;
  if (profiles.size() > kMaxAppProfiles) {
    return std::unexpected("app profiles are capped at " + std::to_string(kMaxAppProfiles) + " (got " +
                           std::to_string(profiles.size()) + ")");
  }
  for (const auto& profile : profiles) {
    if (auto checked = check_app_profile(profile); !checked) return std::unexpected(std::move(checked.error()));
  }
  // Stored as given (globs untrimmed); the copy is taken in the same hold.
  auto copy = host.with_shell([&](ShellView& shell) {
    shell.app_profiles = std::move(profiles);
    return shell.app_profiles;
  });
  // The list is live here (and in the engine when it was free) whatever the
  // file does; a save that failed is answered, never taken for success.
  return unless_unsaved(host.save_app_profiles(copy), state::serialize_app_profiles(copy));
}

CommandAnswer handle_apply_profile(CommandHost& host, state::ApplyProfileArgs args) {
  if (!state::is_valid_id(args.id)) return bad_profile_id(args.id);
  for (const auto& rule : args.rules) {
    if (auto checked = state::validate_user_rule(rule); !checked) {
      return std::unexpected("profile rule '" + common::quoted_excerpt(rule.id) + "': " + checked.error());
    }
  }
  if (args.rules.size() > kMaxUserRules) {
    return std::unexpected("profile '" + args.id + "' has " + std::to_string(args.rules.size()) +
                           " rules; the hard limit is " + std::to_string(kMaxUserRules));
  }
  if (auto fits = state::check_rules_listing_fits(state::user_rules_listing_bytes(args.rules)); !fits)
    return std::unexpected("profile '" + args.id + "': " + fits.error());
  struct Copy {
    std::vector<state::AppUserRule> rules;
    state::EngineSettings settings;
  };
  auto copy = host.with_shell([&](ShellView& shell) {
    state::replace_user_rules(shell.rules, shell.rules_count, std::move(args.rules));
    shell.active_profile_id = args.id;
    return Copy{shell.rules, shell.settings};
  });
  const auto unsaved = host.commit_user_rules(copy.rules);
  const auto settings_unsaved = host.commit_shell_settings(copy.settings, args.id);
  (void)state::emit_unit_event(host.ui(), kRulesChangedEvent);
  if (unsaved) {
    return std::unexpected("profile '" + args.id +
                           "' is live in the engine but its rules were not saved, and will be lost at restart: " +
                           *unsaved);
  }
  return unless_unsaved(settings_unsaved, json_unsigned(copy.rules.size()));
}

CommandAnswer handle_get_active_profile_id(CommandHost& host, const Invocation&) {
  auto id = host.with_shell([](ShellView& shell) { return shell.active_profile_id; });
  return id ? json_string(*id) : json_null();
}

CommandAnswer handle_set_active_profile_id(CommandHost& host, state::SetActiveProfileIdArgs args) {
  if (!state::is_valid_id(args.id)) return bad_profile_id(args.id);
  auto settings = host.with_shell([&](ShellView& shell) {
    shell.active_profile_id = args.id;
    return shell.settings;
  });
  return unless_unsaved(host.commit_shell_settings(settings, args.id), json_string(args.id));
}

}  // namespace quarnel::commands
