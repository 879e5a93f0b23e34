// The rule bridge: the desktop rule record to the engine's rule record and
// back, field by field.
//
// The two records share 85 fields under the same keys and types; those are
// copied by walking both field tables, so a field added to both reaches the
// bridge without a line here. The twelve fields whose shapes differ (texts
// against enumerations and networks, unsigned against signed priority, the
// desktop's own port-range and time-window records, the acknowledgement
// flag) are converted explicitly below.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/enums.h"
#include "config/user_rule.h"
#include "state/app_user_rule.h"

namespace quarnel::state {

// "Tcp", "tcp", "TCP" and the like for Udp and Icmp; any other text (mixed
// case, "ANY", "Unknown") is no protocol condition. No trimming.
std::optional<config::Protocol> parse_protocol_name(std::string_view text);
// "Outbound"/"outbound", "Inbound"/"inbound", "Unknown"/"unknown"; else none.
std::optional<config::Direction> parse_direction_name(std::string_view text);
// Exactly one of the 107 application-protocol names, read by the engine's
// name reader; anything else (other case, a quote inside) is none.
std::optional<config::L7Protocol> parse_l7_protocol_name(std::string_view text);

// The largest priority the engine's signed order key holds.
inline constexpr std::uint32_t kMaxEnginePriority = 2147483647u;

// One engine rule per desktop rule, in order; the input is left as it is.
// Never fails: an address text that parse_cidr refuses is logged ("bad CIDR")
// and leaves its side unconditioned; a priority above kMaxEnginePriority is
// clamped to it with a warning instead of wrapping negative.
std::vector<config::UserRule> user_rules_to_engine_rules(std::span<const AppUserRule> rules);
config::UserRule user_rule_to_engine_rule(const AppUserRule& rule);

// The desktop form of an engine rule, taking over its texts and lists. A
// negative priority becomes 0; acknowledge_unenforceable is false.
AppUserRule engine_rule_to_user_rule(config::UserRule&& rule);

// True for the ids of rules the system inserts itself: "auto-block-",
// "lockdown-" and "ioc-block-" prefixes, case-sensitive.
bool is_generated_rule_id(std::string_view id);

// A position in an engine rule list.
struct UserRuleCursor {
  std::span<const config::UserRule> rules;
  std::size_t next = 0;
};

// The next rule, copied, whose id is not generated; none at the end. The
// cursor moves past every rule examined.
std::optional<config::UserRule> next_non_generated_rule(UserRuleCursor& cursor);

}  // namespace quarnel::state
