#include "commands/profile_commands.h"

#include <gtest/gtest.h>

#include "commands/store_write.h"
#include "fake_host.h"
#include "state/app_rule_json.h"

namespace quarnel::commands {
namespace {

using state::AppProfileDto;
using state::AppUserRule;
using testing::FakeHost;
using testing::RecordedEvent;

using testing::rule;

AppProfileDto profile(std::string glob, std::string action = "Block", std::size_t rules = 0) {
  AppProfileDto p;
  p.id = "p1";
  p.name = "Browser";
  p.exe_glob = std::move(glob);
  p.default_action = std::move(action);
  for (std::size_t i = 0; i < rules; ++i) p.rules.push_back(rule("r" + std::to_string(i), 1));
  return p;
}

std::string rules_json(const std::vector<AppUserRule>& rules) { return state::serialize_user_rules(rules); }

std::string profiles_args(const std::vector<AppProfileDto>& profiles) {
  return R"({"args":{"profiles":)" + state::serialize_app_profiles(profiles) + "}}";
}

std::string apply_args(std::string_view id, const std::vector<AppUserRule>& rules) {
  return R"({"args":{"id":")" + std::string(id) + R"(","rules":)" + rules_json(rules) + "}}";
}

TEST(ProfileChecks, TheChecksInOrder) {
  AppProfileDto bad_rule = profile("*\\App\\*.exe");
  bad_rule.rules.push_back(rule("", 1));
  struct Case {
    AppProfileDto p;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {profile("*\\AppName\\*.exe"), ""},
      {profile("  \t "), "profile exe_glob must not be empty"},
      {profile(" " + std::string(512, 'g') + " "), ""},
      {profile(std::string(513, 'g')), "profile exe_glob too long (max 512 chars)"},
      {profile("*"), "exe_glob is too broad \u2014 use a path prefix like *\\AppName\\*.exe"},
      {profile("  *.EXE "), "exe_glob is too broad \u2014 use a path prefix like *\\AppName\\*.exe"},
      {profile("*.ExE"), "exe_glob is too broad \u2014 use a path prefix like *\\AppName\\*.exe"},
      {profile("**"), ""},
      {profile("*\\App\\*.exe", "allow"), "profile default_action must be Allow or Block (got 'allow')"},
      {profile("*\\App\\*.exe", "Allow"), ""},
      {profile("*\\App\\*.exe", "Block", 256), ""},
      {profile("*\\App\\*.exe", "Block", 257), "a profile carries at most 256 rules (got 257)"},
      {bad_rule, "rule id must not be empty"},
      // The glob is checked before the action.
      {profile("*", "nope"), "exe_glob is too broad \u2014 use a path prefix like *\\AppName\\*.exe"},
  };
  for (const auto& c : cases) {
    const auto checked = check_app_profile(c.p);
    EXPECT_EQ(checked.has_value() ? std::string() : checked.error(), c.error) << c.p.exe_glob.size();
  }
}

TEST(ProfileCommands, SetStoresTheListAsGivenAndSavesIt) {
  FakeHost host;
  const std::vector<AppProfileDto> list = {profile("  *\\Tools\\*.exe  ", "Allow", 2), profile("*\\B\\*.exe")};
  const auto answer = host.call("set_app_profiles", profiles_args(list));
  EXPECT_EQ(answer, CommandAnswer(state::serialize_app_profiles(list)));
  EXPECT_EQ(host.shell.app_profiles, list);  // the glob kept untrimmed
  ASSERT_EQ(host.profile_saves.size(), 1u);
  EXPECT_EQ(host.profile_saves[0], list);
  EXPECT_EQ(host.call("get_app_profiles"), answer);
  EXPECT_TRUE(host.sink.events().empty());
  // The answer's keys come in the profile answer's order.
  EXPECT_EQ(answer->find(R"({"id":"p1","name":"Browser","exe_glob":)"), 1u);
  EXPECT_NE(answer->find(R"("default_action":"Block","rules":[],"active":false})"), std::string::npos);
}

// profiles.json could not be written: the list is live (the shared state
// and the engine have it), and the answer says it will be lost at restart.
TEST(ProfileCommands, ASaveThatFailedIsAnsweredAsLiveButUnsaved) {
  FakeHost host;
  host.profile_save_failure = "profiles.json could not be written: No space left on device";
  const std::vector<AppProfileDto> list = {profile("*\\B\\*.exe")};
  EXPECT_EQ(host.call("set_app_profiles", profiles_args(list)),
            CommandAnswer(std::unexpected(std::string(kUnsavedLivePrefix) + *host.profile_save_failure)));
  EXPECT_EQ(host.shell.app_profiles, list);
  EXPECT_EQ(host.profile_saves.size(), 1u);
}

TEST(ProfileCommands, TheProfileCountLimit) {
  FakeHost host;
  EXPECT_EQ(host.call("set_app_profiles", profiles_args({})), CommandAnswer("[]"));
  EXPECT_TRUE(host.shell.app_profiles.empty());
  const std::vector<AppProfileDto> full(256, profile("*\\A\\*.exe"));
  EXPECT_TRUE(host.call("set_app_profiles", profiles_args(full)).has_value());
  EXPECT_EQ(host.shell.app_profiles.size(), 256u);
  std::vector<AppProfileDto> over = full;
  over.push_back(profile("*\\A\\*.exe"));
  EXPECT_EQ(host.call("set_app_profiles", profiles_args(over)),
            CommandAnswer(std::unexpected(std::string("app profiles are capped at 256 (got 257)"))));
  EXPECT_EQ(host.shell.app_profiles.size(), 256u);
  EXPECT_EQ(host.profile_saves.size(), 2u);
}

TEST(ProfileCommands, ARefusedListChangesNothing) {
  FakeHost host;
  host.shell.app_profiles = {profile("*\\Kept\\*.exe")};
  const std::vector<AppProfileDto> list = {profile("*\\Ok\\*.exe"), profile("*.exe")};
  EXPECT_EQ(host.call("set_app_profiles", profiles_args(list)),
            CommandAnswer(std::unexpected(std::string("exe_glob is too broad \u2014 use a path prefix like *\\AppName\\*.exe"))));
  EXPECT_EQ(host.shell.app_profiles, (std::vector<AppProfileDto>{profile("*\\Kept\\*.exe")}));
  EXPECT_TRUE(host.profile_saves.empty());
}

TEST(ProfileCommands, ApplyReplacesTheRulesRecordsTheIdAndAnnounces) {
  FakeHost host;
  host.shell.rules = {rule("old", 1)};
  host.shell.settings.log_level = "debug";
  EXPECT_EQ(host.call("apply_profile", apply_args("work_1", {rule("b", 20), rule("a", 10)})), CommandAnswer("2"));
  ASSERT_EQ(host.shell.rules.size(), 2u);
  EXPECT_EQ(host.shell.rules[0].id, "a");
  EXPECT_EQ(host.shell.rules_count, 2u);
  EXPECT_EQ(host.shell.active_profile_id, "work_1");
  ASSERT_EQ(host.rule_commits.size(), 1u);
  EXPECT_EQ(host.rule_commits[0], host.shell.rules);
  ASSERT_EQ(host.settings_commits.size(), 1u);
  EXPECT_EQ(host.settings_commits[0].first.log_level, "debug");
  EXPECT_EQ(host.settings_commits[0].second, "work_1");
  EXPECT_EQ(host.sink.events(), (std::vector<RecordedEvent>{{"rules-changed", "null"}}));
  EXPECT_EQ(host.call("get_active_profile_id"), CommandAnswer(R"("work_1")"));

  EXPECT_EQ(host.call("apply_profile", apply_args("empty", {})), CommandAnswer("0"));
  EXPECT_TRUE(host.shell.rules.empty());
  EXPECT_EQ(host.sink.events().size(), 2u);
}

TEST(ProfileCommands, ApplyRefusalsChangeNothing) {
  std::vector<AppUserRule> over(10'001, rule("x", 1));
  for (std::size_t i = 0; i < over.size(); ++i) over[i].id = "r" + std::to_string(i);
  AppUserRule bad = rule("bad-one", 1);
  bad.rule_type = "Deny";
  struct Case {
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {apply_args("has space", {bad}),
       "profile id must be 1-64 ASCII chars (alphanumeric + - + _); got 'has space'"},
      {apply_args("", {}), "profile id must be 1-64 ASCII chars (alphanumeric + - + _); got ''"},
      {apply_args(std::string(65, 'a'), {}),
       "profile id must be 1-64 ASCII chars (alphanumeric + - + _); got '" + std::string(65, 'a') + "'"},
      {apply_args("p", {rule("ok", 1), bad}), "profile rule 'bad-one': rule_type must be \"Allow\" or \"Block\" (got \"Deny\")"},
      {apply_args("p", over), "profile 'p' has 10001 rules; the hard limit is 10000"},
      {R"({"args":{"id":"p"}})", "invalid args `args` for command `apply_profile`: missing field `rules`"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.shell.rules = {rule("kept", 1)};
    host.shell.rules_count = 1;
    EXPECT_EQ(host.call("apply_profile", c.args), CommandAnswer(std::unexpected(c.error))) << c.error;
    EXPECT_EQ(host.shell.rules.size(), 1u);
    EXPECT_FALSE(host.shell.active_profile_id.has_value());
    EXPECT_TRUE(host.rule_commits.empty());
    EXPECT_TRUE(host.settings_commits.empty());
    EXPECT_TRUE(host.sink.events().empty());
  }
  over.pop_back();
  FakeHost host;
  EXPECT_EQ(host.call("apply_profile", apply_args("p", over)), CommandAnswer("10000"));
}

TEST(ProfileCommands, TheActiveIdAloneIsRecordedWithoutTouchingRules) {
  FakeHost host;
  host.shell.rules = {rule("kept", 1)};
  EXPECT_EQ(host.call("get_active_profile_id"), CommandAnswer("null"));
  EXPECT_EQ(host.call("set_active_profile_id", R"({"args":{"id":")" + std::string(65, 'x') + R"("}})"),
            CommandAnswer(std::unexpected("profile id must be 1-64 ASCII chars (alphanumeric + - + _); got '" +
                                          std::string(65, 'x') + "'")));
  EXPECT_TRUE(host.settings_commits.empty());
  EXPECT_EQ(host.call("set_active_profile_id", R"({"args":{"id":"home-2"}})"), CommandAnswer(R"("home-2")"));
  EXPECT_EQ(host.call("get_active_profile_id"), CommandAnswer(R"("home-2")"));
  ASSERT_EQ(host.settings_commits.size(), 1u);
  EXPECT_EQ(host.settings_commits[0].second, "home-2");
  EXPECT_TRUE(host.rule_commits.empty());
  EXPECT_TRUE(host.sink.events().empty());
  EXPECT_EQ(host.shell.rules.size(), 1u);
}

}  // namespace
}  // namespace quarnel::commands
