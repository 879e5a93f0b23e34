#include "bootstrap/ioc_registry_refresher.h"

#include <gtest/gtest.h>

#include "bootstrap/tests/virtual_time.h"

namespace quarnel::bootstrap {
namespace {

config::StartupCustomFeed custom(std::string name, config::CustomFeedFormat format, std::optional<std::string> token = {}) {
  config::StartupCustomFeed c;
  c.feed.name = std::move(name);
  c.feed.url = "https://feeds.example/" + c.feed.name;
  c.feed.auth_token = std::move(token);
  c.feed.default_confidence = 70;
  c.feed.tls_skip_verify = true;
  c.format = format;
  return c;
}

TEST(IocRegistryRefresher, BuiltInFeedsFirstThenTheConfiguredOnes) {
  const auto feeds = startup_feed_list({custom("doms", config::CustomFeedFormat::PlainDomain),
                                        custom("misp", config::CustomFeedFormat::MispJson, "k3y"),
                                        custom("ips", config::CustomFeedFormat::PlainIp),
                                        custom("fox", config::CustomFeedFormat::ThreatfoxJson),
                                        custom("feodo", config::CustomFeedFormat::FeodoCsv)});
  ASSERT_EQ(feeds.size(), 7u);
  EXPECT_EQ(feeds[0], intelligence::feodo_tracker_feed());
  EXPECT_EQ(feeds[1], intelligence::threatfox_feed());
  const intelligence::FeedFormat formats[] = {
      intelligence::FeedFormat::PlainDomainList, intelligence::FeedFormat::MispJson, intelligence::FeedFormat::PlainIpList,
      intelligence::FeedFormat::ThreatFoxJson, intelligence::FeedFormat::FeodoCsv};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(feeds[2 + i].format, formats[i]) << feeds[2 + i].name;
  const auto& misp = feeds[3];
  EXPECT_EQ(misp.name, "misp");
  EXPECT_EQ(misp.url, "https://feeds.example/misp");
  EXPECT_EQ(misp.auth_token, "k3y");
  EXPECT_EQ(misp.default_confidence, 70);
  EXPECT_TRUE(misp.tls_skip_verify);
  EXPECT_FALSE(misp.ttl_secs);
  EXPECT_FALSE(misp.misp_tlp_gte);
  EXPECT_FALSE(misp.misp_push_sightings);
}

TEST(IocRegistryRefresher, RefreshesTheRegistryItWasMadeWith) {
  // No feeds, so the refresh touches no network.
  auto refresher = std::make_shared<RegistryRefresher>(intelligence::new_ioc_registry({}), nullptr);
  IocRefreshSummary summary{99, {{"stale", 1}}};
  testing::run_to_end([&]() -> Task<void> { summary = co_await refresher->refresh(); }());
  EXPECT_EQ(summary, IocRefreshSummary{});
  EXPECT_EQ(make_ioc_registry_refresher({})->registry().feeds()->size(), 2u);
}

}  // namespace
}  // namespace quarnel::bootstrap
