// The rule store: the operator's rules kept across restarts and handed to the
// running engine on every change.
//
// Two signed files in the data directory hold them: the engine's rules file
// `rules.toml` (engine rule form, written by the engine's persistence) and
// `rules.sidecar.json`, the three fields only the desktop rule carries
// (time window, country list, acknowledgement), keyed by rule id. Loading
// refuses a rules file whose signature fails (every rule is dropped and the
// operator is told), and ignores a sidecar whose signature fails. A file
// without a usable signature (none, or one that cannot be read) is loaded,
// since a failed signing leaves the saved rules unsigned on purpose (below),
// but never in silence: a warn line names the file and the operator gets the
// unsigned-rules alert, because a deleted signature would otherwise hide a
// change made outside the application.
//
// A rules.toml that exists but cannot be read is never saved over: its
// load raises the unreadable-store alert, and commits leave both files as
// they are (the running engine still takes the new list) until a later load
// reads it. Whatever stands at its place that is not a regular file is not
// saved over either.
//
// Both files live in the data directory only. When it is refused (a
// symbolic link, another owner) or cannot be created, a commit writes
// nothing anywhere and a load reads nothing, each logging the directory's
// error and the load raising the unavailable-store alert: a fallback beside
// the program would put the rules and a new signing key where nobody
// checked who may change them.
//
// Commits run one at a time in this process, from the engine swap to the last
// signature, so that the engine and both files always end with the same
// commit's list; each file is written through a temporary of its own and its
// new signature is staged before the file is renamed, so a crash between the
// renames leaves files that still check (crypto/policy_store.h). A failed
// step stops the commit: when rules.toml cannot be saved the sidecar is left
// as it was, so the two files never hold different commits, and every
// temporary of the failed step is removed. When signing fails the file is
// kept and its stale signature removed, so the next start loads the rules
// unsigned (with the alert) instead of refusing them.
//
// The engine objects a commit updates belong to the engine bridge; they reach
// the store through `RuleEngineHooks`, each absent until its component runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/typed_read.h"
#include "config/user_rule.h"
#include "core/packet_filter.h"
#include "common/poison_lock.h"
#include "state/app_user_rule.h"
#include "state/ui_events.h"

namespace quarnel::state {

inline constexpr std::string_view kRuleBridgeLogTarget = "rule-bridge";
inline constexpr std::string_view kRuleSidecarLogTarget = "rule-sidecar";
// The largest sidecar read: its entries are small, far fewer than rules.
inline constexpr std::size_t kRuleSidecarMaxBytes = std::size_t{32} << 20;

inline constexpr std::string_view kRulesIntegrityAlert =
    "Firewall rules failed an integrity check (ML-DSA-65 signature mismatch) — rules were reset to empty. This means "
    "rules.toml was modified outside Quarnel, or the signing key changed. Re-create your rules, or restore rules.toml "
    "from a known-good backup.";

// Raised by a load that found rules.toml or the sidecar without a usable
// signature; {} names the files.
inline constexpr std::string_view kRulesUnsignedAlertFormat =
    "Firewall rules were loaded without a valid integrity signature ({}). The last save could not sign them, or a "
    "signature file was removed; a change made to them outside Quarnel would not be detected. Saving any rule signs "
    "them again.";
// Raised by a load that found rules.toml but could not read it (a folder,
// a FIFO or a device in its place, no access, over the size cap, not UTF-8);
// the first {} is its path, the second the error. Until a later load reads
// it, commits do not save over it.
inline constexpr std::string_view kRulesUnreadableAlertFormat =
    "Firewall rules could not be read from {} ({}). Your saved rules were not restored, and rule changes are not "
    "saved over that file until it is fixed or moved away and the rules are reloaded.";
// Raised by a load when the data directory is refused or missing; {} is its
// error.
inline constexpr std::string_view kRulesUnavailableAlertFormat =
    "Firewall rules could not be loaded: the data directory is unavailable ({}). Your saved rules were not "
    "restored, and rule changes are not saved until the directory is fixed.";

// The desktop-only fields of one rule.
struct RuleSidecarFields {
  std::optional<TimeWindow> time_window;
  std::optional<std::vector<std::string>> country_codes;
  bool acknowledge_unenforceable = false;

  bool operator==(const RuleSidecarFields&) const = default;
};
const common::RecordSpec<RuleSidecarFields>& record_spec(common::Tag<RuleSidecarFields>);

using RuleSidecar = std::map<std::string, RuleSidecarFields>;  // ascending byte order of the id

// The sidecar's text: pretty JSON, ids in ascending byte order, each entry's
// keys in order and only those present.
std::string render_rule_sidecar(const RuleSidecar& sidecar);
// An object of entries (each an object or an array of the three values); an
// id given twice keeps the later entry; a key twice inside an entry, or
// anything else malformed, fails the whole text.
common::Result<RuleSidecar> parse_rule_sidecar(std::string_view text);
// The entries a commit writes: rules with a time window, a country list or
// the flag; a later rule with the same id replaces an earlier one.
RuleSidecar collect_rule_sidecar(std::span<const AppUserRule> rules);

// rules.toml and profiles.json in the data directory; the directory's error
// when it is refused or cannot be created.
common::Result<std::filesystem::path> rules_toml_path();
common::Result<std::filesystem::path> profiles_json_path();
// "rules.toml" -> "rules.sidecar.json", beside it.
std::filesystem::path rule_sidecar_path(const std::filesystem::path& rules_toml);

struct LoadedRuleStore {
  std::vector<AppUserRule> rules;  // ascending priority
  // For the pending alerts: rules.toml failed its signature check (the
  // integrity alert), a file had no usable signature (the unsigned-rules
  // alert), or the data directory was unavailable.
  std::optional<std::string> alert;
};

LoadedRuleStore load_rule_store();

// Sorts `list` by ascending priority (stable), stores its length as the
// cached rule count and puts it in place of `stored`. The caller holds the
// lock of the shared state both live in.
void replace_user_rules(std::vector<AppUserRule>& stored, std::uint32_t& cached_rule_count,
                        std::vector<AppUserRule> list);

struct RuleEngineHooks {
  // The running in-process engine's rule list; null when none runs.
  std::shared_ptr<core::EngineRuleList> active_rule_set;
  // The automatic-response block rules; null until that response started.
  std::shared_ptr<common::PoisonMutex<core::RuleList>> auto_block_rules;
  // The lockdown and indicator block rules (empty when off or none).
  std::function<core::RuleList()> lockdown_rules;
  std::function<core::RuleList()> ioc_block_rules;
  // Wakes the WFP enforcer to reconcile its per-application filters.
  std::function<void()> notify_wfp_enforcer;
  // The guard around the engine's held flows, only ever tried, and the
  // release of every held flow, called with the guard held.
  std::shared_ptr<std::mutex> held_flow_guard;
  std::function<void()> release_held_flows;
  // The conflict policy of the settings last pushed to the engine; absent
  // before any push, which means the defaults ("first-match").
  std::function<std::string()> conflict_policy;
};

// Writes the list through to the engine, rules.toml and the sidecar; every
// failure is logged and the list is not changed. The answer is none once
// rules.toml and the sidecar hold the list, each with its signature, else
// why they do not (the engine has taken the list all the same), for the
// caller to tell the operator. A file that could not be signed is not
// replaced: the last signed one stays.
std::optional<std::string> commit_user_rules(const RuleEngineHooks& engine, std::span<const AppUserRule> rules);

// Emits `event` ("rules-changed", "engine-restarted") with a null payload.
common::Result<void> emit_unit_event(UiEventSink& ui, std::string_view event);

}  // namespace quarnel::state
