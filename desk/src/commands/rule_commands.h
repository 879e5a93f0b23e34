// The operator's rule list: read, add or replace, switch on and off, delete,
// reorder, hit counts and the conflict policy.
//
// Every change is made and copied in one hold of the shared state's lock;
// the copy is then committed (engine, rules.toml, sidecar) and
// "rules-changed" is emitted, both without the lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "commands/dispatcher.h"

namespace quarnel::state {
struct AddRuleArgs;
struct DeleteRuleArgs;
struct ReorderRulesArgs;
struct SetConflictPolicyArgs;
struct SetRuleActiveArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

// The rule store's hard limit on distinct rule ids.
inline constexpr std::size_t kMaxUserRules = 10000;
inline constexpr std::string_view kRulesChangedEvent = "rules-changed";

// The next number reorder_rules hands out: 10 more, stopping at the largest
// unsigned 32-bit value instead of wrapping.
std::uint32_t next_rule_priority(std::uint32_t next);

CommandAnswer handle_get_rules(CommandHost& host, const Invocation& call);
CommandAnswer handle_add_rule(CommandHost& host, state::AddRuleArgs args);
CommandAnswer handle_set_rule_active(CommandHost& host, state::SetRuleActiveArgs args);
CommandAnswer handle_delete_rule(CommandHost& host, state::DeleteRuleArgs args);
CommandAnswer handle_reorder_rules(CommandHost& host, state::ReorderRulesArgs args);
CommandAnswer handle_get_rule_hits(CommandHost& host, const Invocation& call);
CommandAnswer handle_set_rule_conflict_policy(CommandHost& host, state::SetConflictPolicyArgs args);

}  // namespace quarnel::commands
