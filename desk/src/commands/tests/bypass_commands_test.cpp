#include "commands/bypass_commands.h"

#include <gtest/gtest.h>

#include "commands/command_json.h"
#include "fake_host.h"

namespace quarnel::commands {
namespace {

using testing::FakeHost;
using testing::RecordedEvent;

std::string list_args(const std::vector<std::string>& entries) {
  std::string out = R"({"args":{"processes":)";
  out += json_string_list(entries);
  return out + "}}";
}

TEST(BypassAllowlist, Normalisation) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"Browser.exe", "  browser.exe ", "mailer.exe"}, {"browser.exe", "mailer.exe"}, ""},
      {{}, {}, ""},
      {{"Zed.EXE", "my app.exe", "a"}, {"a", "my app.exe", "zed.exe"}, ""},
      {{std::string(256, 'x')}, {std::string(256, 'x')}, ""},
      {{"ok.exe", "C:\\Tools\\app.exe"}, {}, "invalid allowlist entry: 'C:\\Tools\\app.exe'"},
      {{"/usr/bin/curl"}, {}, "invalid allowlist entry: '/usr/bin/curl'"},
      {{"   "}, {}, "invalid allowlist entry: '   '"},
      {{"caf\xc3\xa9.exe"}, {}, "invalid allowlist entry: 'caf\xc3\xa9.exe'"},
      {{"tab\there.exe"}, {}, "invalid allowlist entry: 'tab\there.exe'"},
      {{std::string(257, 'x')}, {}, "invalid allowlist entry: '" + std::string(128, 'x') + "\u2026'"},
  };
  for (const auto& c : cases) {
    const auto normal = normalize_bypass_allowlist(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(normal.has_value()) << normal.error();
      EXPECT_EQ(*normal, c.out);
    } else {
      EXPECT_EQ(normal, std::unexpected(c.error));
    }
  }
}

TEST(BypassCommands, TheAllowlistCapCountsEntriesAsGiven) {
  FakeHost host;
  EXPECT_EQ(host.call("set_bypass_allowlist", list_args(std::vector<std::string>(257, "same.exe"))),
            CommandAnswer(std::unexpected(std::string("allowlist capped at 256 entries (got 257)"))));
  EXPECT_TRUE(host.settings_commits.empty());
  std::vector<std::string> full;
  for (int i = 0; i < 256; ++i) full.push_back("p" + std::to_string(i));
  const auto answer = host.call("set_bypass_allowlist", list_args(full));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(host.shell.settings.bypass_allowlist.size(), 256u);
}

TEST(BypassCommands, SettingTheAllowlistStoresAndCommitsTheNormalForm) {
  FakeHost host;
  host.shell.settings.bypass_allowlist = {"old.exe"};
  host.shell.active_profile_id = "p";
  EXPECT_EQ(host.call("set_bypass_allowlist", list_args({"Browser.exe", " browser.exe ", "mailer.exe"})),
            CommandAnswer(R"(["browser.exe","mailer.exe"])"));
  EXPECT_EQ(host.shell.settings.bypass_allowlist, (std::vector<std::string>{"browser.exe", "mailer.exe"}));
  ASSERT_EQ(host.settings_commits.size(), 1u);
  EXPECT_EQ(host.settings_commits[0].first.bypass_allowlist, host.shell.settings.bypass_allowlist);
  EXPECT_EQ(host.settings_commits[0].second, "p");

  EXPECT_EQ(host.call("set_bypass_allowlist", list_args({"ok.exe", "bad/entry"})),
            CommandAnswer(std::unexpected(std::string("invalid allowlist entry: 'bad/entry'"))));
  EXPECT_EQ(host.shell.settings.bypass_allowlist, (std::vector<std::string>{"browser.exe", "mailer.exe"}));
  EXPECT_EQ(host.settings_commits.size(), 1u);

  EXPECT_EQ(host.call("set_bypass_allowlist", list_args({})), CommandAnswer("[]"));
  EXPECT_TRUE(host.shell.settings.bypass_allowlist.empty());
}

TEST(BypassCommands, StatusShowsTheTopFiveByCountThenName) {
  FakeHost host;
  host.shell.bypass_attempts_total = 12;
  host.shell.bypass_attempts_by_exe = {{"zeta.exe", 3}, {"alpha.exe", 3}, {"b.exe", 2},
                                       {"a.exe", 2},    {"late.exe", 1},  {"early.exe", 1}};
  host.shell.settings.bypass_allowlist = {"x.exe"};
  host.source_live = true;
  EXPECT_EQ(host.call("get_bypass_prevention"),
            CommandAnswer(R"({"enabled":true,"blocked_total":12,"top_offenders":[{"name":"alpha.exe","count":3},)"
                          R"({"name":"zeta.exe","count":3},{"name":"a.exe","count":2},{"name":"b.exe","count":2},)"
                          R"({"name":"early.exe","count":1}],"allowlist":["x.exe"],"enforcement_active":true})"));
  host.shell.bypass_attempts_by_exe = {{"ab", 1}, {"a", 1}};
  host.source_live = false;
  EXPECT_EQ(host.call("get_bypass_prevention"),
            CommandAnswer(R"({"enabled":true,"blocked_total":12,"top_offenders":[{"name":"a","count":1},)"
                          R"({"name":"ab","count":1}],"allowlist":["x.exe"],"enforcement_active":false})"));
}

TEST(BypassCommands, SwitchingCommitsAnnouncesAndAnswersTheStatus) {
  FakeHost host;
  EXPECT_EQ(host.call("set_bypass_prevention", R"({"args":{"enabled":false}})"),
            CommandAnswer(R"({"enabled":false,"blocked_total":0,"top_offenders":[],"allowlist":[],)"
                          R"("enforcement_active":false})"));
  EXPECT_FALSE(host.shell.settings.bypass_prevention_enabled);
  ASSERT_EQ(host.settings_commits.size(), 1u);
  EXPECT_FALSE(host.settings_commits[0].first.bypass_prevention_enabled);
  EXPECT_EQ(host.sink.events(), (std::vector<RecordedEvent>{{"bypass-prevention-changed", "false"}}));

  EXPECT_FALSE(host.call("set_bypass_prevention", R"({"args":{}})").has_value());
  EXPECT_EQ(host.settings_commits.size(), 1u);
  EXPECT_EQ(host.sink.events().size(), 1u);
}

}  // namespace
}  // namespace quarnel::commands
