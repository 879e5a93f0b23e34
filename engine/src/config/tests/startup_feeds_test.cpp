#include "config/startup_feeds.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"

namespace quarnel::config {
namespace {

class StartupFeeds : public ::testing::Test {
 protected:
  std::vector<std::string> lines() const { return log_.lines(); }

  common::testing::LogCapture log_{common::LogLevel::Info};
};

CustomFeedConfig feed(std::string name, std::string format) {
  return CustomFeedConfig{.name = std::move(name), .url = "https://feeds.example/" , .format = std::move(format),
                          .auth_token = std::nullopt, .default_confidence = 60, .tls_skip_verify = false};
}

TEST(CustomFeedFormatNames, ExactNamesOnly) {
  EXPECT_EQ(custom_feed_format_from_name("feodo_csv"), CustomFeedFormat::FeodoCsv);
  EXPECT_EQ(custom_feed_format_from_name("threatfox_json"), CustomFeedFormat::ThreatfoxJson);
  EXPECT_EQ(custom_feed_format_from_name("plain_ip"), CustomFeedFormat::PlainIp);
  EXPECT_EQ(custom_feed_format_from_name("plain_domain"), CustomFeedFormat::PlainDomain);
  EXPECT_EQ(custom_feed_format_from_name("misp_json"), CustomFeedFormat::MispJson);
  for (const char* other : {"MISP_JSON", "Plain_ip", " plain_ip", "plain_ip ", "ip_list", "domain_list", ""})
    EXPECT_EQ(custom_feed_format_from_name(other), std::nullopt) << other;
}

TEST_F(StartupFeeds, UnknownFormatsAreLeftOutWithAWarningAndTheRestKeptInOrder) {
  ThreatIntelConfig cfg;
  cfg.custom_feeds = {feed("a", "plain_ip"), feed("b", "Misp_Json"), feed("a", "misp_json"), feed("", "csv"),
                      feed("e", "plain_domain")};
  cfg.custom_feeds[2].auth_token = "k";
  const auto kept = startup_custom_feeds(cfg);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], (StartupCustomFeed{cfg.custom_feeds[0], CustomFeedFormat::PlainIp}));
  EXPECT_EQ(kept[1], (StartupCustomFeed{cfg.custom_feeds[2], CustomFeedFormat::MispJson}));
  EXPECT_EQ(kept[2], (StartupCustomFeed{cfg.custom_feeds[4], CustomFeedFormat::PlainDomain}));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[quarnel_engine::bootstrap] warn: Unknown threat_intel feed format 'Misp_Json' \u2014 skipping",
                         "[quarnel_engine::bootstrap] warn: Unknown threat_intel feed format 'csv' \u2014 skipping"}));
}

TEST_F(StartupFeeds, NoCustomFeedsNoLines) {
  EXPECT_TRUE(startup_custom_feeds(ThreatIntelConfig{}).empty());
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace quarnel::config
