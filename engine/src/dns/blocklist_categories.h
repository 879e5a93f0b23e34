// Block-list categories: themed lists (ads and trackers, gambling, adult ...)
// that the user enables one by one. The resolver keeps one record per
// category it has seen, and `category_list` always holds the union of the
// enabled categories' names; every change and the rebuild of that union
// happen under the resolver's `categories` lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dns/blocklist.h"
#include "dns/blocklist_source.h"

namespace quarnel::dns {

struct CategoryCatalogueEntry {
  std::string_view id;
  std::string_view label;
  std::string_view source;
};

// The seven categories offered, in the order shown.
extern const std::array<CategoryCatalogueEntry, 7> kBlocklistCategoryCatalogue;
const CategoryCatalogueEntry* find_catalogue_category(std::string_view id);

struct CategoryStat {
  std::optional<std::uint64_t> last_refresh_ms;
  std::string id;
  std::size_t domain_count = 0;
  bool enabled = false;
  bool operator==(const CategoryStat&) const = default;
};

// The union of the enabled categories' names.
std::shared_ptr<const NameSet> union_enabled_categories(const std::vector<BlocklistCategory>& categories);

// Sets the category's flag (creating its record when the id is new), rebuilds
// and swaps `category_list`, and returns the statistics of all categories.
std::vector<CategoryStat> rebuild_category_blocklist(BlocklistResolver& resolver, std::string_view id, bool enabled);

std::vector<CategoryStat> snapshot_category_stats(BlocklistResolver& resolver);

// GET one category source; failures are logged ("Category feed {}: {}") and
// yield nothing.
Task<std::optional<std::string>> download_category_blocklist(std::string url,
                                                             std::shared_ptr<BlocklistHttpClient> client);

// A category as the desktop application holds it: its flag and its sources
// (the catalogue's, `catalogue_sources`).
struct AppCategory {
  std::string id;
  bool enabled = false;
  std::vector<std::string> sources;
};
std::vector<std::string> catalogue_sources(std::string_view id);

// The refresh of the category lists: every source of every enabled category
// of the application is downloaded at once; each category
// that delivered names gets them as its new list, stamped `now_ms`; then the
// union is rebuilt. A category whose downloads parse to no names (nothing
// arrived, an error page) keeps the list it had, as the remote list does.
Task<std::vector<CategoryStat>> refresh_category_lists(std::shared_ptr<BlocklistResolver> resolver,
                                                       std::vector<AppCategory> app_categories,
                                                       std::uint64_t now_ms);

}  // namespace quarnel::dns
