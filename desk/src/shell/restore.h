// Restoring the operator's stores into the shared state at set-up, with the
// lines the set-up log shows for each. Each function takes what its loader
// returned, so the loaders stay where they are and tests can hand in any
// outcome.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/app_profile.h"
#include "detection/detector_override.h"
#include "state/desktop_stores.h"
#include "state/rule_store.h"
#include "state/settings_store.h"
#include "state/shell_state.h"

namespace quarnel::shell {

inline constexpr std::string_view kSetupTarget = "setup";
inline constexpr std::string_view kRulesTarget = "rules";
inline constexpr std::string_view kWebhooksTarget = "webhooks";

// The rule store: its alert becomes a pending alert; no rules keep the seed
// rules; otherwise the loaded rules replace them, sorted by priority
// (stable), with "loaded {} persisted rules from disk".
void restore_rule_store(state::SharedShellState& shell, state::LoadedRuleStore loaded);

// The profiles file's profiles as the shell keeps them (default action
// "Block" or "Allow", rules converted); they replace the list when any.
std::vector<state::AppProfileDto> profiles_to_dtos(std::vector<config::AppProfile> profiles);
void restore_profiles(state::SharedShellState& shell, std::vector<config::AppProfile> profiles);

// settings.json: restored (with its line), absent (with its line) or
// unreadable (a warning and the pending alert). `unsigned_alert` is what the
// load raised for a file it read without a usable signature: it becomes a
// pending alert too, so the operator hears of it at start.
void restore_settings(state::SharedShellState& shell, const state::LoadedSettings& loaded,
                      const std::optional<std::string>& unsigned_alert = std::nullopt);

// The log tail's minimum level from the settings, unless QUARNEL_LOG is set.
void apply_settings_log_level(state::SharedShellState& shell, bool log_filter_env_set);

// dns-lists.json: both lists replaced, category switches applied by id.
void restore_dns_lists(state::SharedShellState& shell, const state::StoreLoad<state::OnDiskDnsLists>& loaded);

// detection-overrides.json: the shell's map replaced, then the process-wide
// table refilled from a copy taken under the lock.
void restore_detection_overrides(state::SharedShellState& shell,
                                 const state::StoreLoad<std::map<std::string, state::DetectionOverride>>& loaded,
                                 detection::DetectorOverrideTable& table);

// webhooks.json: the destination map replaced when at least one is stored.
void restore_webhooks(state::SharedShellState& shell, const state::StoreLoad<state::WebhookMap>& loaded);

// Recompute the process-wide SIEM switches / webhook switch from the tables
// in the shared state (left as they are on a poisoned lock).
void refresh_siem_switches(state::SharedShellState& shell, state::ForwardingSwitches& switches);
void refresh_webhook_switch(state::SharedShellState& shell, state::ForwardingSwitches& switches);

}  // namespace quarnel::shell
