#include "bridge/intelligence/intel_restore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <variant>

#include <fmt/format.h>

#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "state/data_dir.h"
#include "state/secret_text.h"

namespace quarnel::bridge {
namespace {

namespace intel = intelligence;

enum class Kind { None, Address, Sha256, Ja4, Domain };

Kind kind_of(const std::optional<intel::IndicatorValue>& v) {
  if (!v) return Kind::None;
  switch (v->index()) {
    case 0: return Kind::Address;
    case 1: return Kind::Domain;
    case 2: return Kind::Ja4;
    default: return Kind::Sha256;
  }
}

TEST(ClassifyIndicator, KindsInOrder) {
  const std::string hex64 = "AbCdEf0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  struct Case {
    std::string text;
    Kind kind;
    std::string value;  // the text kept, or the address in canonical form
  };
  const Case cases[] = {
      {"  8.8.8.8 ", Kind::Address, "8.8.8.8"},
      {"2001:db8::1", Kind::Address, "2001:db8::1"},
      {"\t2001:0db8:0:0:0:0:0:1\n", Kind::Address, "2001:db8::1"},
      {hex64, Kind::Sha256, hex64},
      {hex64.substr(1), Kind::Domain, hex64.substr(1)},
      {hex64 + "a", Kind::Domain, hex64 + "a"},
      {hex64.substr(1) + "g", Kind::Domain, hex64.substr(1) + "g"},
      {"10.0.0.0/8", Kind::Domain, "10.0.0.0/8"},
      {"t13d1516h2_8daaf6152771_b0da82dd1658", Kind::Ja4, "t13d1516h2_8daaf6152771_b0da82dd1658"},
      {"q13d_a_b", Kind::Ja4, "q13d_a_b"},
      {"d__", Kind::Ja4, "d__"},
      {"x13d_a_b", Kind::Domain, "x13d_a_b"},
      {"T13d_a_b", Kind::Domain, "T13d_a_b"},
      {"t13d_a", Kind::Domain, "t13d_a"},
      {"t13d_a_b_c", Kind::Domain, "t13d_a_b_c"},
      {" Evil.Example. ", Kind::Domain, "Evil.Example."},
      {"", Kind::None, ""},
      {" \t\n", Kind::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = classify_indicator(c.text);
    ASSERT_EQ(kind_of(v), c.kind);
    if (!v) continue;
    std::visit(
        [&](const auto& x) {
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, config::IpAddress>) {
            EXPECT_EQ(config::format_ip_address(x), c.value);
          } else {
            EXPECT_EQ(x.text, c.value);
          }
        },
        *v);
  }
}

class IntelStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", (scratch_ / "user").string());
    env_.set("ProgramData", (scratch_ / "machine").string());
    state::set_data_dir_owner(::getuid());
  }
  void TearDown() override { state::set_data_dir_owner(std::nullopt); }
  std::filesystem::path write(std::string_view name, std::string_view text) {
    const auto p = scratch_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string feed(std::string_view name, std::string_view format, std::string_view extra = "") {
    return fmt::format(
        R"({{"name":"{}","url":"https://feeds.example/{}","format":"{}","default_confidence":70,"tls_skip_verify":false{}}})",
        name, name, format, extra);
  }

  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
};

TEST_F(IntelStoreTest, IndicatorStore) {
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no file
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"array", std::string("[\"8.8.8.8\", \" evil.example\"]\n\n"), {"8.8.8.8", " evil.example"}},
      {"empty array", std::string("[]"), {}},
      {"object", std::string("{}"), {}},
      {"not all texts", std::string("[\"a\", 1]"), {}},
      {"malformed", std::string("[\"a\""), {}},
      {"trailing text", std::string("[\"a\"] x"), {}},
      {"no file", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = c.text ? write("custom_indicators.json", *c.text) : scratch_ / "absent.json";
    EXPECT_EQ(load_custom_indicators(path), c.want);
  }
  EXPECT_TRUE(load_custom_indicators(std::nullopt).empty());
}

TEST_F(IntelStoreTest, FeedStoreIsAllOrNothing) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t feeds;
  };
  const Case cases[] = {
      {"two feeds", "[" + feed("A", "plain_ip_list") + "," + feed("B", "misp_json", R"(,"misp_push_sightings":true)") + "]", 2},
      {"one lacks tls_skip_verify",
       "[" + feed("A", "plain_ip_list") +
           R"(,{"name":"B","url":"u","format":"plain_ip_list","default_confidence":1}])",
       0},
      {"unknown format", "[" + feed("A", "plain_ip_list") + "," + feed("B", "csv") + "]", 0},
      {"object instead of array", feed("A", "plain_ip_list"), 0},
      {"malformed", "[" + feed("A", "plain_ip_list"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load_custom_feeds(write("custom_feeds.json", c.text)).size(), c.feeds);
  }
  const auto both = load_custom_feeds(write("custom_feeds.json", cases[0].text));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].format, intel::FeedFormat::MispJson);
  EXPECT_TRUE(both[1].misp_push_sightings);
  EXPECT_FALSE(both[0].auth_token);
}

// A token that does not decode or open is never used: not as the token, not
// in a log line.
TEST_F(IntelStoreTest, FeedTokens) {
  const auto sealed = state::dpapi_protect("s3cret-api-key");
  ASSERT_TRUE(sealed);
  const std::string forged(64, 'a');  // hexadecimal, but no blob of this user
  struct Case {
    std::string stored;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {*sealed, std::string("s3cret-api-key")},
      {"plain-token-in-clear", std::nullopt},
      {"abc", std::nullopt},  // odd length
      {forged, std::nullopt},
      {"", std::string("")},  // empty: left as stored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    common::testing::LogCapture log;
    const auto feeds = load_custom_feeds(write(
        "custom_feeds.json", "[" + feed("A", "plain_ip_list", fmt::format(R"(,"auth_token":"{}")", c.stored)) + "]"));
    ASSERT_EQ(feeds.size(), 1u);
    EXPECT_EQ(feeds[0].auth_token, c.token);
    for (const auto& line : log.lines()) {
      if (!c.stored.empty()) {
        EXPECT_EQ(line.find(c.stored), std::string::npos) << line;
      }
      EXPECT_EQ(line.find("s3cret-api-key"), std::string::npos) << line;
    }
  }
}

TEST_F(IntelStoreTest, RestoreAddsIndicatorsAndRefusesFeedsWithoutWhatTheyNeed) {
  const auto registry = intel::new_ioc_registry({intel::feodo_tracker_feed(), intel::threatfox_feed()});
  IntelStorePaths paths;
  paths.indicators = write("custom_indicators.json", R"([" 8.8.8.8 ", "Evil.Example", "8.8.8.8", ""])");
  paths.feeds = write(
      "custom_feeds.json",
      "[" + feed("Mine", "plain_domain_list") + "," +
          feed("Misp", "misp_json", R"(,"auth_token":"not-protected")") + "," + feed("", "plain_ip_list") + "," +
          feed("abuse.ch ThreatFox", "plain_ip_list") + "]");
  common::testing::LogCapture log;
  restore_custom_intel(registry, paths);

  const auto custom = registry.custom_entries();
  ASSERT_EQ(custom.size(), 2u);  // the repeat and the empty text add nothing
  EXPECT_EQ(custom[0].ip, config::parse_ip_address("8.8.8.8"));
  EXPECT_EQ(custom[0].threat_type, "custom");
  EXPECT_EQ(custom[0].malware, "user-added");
  EXPECT_EQ(custom[0].confidence, 80);
  EXPECT_EQ(custom[1].domain, "evil.example");
  ASSERT_TRUE(registry.lookup_domain("evil.example"));

  const auto feeds = registry.feeds();
  ASSERT_EQ(feeds->size(), 3u);
  EXPECT_EQ((*feeds)[2].name, "Mine");
  EXPECT_EQ(log.count("[intel] warn: restore_custom_feeds: skipping persisted feed 'Misp': MISP feeds require an API "
                      "key \u2014 the engine refuses to fetch a MISP feed with no auth_token"),
            1u);
  EXPECT_EQ(log.count("[intel] warn: restore_custom_feeds: skipping persisted feed '': feed name is empty"), 1u);
  EXPECT_EQ(log.count("[intel] warn: restore_custom_feeds: skipping persisted feed 'abuse.ch ThreatFox': that name is "
                      "reserved for a built-in feed and cannot be overwritten"),
            1u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("not-protected"), std::string::npos) << line;
}

TEST_F(IntelStoreTest, MarkerSwitchesFeedsOff) {
  EXPECT_TRUE(is_threat_intel_enabled());
  ASSERT_TRUE(state::set_marker(state::Marker::ThreatIntelDisabled, true, state::kThreatIntelDisabledContent));
  EXPECT_FALSE(is_threat_intel_enabled());
  ASSERT_TRUE(state::set_marker(state::Marker::ThreatIntelDisabled, false, ""));
  EXPECT_TRUE(is_threat_intel_enabled());
  // No usable data directory: enabled.
  env_.set("ProgramData", (scratch_ / "missing" / "x").string());
  std::ofstream(scratch_ / "missing") << "a file where the directory should be";
  EXPECT_TRUE(is_threat_intel_enabled());
}

}  // namespace
}  // namespace quarnel::bridge
