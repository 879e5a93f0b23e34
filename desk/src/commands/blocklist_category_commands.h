// The blocklist categories: seven themed public domain lists the operator
// switches on and off. The switches live in the shared state and in
// dns-lists.json; the downloaded sets live in the in-process engine's
// resolver, whose figures the answers show.
#pragma once

#include <vector>

#include "commands/dispatcher.h"

namespace quarnel::state {
struct SetBlocklistCategoryArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

// The seven built-in categories, all off, counts and times 0: what every
// start begins with before the stored switches are restored.
std::vector<state::BlocklistCategory> builtin_blocklist_categories();

// Copies the engine's count (capped at 2^32 - 1) and, when it has one, its
// download time (capped at 2^63 - 1) onto each category of the same id; the
// switch is not copied.
void apply_category_stats(std::vector<state::BlocklistCategory>& categories, const EngineCategoryStats& stats);

CommandAnswer handle_get_blocklist_categories(CommandHost& host, const Invocation& call);
CommandAnswer handle_set_blocklist_category(CommandHost& host, state::SetBlocklistCategoryArgs args);
CommandAnswer handle_refresh_blocklist_categories(CommandHost& host, const Invocation& call);

}  // namespace quarnel::commands
