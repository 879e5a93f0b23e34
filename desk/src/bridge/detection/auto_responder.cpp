#include "bridge/detection/auto_responder.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bridge/sources/event_helpers.h"
#include "common/ascii.h"
#include "common/json_writer.h"
#include "common/typed_read.h"
#include "common/log.h"
#include "core/address.h"
#include "os/host_addresses.h"

namespace quarnel::bridge {

namespace {

std::uint64_t unix_ms(const common::Clock& clock) {
  const std::int64_t ms = clock.wall_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool is_loopback(const config::IpAddress& a) {
  if (a.is_v4()) return a.bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[15] == 1;
}

// What one hit comes to; `kind` empty: nothing to report.
struct Outcome {
  std::string_view kind;
  std::optional<std::string_view> reason;
};

}  // namespace

DetectorAction detector_action_from_text(std::string_view text) noexcept {
  if (text == "alert") return DetectorAction::Alert;
  if (text == "block") return DetectorAction::Block;
  return DetectorAction::None;
}

std::uint8_t severity_level(std::string_view severity) noexcept {
  if (severity == "Low") return 1;
  if (severity == "Medium") return 2;
  if (severity == "High") return 3;
  if (severity == "Critical") return 4;
  return 0;
}

const common::RecordSpec<AutoResponseEvent>& record_spec(common::Tag<AutoResponseEvent>) {
  using E = AutoResponseEvent;
  static const auto spec = common::RecordSpec<E>("AutoResponseEvent")
                               .field("id", &E::id)
                               .field("kind", &E::kind)
                               .field("detector_id", &E::detector_id)
                               .field("rule_id", &E::rule_id)
                               .field("src_ip", &E::src_ip)
                               .field("severity", &E::severity)
                               .field("ttl_secs", &E::ttl_secs)
                               .field("downgrade_reason", &E::downgrade_reason)
                               .field("at_ms", &E::at_ms);
  return spec;
}

std::string serialize_auto_response_event(const AutoResponseEvent& e) { return common::write_json(e); }

common::Result<void> emit_auto_response(state::UiEventSink& ui, const AutoResponseEvent& event) {
  return ui.emit(kAutoResponseEvent, serialize_auto_response_event(event));
}

std::string auto_block_rule_id(std::string_view detector_id, std::string_view source_text) {
  std::string id(kAutoBlockRulePrefix);
  id.append(detector_id).append("-").append(source_text);
  return id;
}

config::UserRule auto_block_rule(std::string_view detector_id, std::string_view title,
                                 const config::IpAddress& source) {
  const std::string text = config::format_ip_address(source);
  config::UserRule rule;
  rule.id = auto_block_rule_id(detector_id, text);
  rule.name = "Auto-block: " + std::string(title) + " from " + text;
  rule.rule_type = config::RuleAction::Block;
  rule.domain = "global";
  rule.src_ip = config::CidrNetwork{source, static_cast<std::uint8_t>(source.is_v4() ? 32 : 128)};
  rule.priority = kAutoBlockPriority;
  rule.active = true;
  return rule;
}

std::vector<config::IpAddress> system_host_addresses() {
  std::vector<config::IpAddress> out;
  for (const os::HostAddress& a : os::host_interface_addresses()) {
    config::IpAddress ip;
    if (a.v6) {
      ip = config::IpAddress::v6(a.bytes);
    } else {
      ip = config::IpAddress::v4(a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
    }
    out.push_back(ip);
  }
  return out;
}

AutoResponder::AutoResponder(GeneratedRuleState& rules, std::shared_ptr<const common::Clock> clock,
                             std::function<std::vector<config::IpAddress>()> host_addresses)
    : rules_(rules),
      clock_(clock ? std::move(clock) : common::system_clock()),
      host_addresses_(host_addresses ? std::move(host_addresses) : system_host_addresses) {
  (void)rules_.auto_response_rules.set([this] { return engine_rules(); });
}

void AutoResponder::respond(std::string_view detector_id, std::string_view title, std::string_view source,
                            std::string_view severity, std::uint32_t matched_count, state::UiEventSink* ui) {
  const std::uint64_t now_secs = unix_ms(*clock_) / 1000;
  const auto source_ip = config::parse_ip_address(source);
  const std::string rule_id = auto_block_rule_id(detector_id, source);
  Outcome outcome;
  std::uint64_t ttl = 0;
  std::vector<config::UserRule> pending;
  {
    auto held = state_.lock();
    ++held->evaluated;
    ttl = held->policy.rule_ttl_secs;
    const auto found = held->policy.detector_actions.find(detector_id);
    const DetectorAction action = found == held->policy.detector_actions.end() ? DetectorAction::None : found->second;
    const auto is_critical = [&] {
      if (!source_ip) return false;
      if (std::find(held->policy.critical_sources.begin(), held->policy.critical_sources.end(), *source_ip) !=
          held->policy.critical_sources.end())
        return true;
      // This machine itself: a block of its own address would stop every
      // flow it has, for an hour.
      if (is_loopback(*source_ip)) return true;
      const auto own = host_addresses_();
      return std::find(own.begin(), own.end(), *source_ip) != own.end();
    };
    if (found == held->policy.detector_actions.end()) {
      // observe only
    } else if (held->policy.kill_switch) {
      if (action != DetectorAction::None) outcome = {"downgraded", "kill-switch"};
    } else if (action != DetectorAction::Block) {
      // alert (or none): the detection event says it all
    } else if (severity_level(severity) < held->policy.severity_floor) {
      outcome = {"downgraded", "below-severity-floor"};
    } else if (matched_count < held->policy.count_floor) {
      outcome = {"downgraded", "below-count-floor"};
    } else if (is_critical()) {
      outcome = {"downgraded", "critical-source-exempt"};
    } else if (held->active.size() >= held->policy.max_auto_rules) {
      outcome = {"downgraded", "max-auto-rules-reached"};
    } else if (!source_ip) {
      // Only a rule naming its source can be built; without one it would
      // block everything. The bridge always gives an address, so this is a
      // caller's fault, logged and not acted on.
      LOG_WARN(kEngineBridgeLogTarget, "auto-response: source {} is no address, no rule made", source);
    } else if (!held->enforcement_enabled) {
      ++held->withheld;
      outcome = {"withheld", std::nullopt};
    } else {
      config::UserRule rule = auto_block_rule(detector_id, title, *source_ip);
      const std::uint64_t expires = now_secs > std::numeric_limits<std::uint64_t>::max() - ttl
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : now_secs + ttl;
      held->pending.push_back(rule);
      std::string id = rule.id;
      held->active.insert_or_assign(std::move(id), ActiveAutoBlock{std::move(rule), expires});
      ++held->enforced;
      outcome = {"enforced", std::nullopt};
    }
    pending.swap(held->pending);
  }
  if (!pending.empty()) push_rules_to_engine(rules_);
  if (outcome.kind.empty() || !ui) return;
  AutoResponseEvent e;
  e.at_ms = unix_ms(*clock_);
  e.id = make_event_id("aresp", e.at_ms);
  e.kind = std::string(outcome.kind);
  e.detector_id = std::string(detector_id);
  e.rule_id = rule_id;
  e.src_ip = std::string(source);
  e.severity = common::ascii_lowercase(severity);
  if (outcome.kind == "enforced" || outcome.kind == "withheld") e.ttl_secs = ttl;
  if (outcome.reason) e.downgrade_reason = std::string(*outcome.reason);
  (void)emit_auto_response(*ui, e);
}

void AutoResponder::replace_policy(AutoResponsePolicy policy, bool enforcement_enabled) {
  auto held = state_.lock();
  held->policy = std::move(policy);
  held->enforcement_enabled = enforcement_enabled;
}

void AutoResponder::set_policy(const std::map<std::string, std::string>& detector_actions, bool kill_switch,
                               bool enforcement_enabled) {
  AutoResponsePolicy policy;
  for (const auto& [id, action] : detector_actions) policy.detector_actions.emplace(id, detector_action_from_text(action));
  policy.kill_switch = kill_switch;
  replace_policy(std::move(policy), enforcement_enabled);
}

std::vector<std::string> AutoResponder::take_expired() {
  const std::uint64_t now_secs = unix_ms(*clock_) / 1000;
  std::vector<std::string> expired;
  auto held = state_.lock();
  for (auto it = held->active.begin(); it != held->active.end();) {
    if (it->second.expires_at_secs <= now_secs) {
      expired.push_back(it->first);
      it = held->active.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

bool AutoResponder::remove(std::string_view rule_id) {
  auto held = state_.lock();
  const auto it = held->active.find(rule_id);
  if (it == held->active.end()) return false;
  held->active.erase(it);
  return true;
}

core::RuleList AutoResponder::engine_rules() const {
  auto held = state_.lock();
  core::RuleList rules;
  rules.reserve(held->active.size());
  for (const auto& [id, entry] : held->active) rules.push_back(entry.rule);
  return rules;
}

AutoResponseStatus AutoResponder::status() const {
  auto held = state_.lock();
  AutoResponseStatus s;
  s.enforcement_enabled = held->enforcement_enabled;
  s.kill_switch = held->policy.kill_switch;
  s.evaluated = held->evaluated;
  s.enforced = held->enforced;
  s.withheld_observe_only = held->withheld;
  for (const auto& [id, entry] : held->active) s.active_rules.push_back(entry);
  return s;
}

AutoResponsePolicy AutoResponder::policy() const {
  return state_.lock()->policy;
}

void apply_auto_response_policy(state::SharedShellState& shell, AutoResponder& responder) {
  std::map<std::string, std::string> actions;
  bool kill_switch = false;
  bool enforcement = false;
  {
    // A lock left poisoned by a failed holder is taken over: the choices
    // in it are still the operator's.
    auto s = shell.lock();
    actions = s->detector_actions;
    kill_switch = s->auto_response_kill_switch;
    enforcement = s->auto_response_enforcement;
  }
  responder.set_policy(actions, kill_switch, enforcement);
}

namespace {

void report_removed(state::UiEventSink* ui, const AutoResponder& responder, const std::vector<std::string>& ids,
                    std::string_view kind) {
  if (!ui) return;
  for (const auto& id : ids) {
    AutoResponseEvent e;
    e.at_ms = unix_ms(responder.clock());
    e.id = make_event_id("aresp", e.at_ms);
    e.kind = std::string(kind);
    e.rule_id = id;
    (void)emit_auto_response(*ui, e);
  }
}

}  // namespace

bool revert_auto_block(std::string_view rule_id, state::UiEventSink* ui, AutoResponder& responder) {
  if (!responder.remove(rule_id)) return false;
  push_rules_to_engine(responder.rule_state());
  report_removed(ui, responder, {std::string(rule_id)}, "reverted");
  return true;
}

bootstrap::Task<void> run_auto_response_task(AutoResponseTaskInputs in) {
  if (!in.timing.clock) in.timing.clock = common::system_clock();
  AutoResponder* const responder = in.responder.get();
  const std::shared_ptr<const common::Clock> clock = in.timing.clock;
  bootstrap::PeriodicTicker ticker(std::chrono::seconds(1), std::chrono::nanoseconds(0), in.timing);
  for (;;) {
    const bool stopped = co_await ticker.next(in.stop);
    if (stopped) co_return;
    const std::uint64_t now_ms = unix_ms(*clock);
    const std::uint64_t dropped = in.dropped_events ? in.dropped_events() : 0;
    if (in.shell) {
      auto s = in.shell->lock();  // a poisoned lock is taken over
      s->status.last_heartbeat_ms = now_ms;
      s->status.pipe_dropped = dropped;
    }
    if (!responder) continue;
    const std::vector<std::string> expired = responder->take_expired();
    if (expired.empty()) continue;
    push_rules_to_engine(responder->rule_state());
    report_removed(in.ui.get(), *responder, expired, "expired");
  }
}

}  // namespace quarnel::bridge
