#include "dns/blocklist_categories.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/http_server.h"
#include "test_support.h"

namespace quarnel::dns {
namespace {

using testing::LogCapture;
using testing::run_task;

std::vector<std::string> names_of(const DomainSet& set) {
  std::vector<std::string> out;
  set.load()->for_each([&](std::string_view n) { out.emplace_back(n); });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BlocklistCategories, CatalogueHasTheSevenCategoriesInOrder) {
  std::vector<std::string_view> ids;
  for (const auto& c : kBlocklistCategoryCatalogue) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"ads_trackers_malware", "gambling", "adult", "social", "fakenews",
                                                "malware_phishing", "crypto_mining"}));
  EXPECT_EQ(find_catalogue_category("malware_phishing")->label, "Malware & phishing (URLhaus)");
  EXPECT_EQ(find_catalogue_category("ads_trackers_malware")->label, "Ads, trackers & malware");
  EXPECT_EQ(find_catalogue_category("nope"), nullptr);
  EXPECT_EQ(catalogue_sources("gambling").size(), 1u);
}

TEST(BlocklistCategories, EnableDisableAndRefreshKeepTheUnion) {
  testing::HttpTestServer http;
  http.set("/gambling", {{200, "text/plain", "0.0.0.0 bet.example\n0.0.0.0 shared.example\n"}});
  http.set("/social", {{200, "text/plain", "0.0.0.0 chat.example\n0.0.0.0 shared.example\n"}});
  http.set("/adult", {{500, "text/plain", "down"}});
  auto resolver = std::make_shared<BlocklistResolver>(nullptr, *BlocklistHttpClient::create());

  // Enabled before any refresh: a record with no names, the union unchanged.
  auto stats = rebuild_category_blocklist(*resolver, "gambling", true);
  EXPECT_EQ(stats, (std::vector<CategoryStat>{{std::nullopt, "gambling", 0, true}}));
  rebuild_category_blocklist(*resolver, "gambling", true);  // twice: still one record
  EXPECT_EQ(snapshot_category_stats(*resolver).size(), 1u);
  EXPECT_TRUE(names_of(*resolver->category_list).empty());

  LogCapture log(common::LogLevel::Info);
  std::vector<AppCategory> app = {{"gambling", true, {http.url("/gambling")}},
                                  {"social", true, {http.url("/social")}},
                                  {"adult", true, {http.url("/adult")}},
                                  {"fakenews", false, {http.url("/fakenews")}}};
  stats = run_task(refresh_category_lists(resolver, app, 1234));
  EXPECT_EQ(stats, (std::vector<CategoryStat>{{1234, "gambling", 2, true},
                                              {1234, "social", 2, true},
                                              {std::nullopt, "adult", 0, true},
                                              {std::nullopt, "fakenews", 0, false}}));
  EXPECT_EQ(names_of(*resolver->category_list),
            (std::vector<std::string>{"bet.example", "chat.example", "shared.example"}));
  EXPECT_EQ(log.count("[quarnel_engine::dns::blocklist] warn: Category feed " + http.url("/adult") +
                      ": HTTP status server error (500 Internal Server Error) for url (" + http.url("/adult") + ")"),
            1u);
  EXPECT_EQ(log.count("[quarnel_engine::dns::blocklist] info: Category blocklist: downloading " + http.url("/social")),
            1u);
  const auto asked = http.requests();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/fakenews"), 0);  // disabled: not downloaded

  // Disabling removes exactly its names, except those another category holds.
  stats = rebuild_category_blocklist(*resolver, "gambling", false);
  EXPECT_EQ(names_of(*resolver->category_list), (std::vector<std::string>{"chat.example", "shared.example"}));
  EXPECT_EQ(stats[0], (CategoryStat{1234, "gambling", 2, false}));
  rebuild_category_blocklist(*resolver, "gambling", true);
  EXPECT_EQ(names_of(*resolver->category_list).size(), 3u);

  // A refresh that parses to nothing keeps the category's list.
  http.set("/social", {{200, "text/html", "<html>captive portal</html>"}});
  stats = run_task(refresh_category_lists(resolver, {{"social", true, {http.url("/social")}}}, 9999));
  EXPECT_EQ(stats[1], (CategoryStat{1234, "social", 2, true}));
  EXPECT_EQ(names_of(*resolver->category_list).size(), 3u);
}

TEST(BlocklistCategories, DownloadFailureIsLoggedAndYieldsNothing) {
  testing::HttpTestServer http;
  auto client = *BlocklistHttpClient::create();
  LogCapture log(common::LogLevel::Info);
  EXPECT_FALSE(run_task(download_category_blocklist(http.url("/none"), client)));
  EXPECT_EQ(log.count("[quarnel_engine::dns::blocklist] warn: Category feed " + http.url("/none") +
                      ": HTTP status client error (404 Not Found) for url (" + http.url("/none") + ")"),
            1u);
  http.set("/ok", {{200, "text/plain", "0.0.0.0 a.example\n"}});
  EXPECT_EQ(run_task(download_category_blocklist(http.url("/ok"), client)), "0.0.0.0 a.example\n");
}

TEST(BlocklistCategories, RefreshWithoutClientDownloadsNothing) {
  auto resolver = std::make_shared<BlocklistResolver>(nullptr);
  LogCapture log(common::LogLevel::Info);
  auto stats = run_task(refresh_category_lists(resolver, {{"social", true, {"http://127.0.0.1:9/"}}}, 1));
  EXPECT_TRUE(stats.empty());
  EXPECT_EQ(log.count("[quarnel_engine::dns::blocklist] warn: Category refresh skipped: no HTTP client (init failed "
                      "earlier)"),
            1u);
}

}  // namespace
}  // namespace quarnel::dns
