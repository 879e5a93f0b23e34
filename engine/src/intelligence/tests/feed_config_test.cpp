#include "intelligence/feed_config.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quarnel::intelligence {
namespace {

TEST(FeedConfig, JsonFormKeepsKeyOrderAndNulls) {
  FeedConfig f;
  f.name = "Mine";
  f.url = "https://misp.example/";
  f.format = FeedFormat::MispJson;
  f.default_confidence = 70;
  f.ttl_secs = 86400;
  EXPECT_EQ(feed_config_to_json(f),
            R"({"name":"Mine","url":"https://misp.example/","format":"misp_json","auth_token":null,)"
            R"("default_confidence":70,"tls_skip_verify":false,"misp_tlp_gte":null,"ttl_secs":86400,)"
            R"("misp_push_sightings":false})");
  f.auth_token = "k";
  f.misp_tlp_gte = "amber";
  f.misp_push_sightings = true;
  f.tls_skip_verify = true;
  auto back = feed_config_from_json(feed_config_to_json(f));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, f);
}

// The stored bytes for a table of feeds: every format, each optional set and
// unset, the widest figures and texts that need escaping.
TEST(FeedConfig, JsonFormBytesForATableOfFeeds) {
  struct Case {
    FeedConfig feed;
    std::string_view text;
  };
  const Case cases[] = {
      {FeedConfig{},
       R"({"name":"","url":"","format":"feodro_csv","auth_token":null,"default_confidence":0,"tls_skip_verify":false,)"
       R"("misp_tlp_gte":null,"ttl_secs":null,"misp_push_sightings":false})"},
      {FeedConfig{"a\"b\\c\n\x01 é", "https://x.example/?q=1&r=/", FeedFormat::ThreatFoxJson, "tok\t", 255, true,
                  "", 18446744073709551615ull, true},
       "{\"name\":\"a\\\"b\\\\c\\n\\u0001 \xC3\xA9\",\"url\":\"https://x.example/?q=1&r=/\",\"format\":\"threat_fox_json\","
       "\"auth_token\":\"tok\\t\",\"default_confidence\":255,\"tls_skip_verify\":true,\"misp_tlp_gte\":\"\","
       "\"ttl_secs\":18446744073709551615,\"misp_push_sightings\":true}"},
      {FeedConfig{"ips", "http://10.0.0.1/list", FeedFormat::PlainIpList, std::nullopt, 50, false, "AMBER", 0, false},
       R"({"name":"ips","url":"http://10.0.0.1/list","format":"plain_ip_list","auth_token":null,)"
       R"("default_confidence":50,"tls_skip_verify":false,"misp_tlp_gte":"AMBER","ttl_secs":0,"misp_push_sightings":false})"},
      {FeedConfig{"d", "u", FeedFormat::PlainDomainList, "", 1, false, std::nullopt, std::nullopt, false},
       R"({"name":"d","url":"u","format":"plain_domain_list","auth_token":"","default_confidence":1,)"
       R"("tls_skip_verify":false,"misp_tlp_gte":null,"ttl_secs":null,"misp_push_sightings":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feed_config_to_json(c.feed), c.text);
    auto back = feed_config_from_json(c.text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.feed);
  }
}

TEST(FeedConfig, StoredFormatNamesAreTheOnlyOnesRead) {
  const std::pair<FeedFormat, std::string_view> names[] = {
      {FeedFormat::FeodoCsv, "feodro_csv"},
      {FeedFormat::ThreatFoxJson, "threat_fox_json"},
      {FeedFormat::PlainIpList, "plain_ip_list"},
      {FeedFormat::PlainDomainList, "plain_domain_list"},
      {FeedFormat::MispJson, "misp_json"},
  };
  int ordinal = 0;
  for (const auto& [format, name] : names) {
    EXPECT_EQ(static_cast<int>(format), ordinal++);
    EXPECT_EQ(feed_format_stored_name(format), name);
    auto f = feed_config_from_json(fmt::format(
        R"({{"name":"n","url":"u","format":"{}","default_confidence":1,"tls_skip_verify":false}})", name));
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(f->format, format);
  }
  auto wrong = feed_config_from_json(
      R"({"name":"n","url":"u","format":"feodo_csv","default_confidence":1,"tls_skip_verify":false})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "unknown variant `feodo_csv`, expected one of `feodro_csv`, `threat_fox_json`, `plain_ip_list`, "
            "`plain_domain_list`, `misp_json` at line 1 column 42");
}

TEST(FeedConfig, RequiredAndDefaultedKeys) {
  auto no_skip = feed_config_from_json(R"({"name":"n","url":"u","format":"misp_json","default_confidence":1})");
  ASSERT_FALSE(no_skip);
  EXPECT_EQ(no_skip.error().message, "missing field `tls_skip_verify` at line 1 column 66");
  auto minimal = feed_config_from_json(
      R"({"name":"n","url":"u","format":"misp_json","default_confidence":1,"tls_skip_verify":true,"extra":[1]})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_FALSE(minimal->misp_push_sightings);
  EXPECT_FALSE(minimal->auth_token || minimal->misp_tlp_gte || minimal->ttl_secs);
  auto twice = feed_config_from_json(R"({"name":"n","name":"m"})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message.starts_with("duplicate field `name`")) << twice.error().message;
}

TEST(FeedConfig, BuiltInFeeds) {
  const FeedConfig feodo = feodo_tracker_feed();
  EXPECT_EQ(feodo.name, "abuse.ch Feodo Tracker");
  EXPECT_TRUE(feodo.url.starts_with("https://"));
  EXPECT_TRUE(feodo.url.ends_with("/downloads/ipblocklist.csv"));
  EXPECT_EQ(feodo.format, FeedFormat::FeodoCsv);
  EXPECT_EQ(feodo.default_confidence, 90);
  const FeedConfig fox = threatfox_feed();
  EXPECT_EQ(fox.name, "abuse.ch ThreatFox");
  EXPECT_TRUE(fox.url.starts_with("https://"));
  EXPECT_TRUE(fox.url.ends_with("/api/v1/"));
  EXPECT_EQ(fox.format, FeedFormat::ThreatFoxJson);
  EXPECT_EQ(fox.default_confidence, 85);
  for (const auto& f : {feodo, fox}) {
    EXPECT_FALSE(f.auth_token || f.misp_tlp_gte || f.ttl_secs || f.tls_skip_verify || f.misp_push_sightings);
  }
}

TEST(FeedConfig, LocalFeedUrls) {
  const std::pair<const char*, bool> cases[] = {
      {"https://[::1]/", true},
      {"https://LOCALHOST/", true},
      {"https://localhost:8443/feed", true},
      {"https://localhost.evil/", false},
      {"https://127.0.0.1/x", true},
      {"http://10.0.0.5/x", true},
      {"https://192.168.1.1/", true},
      {"https://[fe80::1]/", true},
      {"https://[fd00::1]/", true},
      {"https://[::ffff:10.0.0.1]/", true},
      {"https://100.64.0.1/", false},
      {"https://8.8.8.8/", false},
      {"https://feeds.example/", false},
      {"not a url", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& [url, local] : cases) EXPECT_EQ(feed_url_is_local(url), local) << url;
}

TEST(FeedConfig, TlpOrder) {
  const std::pair<const char*, int> cases[] = {
      {"white", 0}, {"CLEAR", 0}, {"green", 1}, {"AMBER", 2}, {"Red", 3}, {"amber+strict", 0}, {"", 0}, {"rouge", 0},
  };
  for (const auto& [label, order] : cases) EXPECT_EQ(tlp_order(label), order) << label;
}

TEST(FeedConfig, PresetsForSources) {
  const FeedPreset both = feed_preset_for_source("ThreatFox and Feodo");
  EXPECT_EQ(both.id, "feodo");
  EXPECT_EQ(both.name, "Feodo Tracker");
  EXPECT_EQ(both.format, "feodo_csv");
  EXPECT_TRUE(both.url.ends_with("/downloads/ipblocklist.csv"));
  const FeedPreset fox = feed_preset_for_source(kThreatFoxFeedName);
  EXPECT_EQ(fox.id, "threatfox");
  EXPECT_EQ(fox.format, "threatfox_json");
  EXPECT_TRUE(fox.url.ends_with("/export/json/recent/"));
  const FeedPreset cisa = feed_preset_for_source("My CISA list");
  EXPECT_EQ(cisa.id, "cisa_known_bad");
  EXPECT_EQ(cisa.name, "CISA Known-Bad");
  EXPECT_EQ(cisa.format, "ip_list");
  EXPECT_TRUE(cisa.url.ends_with("/sites/default/files/feeds/known_exploited_vulnerabilities.csv"));
  EXPECT_EQ(feed_preset_for_source("My Feed 2"), (FeedPreset{"my_feed_2", "My Feed 2", "custom", ""}));
  EXPECT_EQ(feed_preset_for_source("Café-List"), (FeedPreset{"caf__list", "Café-List", "custom", ""}));
  EXPECT_EQ(feed_preset_for_source("threatfox"), (FeedPreset{"threatfox", "threatfox", "custom", ""}));
}

}  // namespace
}  // namespace quarnel::intelligence
