#include "commands/blocklist_category_commands.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "commands/command_json.h"
#include "commands/domain_list_commands.h"
#include "commands/store_write.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "dns/blocklist_categories.h"

namespace quarnel::commands {
namespace {

std::string categories_json(const std::vector<state::BlocklistCategory>& categories) {
  common::JsonWriter out;
  state::serialize_blocklist_categories(out, categories);
  return out.take();
}

std::vector<state::BlocklistCategory> with_engine_counts(CommandHost& host,
                                                         std::vector<state::BlocklistCategory> categories) {
  if (auto stats = host.engine_category_stats()) apply_category_stats(categories, *stats);
  return categories;
}

}  // namespace

std::vector<state::BlocklistCategory> builtin_blocklist_categories() {
  std::vector<state::BlocklistCategory> out;
  for (const auto& entry : dns::kBlocklistCategoryCatalogue) {
    out.push_back({std::string(entry.id), std::string(entry.label), false, 0, 0});
  }
  return out;
}

void apply_category_stats(std::vector<state::BlocklistCategory>& categories, const EngineCategoryStats& stats) {
  constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kMaxTime = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (auto& category : categories) {
    auto stat = std::find_if(stats.begin(), stats.end(), [&](const auto& s) { return s.id == category.id; });
    if (stat == stats.end()) continue;
    category.domain_count = static_cast<std::uint32_t>(std::min(stat->domain_count, kMaxCount));
    if (stat->last_refresh_ms) {
      category.last_refresh_ms = static_cast<std::int64_t>(std::min(*stat->last_refresh_ms, kMaxTime));
    }
  }
}

CommandAnswer handle_get_blocklist_categories(CommandHost& host, const Invocation&) {
  auto copy = host.with_shell([](ShellView& shell) { return shell.blocklist_categories; });
  // The live figures are shown, not stored: only a refresh stores them.
  return categories_json(with_engine_counts(host, std::move(copy)));
}

CommandAnswer handle_set_blocklist_category(CommandHost& host, state::SetBlocklistCategoryArgs args) {
  if (dns::find_catalogue_category(args.id) == nullptr) {
    return std::unexpected("unknown blocklist category: '" + common::quoted_excerpt(args.id) + "'");
  }
  auto copy = host.with_shell([&](ShellView& shell) {
    for (auto& c : shell.blocklist_categories)
      if (c.id == args.id) c.enabled = args.enabled;
    return shell.blocklist_categories;
  });
  // Sync commands run one at a time, so the engine call after the release
  // keeps the engine's switches in the shared state's order.
  if (auto stats = host.rebuild_engine_category(args.id, args.enabled)) {
    apply_category_stats(copy, *stats);
  }
  return unless_unsaved(save_dns_lists(host), categories_json(copy));
}

CommandAnswer handle_refresh_blocklist_categories(CommandHost& host, const Invocation&) {
  auto switches = host.with_shell([](ShellView& shell) {
    std::vector<state::PersistedCategoryToggle> out;
    for (const auto& c : shell.blocklist_categories) out.push_back({c.id, c.enabled});
    return out;
  });
  const auto now_ms = static_cast<std::uint64_t>(host.clock().wall_ns() / 1'000'000);
  auto stats = host.refresh_engine_categories(switches, now_ms);
  auto copy = host.with_shell([&](ShellView& shell) {
    if (stats) apply_category_stats(shell.blocklist_categories, *stats);
    return shell.blocklist_categories;
  });
  return categories_json(copy);
}

}  // namespace quarnel::commands
