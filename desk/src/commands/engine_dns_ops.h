// The engine side of the domain-list and blocklist commands: what a command
// host does with the in-process engine's blocklist resolver once the engine
// runs. Each call blocks its thread until done (downloads included), so the
// refreshes are called from the asynchronous commands' tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_host.h"
#include "dns/blocklist.h"
#include "dns/blocklist_categories.h"

namespace quarnel::commands {

inline constexpr std::string_view kFeedUnionLabel = "feed union";

EngineCategoryStats to_engine_category_stats(const std::vector<dns::CategoryStat>& stats);

std::uint32_t remote_blocklist_entry_count(const dns::BlocklistResolver& resolver);

// Downloads every source at once (one thread each, at most 65 sources),
// joins the texts of the downloads that succeeded in source order, each
// followed by a line feed, and installs the union; without an HTTP client
// it logs that the refresh was skipped. The outcome carries the install's
// refusal and the live count afterwards.
BlocklistRefreshOutcome refresh_remote_blocklist(dns::BlocklistResolver& resolver,
                                                 const std::vector<std::string>& sources);

// The category refresh of the engine for these switches, stamped `now_ms`;
// without an HTTP client the switches are applied and nothing is fetched.
EngineCategoryStats refresh_engine_category_lists(const std::shared_ptr<dns::BlocklistResolver>& resolver,
                                                  const std::vector<state::PersistedCategoryToggle>& switches,
                                                  std::uint64_t now_ms);

}  // namespace quarnel::commands
