// Automatic response to behaviour detections: the operator's per-detector
// choice (observe, alert or block), the time-limited block rules it creates
// for an offending source, their expiry, and the "auto-response" events.
//
// Every detection hit is offered to the responder before its "detection"
// event goes out. A detector set to block, with the kill switch off, a
// severity of High or above and at least three matches in its window, gets
// a rule "auto-block-<detector>-<source>" that blocks every flow of that
// source for an hour, unless the source is one that must never be blocked
// (the operator's critical sources and this machine's own addresses, whose
// block would cut off the machine itself) or 64 such rules are active. While
// enforcement is off (the default) a qualifying hit is only reported as
// withheld. The active rules reach the engine through the live rule list
// (the generated-rule state asks the responder for them on every rebuild);
// a once-a-second task removes those whose hour is over.
//
// Nothing here is persisted: a restart begins with no rules and the default
// policy, and the operator's choices come back through
// apply_auto_response_policy. One responder per desktop state, over that
// state's generated-rule state (bridge/engine/engine_parts.h), behind its own
// mutex; no other lock is held while it is, and it is released before the
// live list is rebuilt (which takes it again).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrap/periodic.h"
#include "bridge/rules/rule_assembly.h"
#include "common/cancel.h"
#include "common/clock.h"
#include "config/ip_address.h"
#include "config/user_rule.h"
#include "common/poison_lock.h"
#include "state/shell_state.h"
#include "state/ui_events.h"

namespace quarnel::bridge {

inline constexpr std::string_view kAutoBlockRulePrefix = "auto-block-";
inline constexpr std::string_view kAutoResponseEvent = "auto-response";
inline constexpr std::int32_t kAutoBlockPriority = -1000;

enum class DetectorAction : std::uint8_t { None = 0, Alert = 1, Block = 2 };
// "alert" and "block"; any other text is none.
DetectorAction detector_action_from_text(std::string_view text) noexcept;

// "Low" 1, "Medium" 2, "High" 3, "Critical" 4, compared exactly; anything
// else (such as "Info") 0.
std::uint8_t severity_level(std::string_view severity) noexcept;

struct AutoResponsePolicy {
  std::vector<config::IpAddress> critical_sources;  // never auto-blocked
  std::map<std::string, DetectorAction, std::less<>> detector_actions;  // absent: observe
  std::uint64_t max_auto_rules = 64;
  std::uint64_t rule_ttl_secs = 3600;
  std::uint32_t count_floor = 3;
  bool kill_switch = false;
  std::uint8_t severity_floor = 3;  // High
};

struct AutoResponseEvent {
  std::string id;           // "aresp-<ms>-<seq>"
  std::string kind;         // enforced, withheld, downgraded, expired, reverted
  std::string detector_id;  // empty for expired and reverted
  std::string rule_id;
  std::string src_ip;    // empty for expired and reverted
  std::string severity;  // lower case; empty for expired and reverted
  std::optional<std::uint64_t> ttl_secs;
  std::optional<std::string> downgrade_reason;
  std::uint64_t at_ms = 0;
};
// The compact JSON object, keys in the order above.
std::string serialize_auto_response_event(const AutoResponseEvent& event);
// Emits "auto-response"; callers ignore the result.
common::Result<void> emit_auto_response(state::UiEventSink& ui, const AutoResponseEvent& event);

// The engine rule that blocks `source` for `detector_id`: id
// "auto-block-<detector>-<source>", name "Auto-block: <title> from <source>",
// Block, domain "global", the source as a /32 or /128, priority -1000,
// active, no direction (both ways).
config::UserRule auto_block_rule(std::string_view detector_id, std::string_view title, const config::IpAddress& source);
std::string auto_block_rule_id(std::string_view detector_id, std::string_view source_text);

struct ActiveAutoBlock {
  config::UserRule rule;
  std::uint64_t expires_at_secs = 0;
};

// What the status command shows.
struct AutoResponseStatus {
  bool enforcement_enabled = false;
  bool kill_switch = false;
  std::uint64_t evaluated = 0;
  std::uint64_t enforced = 0;
  std::uint64_t withheld_observe_only = 0;
  std::vector<ActiveAutoBlock> active_rules;  // in id order
};

class AutoResponder {
 public:
  // Registers itself as the source of the auto-block rules of `rules` (the
  // first responder of a rule state wins). `host_addresses` gives this
  // machine's own addresses; unset, the system's interface addresses.
  AutoResponder(GeneratedRuleState& rules, std::shared_ptr<const common::Clock> clock,
                std::function<std::vector<config::IpAddress>()> host_addresses = {});
  AutoResponder(const AutoResponder&) = delete;
  AutoResponder& operator=(const AutoResponder&) = delete;

  // The decision for one detection hit; rebuilds the live list when a rule
  // was added or renewed, and emits "auto-response" unless nothing was done.
  void respond(std::string_view detector_id, std::string_view title, std::string_view source,
               std::string_view severity, std::uint32_t matched_count, state::UiEventSink* ui);

  // Replaces the policy with the defaults plus these choices.
  void set_policy(const std::map<std::string, std::string>& detector_actions, bool kill_switch,
                  bool enforcement_enabled);
  // Replaces the whole policy (the limits included).
  void replace_policy(AutoResponsePolicy policy, bool enforcement_enabled);

  // Removes the rules whose expiry is at or before now; their ids, in id order.
  std::vector<std::string> take_expired();
  // Removes one rule; false when it is not active. The caller rebuilds the
  // live list and reports "reverted".
  bool remove(std::string_view rule_id);

  // The active rules' engine form, in id order.
  core::RuleList engine_rules() const;
  AutoResponseStatus status() const;
  AutoResponsePolicy policy() const;

  GeneratedRuleState& rule_state() const noexcept { return rules_; }
  const common::Clock& clock() const noexcept { return *clock_; }

 private:
  GeneratedRuleState& rules_;
  std::shared_ptr<const common::Clock> clock_;
  std::function<std::vector<config::IpAddress>()> host_addresses_;

  // The policy, the rules it made and the counters, changed together.
  struct State {
    AutoResponsePolicy policy;
    std::map<std::string, ActiveAutoBlock, std::less<>> active;
    std::vector<config::UserRule> pending;
    std::uint64_t evaluated = 0;
    std::uint64_t enforced = 0;
    std::uint64_t withheld = 0;
    bool enforcement_enabled = false;
  };
  mutable common::PoisonMutex<State> state_;
};

// Rebuilds the responder's policy from the operator's choices in the shared
// state: the detector actions, the kill switch and the enforcement switch.
// Active rules and counters stay.
void apply_auto_response_policy(state::SharedShellState& shell, AutoResponder& responder);

// The revert command's work: removes the rule, rebuilds the live list and
// reports "reverted". False when the rule is not active.
bool revert_auto_block(std::string_view rule_id, state::UiEventSink* ui, AutoResponder& responder);

struct AutoResponseTaskInputs {
  std::shared_ptr<state::UiEventSink> ui;  // none: nothing is emitted
  std::shared_ptr<state::SharedShellState> shell;
  // The engine's count of flow events dropped because the monitor channel
  // was full; none while no engine runs.
  std::function<std::uint64_t()> dropped_events;
  // The desktop state's; none: nothing expires. Shared, together with the
  // rule state it refers to: the task runs as long as the runtime, which can
  // outlive the desktop state that made them.
  std::shared_ptr<AutoResponder> responder;
  bootstrap::TaskTiming timing;        // clock and sleep (the system's when unset)
  // Never fired in the application (the task runs as long as the runtime).
  common::CancellationToken stop;
};

// Every second, the first tick at once: records the heartbeat and the
// dropped-event count in the shared state, removes expired rules, rebuilds
// the live list and reports each one "expired".
bootstrap::Task<void> run_auto_response_task(AutoResponseTaskInputs inputs);

// This machine's interface addresses, loopback included.
std::vector<config::IpAddress> system_host_addresses();

}  // namespace quarnel::bridge
