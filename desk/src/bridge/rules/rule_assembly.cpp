#include "bridge/rules/rule_assembly.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/sources/event_helpers.h"
#include "common/log.h"
#include "common/utf8.h"
#include "config/ip_address.h"
#include "core/address.h"
#include "os/paths.h"
#include "state/rule_bridge.h"

namespace quarnel::bridge {

namespace {

std::optional<std::string> system_executable_path() {
  auto path = os::own_executable_path();
  if (!path) return std::nullopt;
  std::string text = path->string();
  if (!common::valid_utf8(text)) return std::nullopt;
  return text;
}

state::AppUserRule generated_rule(std::string id, std::string name, std::string_view type, std::uint32_t priority) {
  state::AppUserRule rule;
  rule.id = std::move(id);
  rule.name = std::move(name);
  rule.rule_type = std::string(type);
  rule.domain = "global";
  rule.active = true;
  rule.priority = priority;
  return rule;
}

std::uint64_t now_ms(const GeneratedRuleState& s) { return static_cast<std::uint64_t>(s.clock->wall_ms()); }

}  // namespace

bool IocAddressOrder::operator()(const config::IpAddress& a, const config::IpAddress& b) const noexcept {
  if (a.family != b.family) return a.is_v4();
  return a.bytes < b.bytes;
}

GeneratedRuleState::GeneratedRuleState()
    : executable_path(system_executable_path),
      clock(common::system_clock()),
      pushed_settings(std::make_shared<const state::EngineSettings>(state::default_engine_settings())) {}

std::vector<state::AppUserRule> build_lockdown_rules(GeneratedRuleState& s) {
  std::vector<state::AppUserRule> rules;
  if (!s.lockdown.active.load(std::memory_order_acquire)) return rules;
  const std::string prefix(kLockdownRulePrefix);
  auto& v4 = rules.emplace_back(generated_rule(prefix + "allow-loopback4", "Lockdown \u2014 allow loopback (IPv4)",
                                               "Allow", kLockdownAllowPriority));
  v4.direction = "Outbound";
  v4.dst_ip = "127.0.0.0/8";
  auto& v6 = rules.emplace_back(generated_rule(prefix + "allow-loopback6", "Lockdown \u2014 allow loopback (IPv6)",
                                               "Allow", kLockdownAllowPriority));
  v6.direction = "Outbound";
  v6.dst_ip = "::1/128";
  if (auto path = s.executable_path ? s.executable_path() : std::nullopt) {
    auto& self = rules.emplace_back(
        generated_rule(prefix + "allow-self", "Lockdown \u2014 allow Quarnel", "Allow", kLockdownAllowPriority));
    self.direction = "Outbound";
    self.process_path = std::move(*path);
  }
  auto& block = rules.emplace_back(generated_rule(prefix + "block-outbound", "Lockdown \u2014 block all new outbound",
                                                  "Block", kLockdownBlockPriority));
  block.direction = "Outbound";
  return rules;
}

core::RuleList lockdown_engine_rules(GeneratedRuleState& s) {
  const auto rules = build_lockdown_rules(s);
  return state::user_rules_to_engine_rules(rules);
}

state::AppUserRule ioc_block_rule(const config::IpAddress& address) {
  const std::string text = config::format_ip_address(address);
  auto rule = generated_rule(std::string(kIocBlockRulePrefix) + text, "IOC auto-block: " + text, "Block",
                             kIocBlockPriority);
  rule.dst_ip = text + (address.is_v4() ? "/32" : "/128");
  return rule;
}

common::PoisonMutex<IocAutoBlockSet>::Guard lock_ioc_auto_blocks(GeneratedRuleState& s) {
  return s.ioc_auto_blocks.lock();
}

core::RuleList ioc_block_engine_rules(GeneratedRuleState& s) {
  std::vector<state::AppUserRule> rules;
  {
    auto blocked = lock_ioc_auto_blocks(s);
    rules.reserve(blocked->size());
    for (const auto& address : *blocked) rules.push_back(ioc_block_rule(address));
  }
  return state::user_rules_to_engine_rules(rules);
}

void push_rules_to_engine(GeneratedRuleState& s) {
  const EngineRuleHandles* engine = s.engine_handles.get();
  if (!engine || !engine->live_rules) return;
  // Each generator's lock is taken and released in turn, never two at once.
  core::RuleList auto_blocks;
  if (const auto* source = s.auto_response_rules.get(); source && *source) auto_blocks = (*source)();
  core::RuleList lockdown = lockdown_engine_rules(s);
  core::RuleList ioc = ioc_block_engine_rules(s);

  const auto current = engine->live_rules->load();
  core::RuleList next;
  next.reserve((current ? current->size() : 0) + auto_blocks.size() + lockdown.size() + ioc.size());
  if (current) {
    for (const auto& rule : *current)
      if (!state::is_generated_rule_id(rule.id)) next.push_back(rule);
  }
  std::move(auto_blocks.begin(), auto_blocks.end(), std::back_inserter(next));
  std::move(lockdown.begin(), lockdown.end(), std::back_inserter(next));
  std::move(ioc.begin(), ioc.end(), std::back_inserter(next));
  engine->live_rules->store(std::move(next));

  if (engine->flow_core) engine->flow_core->enforcer.notify_wfp_enforcer();
  // Held flows are judged again under the new rules unless the core is busy
  // right now; the rebuild never waits for it.
  if (engine->flow_core_lock && engine->flow_core) {
    std::unique_lock guard(*engine->flow_core_lock, std::try_to_lock);
    if (guard.owns_lock()) core::release_held_flows(*engine->flow_core);
  }
}

void auto_block_ioc_address(std::string_view address, state::UiEventSink& ui, GeneratedRuleState& s) {
  const auto parsed = config::parse_ip_address(address);
  // Loopback (127/8, ::1) is part of the bogon ranges: never on the public
  // network, never blocked.
  if (!parsed || core::is_bogon(*parsed)) return;
  {
    auto blocked = lock_ioc_auto_blocks(s);
    if (blocked->contains(*parsed)) return;
    if (blocked->size() >= state::kIocAutoBlockCap) {
      LOG_WARN(kEngineBridgeLogTarget, "{} cap={}", kIocAutoBlockCapMessage, state::kIocAutoBlockCap);
      return;
    }
    blocked->insert(*parsed);
  }
  push_rules_to_engine(s);
  const std::size_t count = lock_ioc_auto_blocks(s)->size();
  (void)emit_json_event(ui, "ioc-auto-block",
                        nlohmann::json{{"ip", std::string(address)}, {"at_ms", now_ms(s)}, {"blocked_count", count}});
}

bool switch_lockdown(bool on, state::UiEventSink& ui, GeneratedRuleState& s) {
  // One exchange, so that of two callers asking for the same state exactly
  // one performs the switch.
  if (s.lockdown.active.exchange(on, std::memory_order_acq_rel) == on) return false;
  const std::uint64_t at = now_ms(s);
  s.lockdown.since_ms.store(on ? at : 0, std::memory_order_release);
  push_rules_to_engine(s);
  const std::size_t rule_count = build_lockdown_rules(s).size();
  (void)emit_json_event(ui, "lockdown-changed",
                        nlohmann::json{{"enabled", on}, {"at_ms", at}, {"rule_count", rule_count}});
  return true;
}

void set_ioc_auto_block_switch(bool on, GeneratedRuleState& s) {
  const bool was = s.ioc_auto_block_switch.exchange(on, std::memory_order_acq_rel);
  if (was == on) return;
  if (!on) lock_ioc_auto_blocks(s)->clear();
  push_rules_to_engine(s);
}

state::RuleEngineHooks engine_rule_hooks(GeneratedRuleState& s) {
  state::RuleEngineHooks hooks;
  // The policy orders the saved rules too, so it is given with or without an
  // engine: the one of the settings last pushed (the defaults before any).
  hooks.conflict_policy = [&s] { return s.pushed_settings.acquire().share()->conflict_policy; };
  const EngineRuleHandles* engine = s.engine_handles.get();
  if (!engine) return hooks;
  hooks.active_rule_set = engine->live_rules;
  hooks.lockdown_rules = [&s] { return lockdown_engine_rules(s); };
  hooks.ioc_block_rules = [&s] { return ioc_block_engine_rules(s); };
  if (auto core = engine->flow_core) {
    hooks.notify_wfp_enforcer = [core] { core->enforcer.notify_wfp_enforcer(); };
    hooks.held_flow_guard = engine->flow_core_lock;
    hooks.release_held_flows = [core] { core::release_held_flows(*core); };
  }
  return hooks;
}

}  // namespace quarnel::bridge
