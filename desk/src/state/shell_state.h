// `ShellState`: the one mutable record the whole desktop shares.
//
// Every thread of the desktop (the engine bridge, the data sources, the
// command handlers, the control pipe, the monitors) reads and writes the
// operator's rules, settings, lists and the live counters here, behind one
// mutex (`SharedShellState`). Nothing else keeps a copy: a command that
// changes a rule and the status the control pipe serves see the same record.
// A holder that fails leaves the lock poisoned; writers then skip their
// update, readers answer an error.
//
// The record is plain data. Its initial contents (seed rules, categories,
// feed presets, the recent-events ring's reserved room) are filled by the
// desktop shell when it creates the shared state; the member initialisers
// here are only the values nothing else sets.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/poison_lock.h"
#include "state/app_user_rule.h"
#include "state/command_args.h"
#include "state/desktop_stores.h"
#include "state/engine_settings.h"
#include "state/flow_log_entry.h"
#include "state/forwarding_state.h"
#include "state/status_records.h"

namespace quarnel::state {

// Executable name to blocked bypass attempts; names compared byte by byte.
using BypassCountMap = std::map<std::string, std::uint64_t, std::less<>>;
// Rule id to hits.
using RuleHitMap = std::map<std::string, std::uint64_t>;

// One threat-feed preset with its counters.
struct ThreatFeedPreset {
  std::string id;
  std::string name;
  std::string format;
  std::string url;
  std::uint32_t entry_count = 0;
  std::uint64_t last_refresh_ms = 0;
  bool operator==(const ThreatFeedPreset&) const = default;
};

struct ShellState {
  // The newest packet events, oldest first, at most 50,000.
  std::deque<FlowLogEntry> recent_events;

  // status.rules_count is the rule count; status.data_source the source text.
  EngineStatus status;
  EngineStats stats;
  // The data source's last failure; none while it has reported none.
  std::optional<std::string> last_error;
  std::uint64_t events_received = 0;  // saturating

  std::vector<AppUserRule> rules;  // ascending priority, stable
  RuleHitMap rule_hit_counts;
  std::vector<AppProfileDto> app_profiles;
  std::optional<std::string> active_profile_id;
  EngineSettings settings;
  std::vector<std::string> pending_alerts;

  std::vector<std::string> user_blocklist;
  std::vector<std::string> dns_allowlist;
  bool blocklist_enabled = false;
  std::string blocklist_primary_url;
  std::vector<std::string> blocklist_extra_urls;
  std::uint64_t blocklist_last_refresh_ms = 0;
  std::uint32_t blocklist_entry_count = 0;
  std::vector<BlocklistCategory> blocklist_categories;

  std::vector<ThreatFeedPreset> threat_feeds;
  IntelStats intel;

  std::map<std::string, DetectionOverride> detection_overrides;
  // SIEM destinations (memory only) and webhook destinations, keyed by
  // destination id, with the forwarders' delivery figures.
  SiemConfigMap siem_configs;
  SiemStatsMap siem_stats;
  WebhookMap webhooks;
  WebhookStatsMap webhook_stats;
  std::map<std::string, std::string> detector_actions;
  bool auto_response_enforcement = false;
  bool auto_response_kill_switch = false;

  std::uint64_t bypass_attempts_total = 0;
  BypassCountMap bypass_attempts_by_exe;  // at most 256 names
};

using SharedShellState = common::PoisonMutex<ShellState>;

// The category switches as the stores and the engine take them, in list order.
std::vector<PersistedCategoryToggle> category_toggles(const std::vector<BlocklistCategory>& categories);

}  // namespace quarnel::state
