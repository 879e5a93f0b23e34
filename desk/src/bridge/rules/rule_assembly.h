// The in-process engine's live rule list: the operator's rules followed by
// the rules the desktop generates itself.
//
// Three generators add rules: automatic response to detections ("auto-block-"
// ids), lockdown ("lockdown-") and automatic blocking of addresses that
// matched a threat indicator ("ioc-block-"). Every rebuild drops each rule
// with a reserved prefix from the current live list and appends the
// generators' current rules in that order, unsorted: the engine takes the
// first match, so the operator's rules always win over generated ones, and
// inside lockdown the three allow rules come before the block-all rule.
//
// All of it lives in one GeneratedRuleState: each desktop state has one
// (bridge/engine/engine_parts.h); tests make their own. Rebuilds never fail and
// never wait on the engine: the flow-core lock is only tried, and a busy core
// only postpones the fresh look at held flows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/once_cell.h"
#include "common/swap_cell.h"
#include "config/ip_address.h"
#include "core/packet_filter.h"
#include "common/poison_lock.h"
#include "state/app_user_rule.h"
#include "state/engine_settings.h"
#include "state/rule_store.h"
#include "state/status_records.h"
#include "state/ui_events.h"

namespace quarnel::dns {
class BlocklistResolver;
}

namespace quarnel::bridge {

inline constexpr std::string_view kEngineBridgeLogTarget = "quarnel_desk_lib::engine_bridge";
inline constexpr std::string_view kIocAutoBlockCapMessage =
    "IOC auto-block cap reached \u2014 further matches keep alerting but stop auto-blocking";

inline constexpr std::string_view kLockdownRulePrefix = "lockdown-";
inline constexpr std::string_view kIocBlockRulePrefix = "ioc-block-";
inline constexpr std::uint32_t kLockdownAllowPriority = 2100;
inline constexpr std::uint32_t kLockdownBlockPriority = 2000;
inline constexpr std::uint32_t kIocBlockPriority = 1;

// What the desktop reaches of the running in-process engine for its rule,
// profile, prompt, blocklist and lockdown operations. Not to be confused with
// the engine start-up's own result record: this is the three-part view the
// bridge publishes once the engine is up.
struct EngineRuleHandles {
  // The list the engine evaluates on every packet.
  std::shared_ptr<core::EngineRuleList> live_rules;
  // The flow core (flow table, held flows, profile slot) and the lock that
  // serialises whole operations on it; the desktop only ever tries it.
  std::shared_ptr<std::mutex> flow_core_lock;
  std::shared_ptr<core::PacketFilter> flow_core;
  std::shared_ptr<dns::BlocklistResolver> dns_blocklist;
};

// Lockdown: off at every start, never persisted.
struct LockdownState {
  std::atomic<bool> active{false};
  std::atomic<std::uint64_t> since_ms{0};  // Unix ms of the last switch-on; 0 while off
};

// Every IPv4 address before every IPv6 address, each family in numeric order.
struct IocAddressOrder {
  bool operator()(const config::IpAddress& a, const config::IpAddress& b) const noexcept;
};
using IocAutoBlockSet = std::set<config::IpAddress, IocAddressOrder>;

struct GeneratedRuleState {
  GeneratedRuleState();

  common::OnceCell<EngineRuleHandles> engine_handles;
  LockdownState lockdown;
  std::atomic<bool> ioc_auto_block_switch{false};
  common::PoisonMutex<IocAutoBlockSet> ioc_auto_blocks;  // at most kIocAutoBlockCap addresses

  // The engine rules of the active automatic responses, cloned under the
  // responder's own lock; filled once that responder exists, until then no
  // auto-block rules are added.
  common::OnceCell<std::function<core::RuleList()>> auto_response_rules;
  // The running program's full path as UTF-8 text, or none (allow-self is
  // then left out). Defaults to the system's answer.
  std::function<std::optional<std::string>()> executable_path;
  std::shared_ptr<const common::Clock> clock;
  // The settings last pushed to the engine (push_settings_to_engine),
  // swapped whole; the defaults until the first push. The rule store orders
  // rules by its conflict policy.
  common::SwapCell<state::EngineSettings> pushed_settings;
};

// The lockdown rules in order (allow-loopback4, allow-loopback6, allow-self,
// block-outbound), or none when lockdown is off.
std::vector<state::AppUserRule> build_lockdown_rules(GeneratedRuleState& s);
core::RuleList lockdown_engine_rules(GeneratedRuleState& s);
// The desktop form of the block rule of one address.
state::AppUserRule ioc_block_rule(const config::IpAddress& address);
// One block rule per auto-blocked address, in the set's order.
core::RuleList ioc_block_engine_rules(GeneratedRuleState& s);
common::PoisonMutex<IocAutoBlockSet>::Guard lock_ioc_auto_blocks(GeneratedRuleState& s);

// Rebuilds and swaps the live list; nothing when the engine does not run in
// this process.
void push_rules_to_engine(GeneratedRuleState& s);

// The auto-block step of an indicator match for `address` (an IPv4 or IPv6
// address text): loopback and bogon addresses and repeats are ignored; past
// the cap a warning is logged; otherwise the address is added, the list
// rebuilt and "ioc-auto-block" emitted.
void auto_block_ioc_address(std::string_view address, state::UiEventSink& ui,
                            GeneratedRuleState& s);

// The lockdown switch: nothing when `on` is the current state; otherwise the
// state changes, the list is rebuilt and "lockdown-changed" is emitted with
// {enabled, at_ms, rule_count}. True when the state changed.
bool switch_lockdown(bool on, state::UiEventSink& ui, GeneratedRuleState& s);

// The mirror of the IOC auto-block setting: switching off forgets every
// auto-blocked address; any change rebuilds the list.
void set_ioc_auto_block_switch(bool on, GeneratedRuleState& s);

// The rule store's view of the running engine: the live list, the generated
// rules, the enforcer's wake-up and the tried release of held flows; those
// stay empty when the engine does not run in this process. The conflict
// policy of the settings last pushed is always given.
state::RuleEngineHooks engine_rule_hooks(GeneratedRuleState& s);

}  // namespace quarnel::bridge
