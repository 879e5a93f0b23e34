#include "commands/setting_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json_writer.h"
#include "fake_host.h"

namespace quarnel::commands {
namespace {

using testing::FakeHost;

std::string settings_text(const state::EngineSettings& s) {
  common::JsonWriter out;
  state::serialize_engine_settings(s, out);
  return out.take();
}

std::string quoted_list(const std::vector<std::string>& items) {
  common::JsonWriter out;
  out.begin_array();
  for (const auto& i : items) out.string(i);
  out.end_array();
  return out.take();
}

struct Profile {
  std::string id;
  std::string transport;
  std::vector<std::string> dot;
  std::vector<std::string> doq;
  std::vector<std::string> doh;
};

std::string profile_args(const Profile& p) {
  common::JsonWriter id;
  id.string(p.id);
  common::JsonWriter transport;
  transport.string(p.transport);
  return R"({"args":{"profile_id":)" + id.text() + R"(,"transport":)" + transport.text() +
         R"(,"dot_servers":)" + quoted_list(p.dot) + R"(,"doq_servers":)" + quoted_list(p.doq) +
         R"(,"doh_servers":)" + quoted_list(p.doh) + "}}";
}

TEST(DnsProvider, OnlyTheFourTransportNamesAsWritten) {
  FakeHost host;
  for (std::string_view bad : {"DoH", " doh", "", "tls"}) {
    EXPECT_EQ(host.call("set_dns_provider", R"({"args":{"provider":")" + std::string(bad) + R"("}})"),
              std::unexpected("DNS provider must be one of: system, dot, doh, doq (got '" + std::string(bad) + "')"));
  }
  EXPECT_TRUE(host.settings_commits.empty());
  host.shell.active_profile_id = "office";
  // An empty matching server list does not stop a provider change.
  auto answer = host.call("set_dns_provider", R"({"args":{"provider":"doq"}})");
  auto expected = state::default_engine_settings();
  expected.dns_provider = "doq";
  EXPECT_EQ(answer, CommandAnswer(settings_text(expected)));
  ASSERT_EQ(host.settings_commits.size(), 1u);
  EXPECT_EQ(host.settings_commits[0].first, expected);
  EXPECT_EQ(host.settings_commits[0].second, std::optional<std::string>("office"));
  EXPECT_EQ(host.shell.settings, expected);
}

TEST(DnsProfile, ChecksRunInOrderAndTheFirstFailureIsReported) {
  const std::string id33(33, 'a');
  const std::string long_doh = "https://x/" + std::string(1015, 'p');
  ASSERT_EQ(long_doh.size(), 1025u);
  struct Case {
    Profile profile;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{id33, "system", {}, {}, {}}, "DNS profile id must match [a-z0-9_-]{1,32} (got '" + id33 + "')"},
      {{"", "system", {}, {}, {}}, "DNS profile id must match [a-z0-9_-]{1,32} (got '')"},
      {{"Custom", "system", {}, {}, {}}, "DNS profile id must match [a-z0-9_-]{1,32} (got 'Custom')"},
      {{"a.b", "system", {}, {}, {}}, "DNS profile id must match [a-z0-9_-]{1,32} (got 'a.b')"},
      {{"custom", "DoT", {}, {}, {}}, "DNS transport must be one of: system, dot, doh, doq (got 'DoT')"},
      {{"custom", "dot", {"dns.example:853"}, {}, {}}, "invalid DoT host: 'dns.example:853'"},
      {{"custom", "dot", {"tls://dns.example"}, {}, {}}, "invalid DoT host: 'tls://dns.example'"},
      {{"custom", "dot", {"ok.example", "dns.example."}, {}, {}}, "invalid DoT host: 'dns.example.'"},
      {{"custom", "dot", {"a..b"}, {}, {}}, "invalid DoT host: 'a..b'"},
      {{"custom", "dot", {"-dns.example"}, {}, {}}, "invalid DoT host: '-dns.example'"},
      {{"custom", "doq", {}, {"[::1]"}, {}}, "invalid DoQ host: '[::1]'"},
      {{"custom", "doh", {}, {}, {"https://dns.example"}}, "invalid DoH URL (must be https:// with path): 'https://dns.example'"},
      {{"custom", "doh", {}, {}, {"http://dns.example/q"}}, "invalid DoH URL (must be https:// with path): 'http://dns.example/q'"},
      {{"custom", "doh", {}, {}, {"HTTPS://dns.example/q"}}, "invalid DoH URL (must be https:// with path): 'HTTPS://dns.example/q'"},
      {{"custom", "doh", {}, {}, {"https:///q"}}, "invalid DoH URL (must be https:// with path): 'https:///q'"},
      // Only a bounded prefix of a long value is quoted back.
      {{"custom", "doh", {}, {}, {long_doh}},
       "invalid DoH URL (must be https:// with path): '" + long_doh.substr(0, 128) + "\u2026'"},
      {{"custom", "doh", {}, {}, {"https://dns.example/a b"}}, "invalid DoH URL (must be https:// with path): 'https://dns.example/a b'"},
      {{"custom", "doh", {}, {}, {"https://dns.example/\tq"}}, "invalid DoH URL (must be https:// with path): 'https://dns.example/\tq'"},
      {{"system", "system", {}, {}, {"https://dns.example/q"}}, "profile 'system' rejects server lists; got 1 entries"},
      {{"system", "dot", {"a.example", "b.example"}, {"c.example"}, {}}, "profile 'system' rejects server lists; got 3 entries"},
      // An invalid entry is reported before the profile-system combination.
      {{"system", "system", {"bad host"}, {}, {}}, "invalid DoT host: 'bad host'"},
      {{"system", "dot", {}, {}, {}}, "transport 'dot' requires at least one server in the matching list"},
      {{"custom", "doh", {"a.example"}, {}, {}}, "transport 'doh' requires at least one server in the matching list"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    EXPECT_EQ(host.call("set_dns_profile", profile_args(c.profile)), std::unexpected(c.error)) << c.error;
    EXPECT_TRUE(host.settings_commits.empty());
    EXPECT_EQ(host.shell.settings, state::default_engine_settings());
  }
}

TEST(DnsProfile, AValidProfileReplacesAllFiveFieldsAsGiven) {
  FakeHost host;
  const Profile p{"custom", "doh", {"DNS.Example", "9.9.9.9", "DNS.Example"}, {}, {"https://dns.example:8443/dns-query"}};
  auto answer = host.call("set_dns_profile", profile_args(p));
  auto expected = state::default_engine_settings();
  expected.dns_provider = "doh";
  expected.dns_profile_id = "custom";
  expected.dns_dot_servers = p.dot;
  expected.dns_doh_servers = p.doh;
  EXPECT_EQ(answer, CommandAnswer(settings_text(expected)));
  EXPECT_EQ(host.shell.settings, expected);
  ASSERT_EQ(host.settings_commits.size(), 1u);
  EXPECT_EQ(host.settings_commits[0].first, expected);
  // Back to the system resolver clears the lists.
  EXPECT_EQ(host.call("set_dns_profile", profile_args({"system", "system", {}, {}, {}})),
            CommandAnswer(settings_text(state::default_engine_settings())));
}

TEST(DnsProfile, MissingFieldsAreArgumentErrors) {
  FakeHost host;
  EXPECT_EQ(host.call("set_dns_profile", R"({"args":{"profile_id":"x","transport":"system","dot_servers":[],"doq_servers":[]}})"),
            std::unexpected(std::string("invalid args `args` for command `set_dns_profile`: missing field `doh_servers`")));
}

TEST(LogLevel, FiveLowerCaseNames) {
  FakeHost host;
  for (std::string_view bad : {"Info", " info", "INFO", "warning", ""}) {
    EXPECT_EQ(host.call("set_log_level", R"({"args":{"level":")" + std::string(bad) + R"("}})"),
              std::unexpected("log level must be one of: error, warn, info, debug, trace (got '" + std::string(bad) +
                              "')"));
  }
  EXPECT_TRUE(host.settings_commits.empty());
  for (std::string_view level : {"error", "warn", "info", "debug", "trace"}) {
    auto expected = state::default_engine_settings();
    expected.log_level = std::string(level);
    EXPECT_EQ(host.call("set_log_level", R"({"args":{"level":")" + std::string(level) + R"("}})"),
              CommandAnswer(settings_text(expected)));
    EXPECT_EQ(host.settings_commits.back().first, expected);
  }
}

// A settings commit whose file could not be written: every command that
// commits settings says so (the settings are live, as the engine got them).
TEST(SettingsCommits, AnUnsavedCommitIsAnsweredAsLiveButNotSaved) {
  FakeHost host;
  host.settings_save_failure = "settings.json could not be written: io error: No space left on device";
  const std::string want = "the change is live in the engine but was not saved, and will be lost at restart: "
                           "settings.json could not be written: io error: No space left on device";
  const std::pair<std::string_view, std::string_view> calls[] = {
      {"set_log_level", R"({"args":{"level":"debug"}})"},
      {"set_dns_provider", R"({"args":{"provider":"doh"}})"},
      {"set_rule_conflict_policy", R"({"args":{"policy":"most-specific"}})"},
      {"set_persistent_blocks", R"({"args":{"enabled":false}})"},
      {"reset_engine_settings", "{}"},
      {"set_bypass_prevention", R"({"args":{"enabled":false}})"},
      {"set_bypass_allowlist", R"({"args":{"processes":["tool.exe"]}})"},
      {"set_ioc_auto_block", R"({"args":{"enabled":true}})"},
      {"set_active_profile_id", R"({"args":{"id":"gaming"}})"},
  };
  for (const auto& [name, payload] : calls) {
    const std::size_t commits = host.settings_commits.size();
    EXPECT_EQ(host.call(name, payload), CommandAnswer(std::unexpected(want))) << name;
    EXPECT_EQ(host.settings_commits.size(), commits + 1) << name;
  }
  EXPECT_EQ(host.settings_commits.back().second, "gaming");
}

}  // namespace
}  // namespace quarnel::commands
