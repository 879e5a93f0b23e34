#include "commands/engine_dns_ops.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "dns/blocklist_source.h"
#include "dns/domain_set.h"
#include "dns/tests/support/http_server.h"

namespace quarnel::commands {
namespace {

std::shared_ptr<dns::BlocklistResolver> resolver_with_client() {
  auto client = dns::BlocklistHttpClient::create();
  EXPECT_TRUE(client.has_value());
  return std::make_shared<dns::BlocklistResolver>(nullptr, client ? *client : nullptr);
}

TEST(EngineBlocklistRefresh, JoinsTheSourcesInOrderAndInstallsTheUnion) {
  dns::testing::HttpTestServer http;
  http.set("/a", {{200, "text/plain", "0.0.0.0 one.example\n0.0.0.0 two.example"}});
  http.set("/b", {{200, "text/plain", "0.0.0.0 three.example\n"}});
  auto resolver = resolver_with_client();
  // "/missing" fails alone; the same URL twice is fetched twice.
  auto outcome = refresh_remote_blocklist(*resolver, {http.url("/a"), http.url("/missing"), http.url("/b"), http.url("/b")});
  EXPECT_EQ(outcome, (BlocklistRefreshOutcome{std::nullopt, 3}));
  auto requests = http.requests();
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{"/a", "/b", "/b", "/missing"}));
  EXPECT_EQ(remote_blocklist_entry_count(*resolver), 3u);
}

TEST(EngineBlocklistRefresh, AnEmptyFirstBodyStillJoinsLineByLine) {
  dns::testing::HttpTestServer http;
  http.set("/empty", {{200, "text/plain", ""}});
  http.set("/a", {{200, "text/plain", "0.0.0.0 one.example"}});
  http.set("/b", {{200, "text/plain", "0.0.0.0 two.example"}});
  auto resolver = resolver_with_client();
  // Without the line feed after each body, "/a" and "/b" would run into one
  // line naming "one.example0.0.0.0".
  EXPECT_EQ(refresh_remote_blocklist(*resolver, {http.url("/empty"), http.url("/a"), http.url("/b")}),
            (BlocklistRefreshOutcome{std::nullopt, 2}));
}

TEST(EngineBlocklistRefresh, AUnionOfNoNamesIsRefusedAndTheListKept) {
  dns::testing::HttpTestServer http;
  http.set("/good", {{200, "text/plain", "0.0.0.0 kept.example\n"}});
  http.set("/plain", {{200, "text/plain", "plain.example\nother.example\n"}});
  auto resolver = resolver_with_client();
  ASSERT_EQ(refresh_remote_blocklist(*resolver, {http.url("/good")}).entry_count, 1u);
  auto outcome = refresh_remote_blocklist(*resolver, {http.url("/plain")});
  ASSERT_TRUE(outcome.install_error.has_value());
  EXPECT_TRUE(outcome.install_error->starts_with("blocklist fetch from feed union parsed to 0 domains"))
      << *outcome.install_error;
  EXPECT_EQ(outcome.entry_count, 1u);
  // Every download failing installs nothing and reports nothing.
  outcome = refresh_remote_blocklist(*resolver, {http.url("/missing")});
  EXPECT_EQ(outcome, (BlocklistRefreshOutcome{std::nullopt, 1}));
}

TEST(EngineBlocklistRefresh, WithoutAClientNothingIsFetched) {
  common::testing::LogCapture logs;
  dns::BlocklistResolver resolver(nullptr, nullptr);
  EXPECT_EQ(refresh_remote_blocklist(resolver, {"https://lists.example/h"}), (BlocklistRefreshOutcome{std::nullopt, 0}));
  EXPECT_EQ(logs.count(std::string("[") + dns::kBlocklistLogTarget +
                       "] warn: Blocklist refresh_all skipped: no HTTP client (init failed earlier)"),
            1u);
}

TEST(EngineCategoryStatsMapping, FieldsCarryOver) {
  EXPECT_EQ(to_engine_category_stats({{std::nullopt, "adult", 3, true}, {7, "social", 0, false}}),
            (EngineCategoryStats{{"adult", 3, std::nullopt, true}, {"social", 0, 7, false}}));
}

TEST(EngineCategoryRefresh, WithoutAClientTheSwitchesStillApply) {
  auto resolver = std::make_shared<dns::BlocklistResolver>(nullptr, nullptr);
  auto stats = refresh_engine_category_lists(resolver, {{"gambling", true}, {"adult", false}}, 55);
  auto gambling = std::find_if(stats.begin(), stats.end(), [](const auto& s) { return s.id == "gambling"; });
  ASSERT_NE(gambling, stats.end());
  EXPECT_TRUE(gambling->enabled);
  EXPECT_EQ(gambling->domain_count, 0u);
}

}  // namespace
}  // namespace quarnel::commands
