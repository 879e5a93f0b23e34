#include "shell/restore.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "shell/log_tail.h"
#include "state/rule_bridge.h"

namespace quarnel::shell {

void restore_rule_store(state::SharedShellState& shell, state::LoadedRuleStore loaded) {
  auto s = shell.lock();
  if (s.poisoned()) return;
  if (loaded.alert) s->pending_alerts.push_back(std::move(*loaded.alert));
  if (loaded.rules.empty()) return;
  LOG_INFO(kRulesTarget, "loaded {} persisted rules from disk", loaded.rules.size());
  state::replace_user_rules(s->rules, s->status.rules_count, std::move(loaded.rules));
}

std::vector<state::AppProfileDto> profiles_to_dtos(std::vector<config::AppProfile> profiles) {
  std::vector<state::AppProfileDto> out;
  out.reserve(profiles.size());
  for (auto& p : profiles) {
    state::AppProfileDto dto;
    dto.id = std::move(p.id);
    dto.name = std::move(p.name);
    dto.exe_glob = std::move(p.exe_glob);
    dto.default_action = p.default_action == config::RuleAction::Block ? "Block" : "Allow";
    dto.active = p.active;
    for (auto& rule : p.rules) dto.rules.push_back(state::engine_rule_to_user_rule(std::move(rule)));
    out.push_back(std::move(dto));
  }
  return out;
}

void restore_profiles(state::SharedShellState& shell, std::vector<config::AppProfile> profiles) {
  if (profiles.empty()) return;
  auto dtos = profiles_to_dtos(std::move(profiles));
  auto s = shell.lock();
  if (s.poisoned()) return;
  s->app_profiles = std::move(dtos);
}

void restore_settings(state::SharedShellState& shell, const state::LoadedSettings& loaded,
                      const std::optional<std::string>& unsigned_alert) {
  if (unsigned_alert) {
    auto s = shell.lock();
    if (!s.poisoned()) s->pending_alerts.push_back(*unsigned_alert);
  }
  if (!loaded) {
    const std::string error = loaded.error().text();
    LOG_WARN(kSetupTarget, "persist::load_shell_settings failed ({}); using defaults", error);
    auto s = shell.lock();
    if (s.poisoned()) return;
    s->pending_alerts.push_back("Settings file could not be read (" + error +
                                "). Defaults are active — your DNS profile / log level / conflict-policy preferences "
                                "were not restored.");
    return;
  }
  if (!*loaded) {
    LOG_INFO(kSetupTarget, "no persisted settings file; using defaults");
    return;
  }
  const auto& on_disk = **loaded;
  {
    auto s = shell.lock();
    if (s.poisoned()) return;
    s->settings = on_disk.settings;
    s->active_profile_id = on_disk.active_profile_id;
  }
  LOG_INFO(kSetupTarget, "restored EngineSettings (profile={}, transport={}, log={})", on_disk.settings.dns_profile_id,
           on_disk.settings.dns_provider, on_disk.settings.log_level);
}

void apply_settings_log_level(state::SharedShellState& shell, bool log_filter_env_set) {
  if (log_filter_env_set) return;
  std::string level;
  {
    auto s = shell.lock();
    if (s.poisoned()) return;
    level = s->settings.log_level;
  }
  if (!level.empty()) log_tail().set_min_level(state::parse_log_level(level));
}

void restore_dns_lists(state::SharedShellState& shell, const state::StoreLoad<state::OnDiskDnsLists>& loaded) {
  if (!loaded) {
    LOG_WARN(kSetupTarget, "persist::load_dns_lists failed ({}); using empty lists", loaded.error().text());
    return;
  }
  if (!*loaded) return;
  const auto& lists = **loaded;
  if (!lists.user_blocklist.empty() || !lists.dns_allowlist.empty())
    LOG_INFO(kSetupTarget, "restored user DNS lists ({} blocked, {} allowlisted)", lists.user_blocklist.size(),
             lists.dns_allowlist.size());
  auto s = shell.lock();
  if (s.poisoned()) return;
  s->user_blocklist = lists.user_blocklist;
  s->dns_allowlist = lists.dns_allowlist;
  auto& categories = s->blocklist_categories;
  const auto known = [&](const std::string& id) {
    return std::find_if(categories.begin(), categories.end(), [&](const auto& c) { return c.id == id; });
  };
  const auto count = std::count_if(lists.blocklist_categories.begin(), lists.blocklist_categories.end(),
                                   [&](const auto& t) { return known(t.id) != categories.end(); });
  if (count != 0) LOG_INFO(kSetupTarget, "restored {} blocklist category toggle(s)", count);
  for (const auto& toggle : lists.blocklist_categories)
    if (auto it = known(toggle.id); it != categories.end()) it->enabled = toggle.enabled;
}

void restore_detection_overrides(state::SharedShellState& shell,
                                 const state::StoreLoad<std::map<std::string, state::DetectionOverride>>& loaded,
                                 detection::DetectorOverrideTable& table) {
  if (!loaded) {
    LOG_WARN(kSetupTarget, "persist::load_detection_overrides failed ({}); using defaults", loaded.error().text());
    return;
  }
  if (!*loaded) return;
  const auto& overrides = **loaded;
  if (!overrides.empty()) LOG_INFO(kSetupTarget, "restored {} detection-rule override(s)", overrides.size());
  std::map<std::string, state::DetectionOverride> copy;
  {
    auto s = shell.lock();
    if (s.poisoned()) return;
    s->detection_overrides = overrides;
    copy = s->detection_overrides;
  }
  state::fill_detection_override_table(table, copy);
}

void restore_webhooks(state::SharedShellState& shell, const state::StoreLoad<state::WebhookMap>& loaded) {
  if (!loaded) {
    LOG_WARN(kWebhooksTarget, "load_webhooks failed (keeping defaults): {}", loaded.error().text());
    return;
  }
  if (!*loaded || (*loaded)->empty()) return;
  auto s = shell.lock();
  if (s.poisoned()) return;
  LOG_INFO(kWebhooksTarget, "loaded {} persisted destination(s)", (*loaded)->size());
  s->webhooks = **loaded;
}

void refresh_siem_switches(state::SharedShellState& shell, state::ForwardingSwitches& switches) {
  auto s = shell.lock();
  if (s.poisoned()) return;
  state::recompute_siem_switches(s->siem_configs, switches);
}

void refresh_webhook_switch(state::SharedShellState& shell, state::ForwardingSwitches& switches) {
  auto s = shell.lock();
  if (s.poisoned()) return;
  state::recompute_webhook_switch(s->webhooks, switches);
}

}  // namespace quarnel::shell
