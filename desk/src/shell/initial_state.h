// The shared state as the desktop starts it: three seed rules, the default
// settings, the seven blocklist categories (all off), and the two
// threat-feed presets. The recent-events ring (a deque) grows in fixed blocks
// as events arrive, up to its cap.
#pragma once

#include <vector>

#include "state/app_user_rule.h"
#include "state/shell_state.h"

namespace quarnel::shell {

// "rule-block-suspicious", "rule-allow-chrome", "rule-block-rfc1918-outbound"
// with priorities 10, 20, 30.
std::vector<state::AppUserRule> seed_rules();

state::ShellState initial_shell_state();

}  // namespace quarnel::shell
