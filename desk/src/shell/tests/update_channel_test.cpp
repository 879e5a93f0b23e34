#include "shell/update_channel.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/http/http_client.h"
#include "common/testing/log_capture.h"
#include "shell/app_context.h"
#include "shell/app_host.h"

namespace quarnel::shell::update_channel_test {
namespace {

constexpr std::string_view kTwo =
    R"({{"endpoints":["https://u.example/updates/stable/latest.json","https://mirror.example/updates/stable/latest.json"],"pubkey":"{}"}})";

std::string settings(std::string_view endpoints_json) {
  return fmt::format(R"({{"endpoints":{},"pubkey":"{}"}})", endpoints_json, kUpdaterPubkey);
}

std::shared_ptr<const UpdaterPluginConfig> config_with(std::string settings_json) {
  auto c = std::make_shared<UpdaterPluginConfig>();
  c->settings_json = std::move(settings_json);
  c->current = *parse_semantic_version("1.0.3");
  return c;
}

struct Case {
  const char* what;
  std::string settings;
  std::string channel;
  // The updater's endpoints, or the error text when `error` is set.
  std::vector<std::string> endpoints;
  std::string error;
};

TEST(UpdateChannel, BuildsTheUpdaterForTheChannel) {
  const std::string two = fmt::format(kTwo, kUpdaterPubkey);
  const std::vector<std::string> configured = {"https://u.example/updates/stable/latest.json",
                                               "https://mirror.example/updates/stable/latest.json"};
  const std::vector<std::string> beta = {"https://u.example/updates/beta/latest.json"};
  const std::string unparsable = "https://u.example:99999/updates/beta/latest.json";
  const std::string parse_error = common::parse_url(unparsable).error();
  const Case cases[] = {
      // Only the first endpoint, rewritten, whatever the letter case of "beta".
      {"beta", two, "beta", beta, ""},
      {"Beta", two, "Beta", beta, ""},
      {"BETA", two, "BETA", beta, ""},
      // Every other text is the configured channel.
      {"stable", two, "stable", configured, ""},
      {"empty", two, "", configured, ""},
      {"other", two, "nightly", configured, ""},
      {"beta with a space", two, " beta", configured, ""},
      {"betas", two, "betas", configured, ""},
      // Every "/stable/" is replaced; an endpoint without one stays as it is.
      {"twice", settings(R"(["https://u.example/stable/x/stable/latest.json"])"), "beta",
       {"https://u.example/beta/x/beta/latest.json"}, ""},
      {"absent", settings(R"(["https://u.example/updates/latest.json","https://m.example/latest.json"])"), "beta",
       {"https://u.example/updates/latest.json", "https://m.example/latest.json"}, ""},
      {"case-sensitive segment", settings(R"(["https://u.example/Stable/latest.json"])"), "beta",
       {"https://u.example/Stable/latest.json"}, ""},
      // A mistyped entry leaves the builder as configured, which then fails to build.
      {"endpoints not a list", settings(R"("https://u.example/stable/latest.json")"), "beta", {},
       "updater init failed: the updater's settings list no endpoints"},
      {"endpoints empty", settings("[]"), "beta", {}, "updater init failed: the updater's settings list no endpoints"},
      {"first endpoint not a text", settings(R"([7,"https://u.example/stable/latest.json"])"), "beta", {},
       "updater init failed: an endpoint of the updater's settings is not a text"},
      {"entry not an object", "[1,2]", "beta", {}, "updater init failed: the updater's settings are not a JSON object"},
      {"entry not JSON", "{", "stable", {}, "updater init failed: the updater's settings are not a JSON object"},
      {"no key", R"({"endpoints":["https://u.example/stable/latest.json"]})", "beta", {},
       "updater init failed: the updater's settings have no public key"},
      // The rewrite must parse, and the builder takes https URLs only.
      {"rewrite does not parse", settings(R"(["https://u.example:99999/updates/stable/latest.json"])"), "beta", {},
       "bad beta endpoint: " + parse_error},
      {"beta endpoint refused", settings(R"(["http://u.example/stable/latest.json"])"), "beta", {},
       "set beta endpoint: http://u.example/beta/latest.json is not an https URL"},
      {"stable endpoint refused", settings(R"(["http://u.example/stable/latest.json"])"), "stable", {},
       "updater init failed: http://u.example/stable/latest.json is not an https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppHandle app;
    app.set_updater(config_with(c.settings));
    common::testing::LogCapture log;
    const auto updater = build_channel_updater(app, c.channel);
    EXPECT_TRUE(log.lines().empty()) << "nothing is logged";
    if (c.error.empty()) {
      ASSERT_TRUE(updater.has_value()) << updater.error();
      EXPECT_EQ(updater->endpoints(), c.endpoints);
    } else {
      ASSERT_FALSE(updater.has_value());
      EXPECT_EQ(updater.error(), c.error);
    }
  }
}

TEST(UpdateChannel, WithoutTheRunningPluginNoUpdaterIsBuilt) {
  AppHandle app;
  for (const char* channel : {"stable", "beta"}) {
    const auto updater = build_channel_updater(app, channel);
    ASSERT_FALSE(updater.has_value());
    EXPECT_EQ(updater.error(), "updater init failed: the updater plugin is not running");
  }
}

TEST(UpdateChannel, NothingIsCachedBetweenCalls) {
  AppHandle app;
  app.set_updater(config_with(settings(R"(["https://u.example/stable/latest.json"])")));
  ASSERT_EQ(build_channel_updater(app, "beta").value().endpoints()[0], "https://u.example/beta/latest.json");
  EXPECT_EQ(build_channel_updater(app, "stable").value().endpoints()[0], "https://u.example/stable/latest.json");
  // New settings (a restarted plugin) count at once.
  app.set_updater(config_with(settings(R"(["https://v.example/stable/latest.json"])")));
  EXPECT_EQ(build_channel_updater(app, "beta").value().endpoints()[0], "https://v.example/beta/latest.json");
}

}  // namespace
}  // namespace quarnel::shell::update_channel_test
