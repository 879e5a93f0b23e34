#include "persist/profile_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "common/testing/scratch.h"
#include "config/app_profile_json.h"

namespace quarnel::persist {
namespace {
namespace fs = std::filesystem;
using common::testing::LogCapture;
using common::testing::ScratchDir;
using common::testing::write_text_file;
using config::AppProfile;

std::string line(std::string_view level, std::string_view message) {
  return "[quarnel_engine::persist] " + std::string(level) + ": " + std::string(message);
}

AppProfile profile(std::string id, std::string glob) {
  AppProfile p;
  p.id = std::move(id);
  p.name = "n";
  p.exe_glob = std::move(glob);
  p.default_action = config::RuleAction::Block;
  p.active = true;
  return p;
}

std::vector<std::string> ids(const std::vector<AppProfile>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.id);
  return out;
}

class ProfileStore : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "profiles.json"; }
  std::vector<AppProfile> load(std::string_view text) {
    write_text_file(path(), text);
    return load_app_profiles(path());
  }
  ScratchDir dir_;
};

constexpr std::string_view kOne =
    R"([{"id":"p","name":"N","exe_glob":"*","default_action":"Allow","active":false}])";

TEST_F(ProfileStore, MissingAndEmptyFiles) {
  LogCapture log;
  EXPECT_TRUE(load_app_profiles(path()).empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line(
                             "debug", "profiles.json not found at " + path().string() + " — starting with no profiles")}));
  log.clear();
  EXPECT_TRUE(load(" [ ]\n").empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line(
                             "info", "Application profiles loaded from disk path=" + path().string() + " count=0")}));
}

TEST_F(ProfileStore, AcceptedForms) {
  auto one = load(kOne);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, "p");
  EXPECT_EQ(one[0].default_action, config::RuleAction::Allow);
  EXPECT_TRUE(one[0].rules.empty());
  EXPECT_FALSE(one[0].active);

  auto extra = load(R"([{"description":"x","id":"p","name":"N","exe_glob":"*","default_action":"Allow","active":false}])");
  EXPECT_EQ(extra, one);
  auto positional = load(R"([["p","N","*","Allow",[],false]])");
  EXPECT_EQ(positional, one);

  // What the desktop writes reads back equal, rules included, in file order.
  std::vector<AppProfile> written{profile("z", "C:\\Apps\\*.exe"), profile("a", "*")};
  written[0].rules.push_back({});
  written[0].rules[0].id = "r";
  written[0].rules[0].name = "rule";
  written[0].rules[0].priority = 3;
  EXPECT_EQ(load(config::write_app_profiles_json(written)), written);
}

TEST_F(ProfileStore, MalformedFilesDiscardEveryProfile) {
  const std::string_view cases[] = {
      R"([{"id":"p","name":"N","exe_glob":"*","default_action":"Allow"}])",                  // no active
      R"([{"id":"p","name":"N","exe_glob":"*","default_action":"allow","active":true}])",   // lower case
      R"([{"id":"p","id":"q","name":"N","exe_glob":"*","default_action":"Allow","active":true}])",
      R"([["p","N","*","Allow",false]])",  // positional form lacks rules
      R"([{"id":"p","name":"N","exe_glob":"*","default_action":"Allow","active":true}] x)",
      R"({"id":"p"})",
      "",
  };
  for (std::string_view text : cases) {
    LogCapture log;
    EXPECT_TRUE(load(text).empty()) << text;
    ASSERT_EQ(log.lines().size(), 1u) << text;
    const std::string got = log.lines()[0];
    EXPECT_TRUE(got.starts_with(line("warn", "profiles.json at " + path().string() + " is malformed ("))) << got;
    EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("). Starting with no profiles.")) << got;
  }
}

TEST_F(ProfileStore, UnreadableFileIsAWarning) {
  LogCapture log;
  EXPECT_TRUE(load("[\xc3]").empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line("warn", "Could not read profiles.json (" + path().string() +
                                                                    "): stream did not contain valid UTF-8")}));
}

TEST(ProfileOrder, LiteralCountCountsCharactersNotBytes) {
  EXPECT_EQ(glob_literal_count("*"), 0u);
  EXPECT_EQ(glob_literal_count("?*?"), 0u);
  EXPECT_EQ(glob_literal_count("C:\\Apps\\*.exe"), 12u);
  EXPECT_EQ(glob_literal_count("C:\\Tools\\*.exe"), 13u);
  EXPECT_EQ(glob_literal_count("C:\\Überall\\?"), 11u);  // Ü is two bytes, one character
  EXPECT_EQ(glob_literal_count("日本*"), 2u);
}

TEST(ProfileOrder, MoreLiteralsFirstThenIdBytewise) {
  std::vector<AppProfile> list{profile("wild", "*"), profile("b", "abc*"), profile("tools", "C:\\Tools\\*.exe"),
                               profile("ab", "xyz?"), profile("a", "*a*b*c"), profile("Z", "abc")};
  sort_app_profiles(list);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"tools", "Z", "a", "ab", "b", "wild"}));

  // Equal keys keep their order; bytes above 0x7F sort after ASCII.
  std::vector<AppProfile> ties{profile("\xc3\xa9", "x"), profile("e", "y"), profile("e", "z")};
  sort_app_profiles(ties);
  EXPECT_EQ(ties[0].id, "e");
  EXPECT_EQ(ties[0].exe_glob, "y");
  EXPECT_EQ(ties[1].exe_glob, "z");
  EXPECT_EQ(ties[2].id, "\xc3\xa9");
}

TEST(ProfilePublication, SwapsInAnOrderedListWhileReadersKeepTheirs) {
  core::SwappableList<core::ProfileList> slot;
  publish_app_profiles(slot, {profile("wild", "*"), profile("tools", "C:\\Tools\\*.exe")});
  const auto first = slot.load();
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"tools", "wild"}));
  publish_app_profiles(slot, {profile("only", "*")});
  EXPECT_EQ(ids(*slot.load()), std::vector<std::string>{"only"});
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"tools", "wild"}));  // still whole for its holder
  publish_app_profiles(slot, {});
  EXPECT_TRUE(slot.load()->empty());
}

TEST(ProfileLocation, BesideTheProgram) {
  ASSERT_EQ(::setenv("QUARNEL_PROGRAM_DIR", "/opt/quarnel", 1), 0);
  EXPECT_EQ(default_profiles_json_path(), fs::path("/opt/quarnel/profiles.json"));
  ::unsetenv("QUARNEL_PROGRAM_DIR");
  EXPECT_EQ(default_profiles_json_path().filename(), "profiles.json");
  EXPECT_EQ(default_profiles_json_path().parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace quarnel::persist
