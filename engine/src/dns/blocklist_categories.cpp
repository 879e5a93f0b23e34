#include "dns/blocklist_categories.h"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/cross_thread_result.h"
#include "common/log.h"

namespace quarnel::dns {

namespace asio = boost::asio;

const std::array<CategoryCatalogueEntry, 7> kBlocklistCategoryCatalogue = {{
    {"ads_trackers_malware", "Ads, trackers & malware", "https://raw.githubusercontent.com/StevenBlack/hosts/master/hosts"},
    {"gambling", "Gambling", "https://raw.githubusercontent.com/StevenBlack/hosts/master/alternates/gambling-only/hosts"},
    {"adult", "Adult", "https://raw.githubusercontent.com/StevenBlack/hosts/master/alternates/porn-only/hosts"},
    {"social", "Social", "https://raw.githubusercontent.com/StevenBlack/hosts/master/alternates/social-only/hosts"},
    {"fakenews", "Fake news", "https://raw.githubusercontent.com/StevenBlack/hosts/master/alternates/fakenews-only/hosts"},
    {"malware_phishing", "Malware & phishing (URLhaus)", "https://urlhaus.abuse.ch/downloads/hostfile/"},
    {"crypto_mining", "Cryptocurrency miners",
     "https://raw.githubusercontent.com/hoshsadiq/adblock-nocoin-list/master/hosts.txt"},
}};

const CategoryCatalogueEntry* find_catalogue_category(std::string_view id) {
  for (const auto& c : kBlocklistCategoryCatalogue)
    if (c.id == id) return &c;
  return nullptr;
}

std::vector<std::string> catalogue_sources(std::string_view id) {
  const auto* c = find_catalogue_category(id);
  if (c == nullptr) return {};
  return {std::string(c->source)};
}

std::shared_ptr<const NameSet> union_enabled_categories(const std::vector<BlocklistCategory>& categories) {
  std::size_t names = 0;
  for (const auto& c : categories)
    if (c.enabled) names += c.domains->size();
  NameSetBuilder builder(names, 0);
  for (const auto& c : categories)
    if (c.enabled) c.domains->for_each([&builder](std::string_view n) { builder.add_normalised(n); });
  return builder.finish();
}

namespace {

std::vector<CategoryStat> stats_of(const std::vector<BlocklistCategory>& categories) {
  std::vector<CategoryStat> out;
  out.reserve(categories.size());
  for (const auto& c : categories) out.push_back({c.last_refresh_ms, c.id, c.domains->size(), c.enabled});
  return out;
}

BlocklistCategory& category_record(std::vector<BlocklistCategory>& categories, std::string_view id) {
  for (auto& c : categories)
    if (c.id == id) return c;
  categories.push_back(BlocklistCategory{std::nullopt, std::string(id), std::make_shared<const NameSet>(), false});
  return categories.back();
}

}  // namespace

std::vector<CategoryStat> rebuild_category_blocklist(BlocklistResolver& resolver, std::string_view id, bool enabled) {
  auto categories = resolver.categories.lock();
  category_record(*categories, id).enabled = enabled;
  resolver.category_list->store(union_enabled_categories(*categories));
  return stats_of(*categories);
}

std::vector<CategoryStat> snapshot_category_stats(BlocklistResolver& resolver) {
  return stats_of(*resolver.categories.lock());
}

namespace {

// The text of a category source's response, or nothing (logged).
std::optional<std::string> category_text(const std::string& url, common::Result<HttpResponse> response) {
  if (!response) {
    LOG_WARN(kBlocklistLogTarget, "Category feed {}: {}", url, response.error().message);
    return std::nullopt;
  }
  if (response->status < 200 || response->status > 299) {
    LOG_WARN(kBlocklistLogTarget, "Category feed {}: {}", url, common::http_status_error(response->status, url));
    return std::nullopt;
  }
  return decode_http_body(std::move(*response));
}

}  // namespace

Task<std::optional<std::string>> download_category_blocklist(std::string url,
                                                             std::shared_ptr<BlocklistHttpClient> client) {
  LOG_INFO(kBlocklistLogTarget, "Category blocklist: downloading {}", url);
  co_return category_text(url, co_await client->fetch(url));
}

namespace {

using Slot = common::CrossThreadResult<common::Result<HttpResponse>>;

// Every download at once: one transfer thread each, awaited in turn.
Task<std::vector<std::optional<std::string>>> download_all(std::vector<std::string> urls,
                                                           std::shared_ptr<BlocklistHttpClient> client) {
  auto strand = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<Slot>> slots;
  for (const auto& url : urls) {
    LOG_INFO(kBlocklistLogTarget, "Category blocklist: downloading {}", url);
    auto slot = Slot::create(strand);
    std::thread([slot, client, url] { slot->deliver(client->get(url)); }).detach();
    slots.push_back(std::move(slot));
  }
  std::vector<std::optional<std::string>> out;
  const auto deadline = std::chrono::steady_clock::now() + client->timeout() + std::chrono::seconds(5);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const auto outcome = co_await slots[i]->wait(deadline);
    if (outcome != Slot::Outcome::Ready) {
      LOG_WARN(kBlocklistLogTarget, "Category feed {}: {}", urls[i],
               fmt::format("error sending request for url ({}): operation timed out", urls[i]));
      out.emplace_back();
      continue;
    }
    out.push_back(category_text(urls[i], slots[i]->take()));
  }
  co_return out;
}

}  // namespace

Task<std::vector<CategoryStat>> refresh_category_lists(std::shared_ptr<BlocklistResolver> resolver,
                                                       std::vector<AppCategory> app_categories, std::uint64_t now_ms) {
  if (!resolver->client) {
    LOG_WARN(kBlocklistLogTarget, "Category refresh skipped: no HTTP client (init failed earlier)");
    co_return snapshot_category_stats(*resolver);
  }
  std::vector<std::string> urls;
  std::vector<std::size_t> owner;  // index into app_categories per URL
  for (std::size_t i = 0; i < app_categories.size(); ++i) {
    if (!app_categories[i].enabled) continue;
    for (const auto& url : app_categories[i].sources) {
      urls.push_back(url);
      owner.push_back(i);
    }
  }
  auto outer = co_await asio::this_coro::executor;
  auto texts = co_await asio::co_spawn(asio::make_strand(outer), download_all(urls, resolver->client),
                                       asio::use_awaitable);
  // One joined text per category, parsed outside the lock.
  std::vector<std::string> joined(app_categories.size());
  std::vector<bool> arrived(app_categories.size(), false);
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (!texts[k]) continue;
    joined[owner[k]] += *texts[k];
    joined[owner[k]] += '\n';
    arrived[owner[k]] = true;
  }
  std::vector<std::shared_ptr<const NameSet>> parsed(app_categories.size());
  for (std::size_t i = 0; i < app_categories.size(); ++i)
    if (arrived[i]) parsed[i] = parse_blocklist_text(joined[i]);

  auto categories = resolver->categories.lock();
  for (std::size_t i = 0; i < app_categories.size(); ++i) {
    BlocklistCategory& record = category_record(*categories, app_categories[i].id);
    record.enabled = app_categories[i].enabled;
    if (!parsed[i]) continue;
    if (parsed[i]->empty()) {
      LOG_WARN(kBlocklistLogTarget,
               "Category {} refresh parsed to 0 domains ({} bytes — captive portal / error page?); keeping current "
               "list ({} entries)",
               app_categories[i].id, joined[i].size(), record.domains->size());
      continue;
    }
    record.domains = std::move(parsed[i]);
    record.last_refresh_ms = now_ms;
  }
  resolver->category_list->store(union_enabled_categories(*categories));
  co_return stats_of(*categories);
}

}  // namespace quarnel::dns
