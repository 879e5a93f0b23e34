#include "bridge/engine/profile_handover.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "config/app_profile_json.h"
#include "core/enforcer_state.h"
#include "persist/profile_store.h"

namespace quarnel::bridge {
namespace {

using common::testing::read_text_file;

state::AppProfileDto profile(std::string id, std::string default_action, std::string glob = "*\\chrome.exe") {
  state::AppProfileDto p;
  p.id = std::move(id);
  p.name = "Profile " + p.id;
  p.exe_glob = std::move(glob);
  p.default_action = std::move(default_action);
  p.active = true;
  state::AppUserRule rule;
  rule.id = p.id + "-r1";
  rule.name = "dns";
  rule.rule_type = "Allow";
  rule.domain = "global";
  rule.active = true;
  rule.priority = 7;
  rule.dst_ip = "9.9.9.9/32";
  p.rules.push_back(rule);
  return p;
}

class ProfileHandoverTest : public ::testing::Test {
 protected:
  void start_engine() {
    auto live = std::make_shared<core::EngineRuleList>(core::RuleList{});
    filter_ = std::make_shared<core::PacketFilter>(1, live, std::nullopt, enforcer_);
    ASSERT_TRUE(state_.engine_handles.set(EngineRuleHandles{live, lock_, filter_, nullptr}));
  }
  std::vector<std::string> engine_profile_ids() const {
    std::vector<std::string> out;
    for (const auto& p : *filter_->profiles.load()) out.push_back(p.id);
    return out;
  }

  common::testing::ScratchDir dir_;
  std::filesystem::path path_ = dir_ / "profiles.json";
  GeneratedRuleState state_;
  core::EnforcerState enforcer_;
  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  std::shared_ptr<core::PacketFilter> filter_;
};

TEST_F(ProfileHandoverTest, ConversionKeepsFieldsAndOnlyExactAllowAllows) {
  const auto allow = app_profile_to_engine(profile("a", "Allow"));
  EXPECT_EQ(allow.default_action, config::RuleAction::Allow);
  EXPECT_EQ(allow.id, "a");
  EXPECT_EQ(allow.name, "Profile a");
  EXPECT_EQ(allow.exe_glob, "*\\chrome.exe");
  EXPECT_TRUE(allow.active);
  ASSERT_EQ(allow.rules.size(), 1u);
  EXPECT_EQ(allow.rules[0].id, "a-r1");
  EXPECT_EQ(allow.rules[0].priority, 7);
  for (const char* text : {"allow", "ALLOW", "Block", "", "Allow "})
    EXPECT_EQ(app_profile_to_engine(profile("b", text)).default_action, config::RuleAction::Block) << text;
}

TEST_F(ProfileHandoverTest, CloneIsDeepAndEqual) {
  std::vector<state::AppProfileDto> list{profile("a", "Allow"), profile("b", "Block")};
  auto copy = clone_app_profiles(list);
  EXPECT_EQ(copy, list);
  copy[0].rules[0].name = "changed";
  EXPECT_EQ(list[0].rules[0].name, "dns");
}

TEST_F(ProfileHandoverTest, SaveWritesTheEngineLayoutAndHandsOverSorted) {
  start_engine();
  common::testing::LogCapture log;
  const std::vector<state::AppProfileDto> list{profile("z", "allow", "*"), profile("a", "Allow", "C:\\x\\long.exe")};
  EXPECT_EQ(save_app_profiles_to(path_, list, state_), std::nullopt);

  std::vector<config::AppProfile> converted{app_profile_to_engine(list[0]), app_profile_to_engine(list[1])};
  EXPECT_EQ(converted[0].default_action, config::RuleAction::Block);
  EXPECT_EQ(read_text_file(path_), config::write_app_profiles_json(converted));  // list order kept in the file
  EXPECT_EQ(persist::load_app_profiles(path_), converted);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "profiles.json.tmp"));
  // The engine gets them in its own order: more literal glob characters first.
  EXPECT_EQ(engine_profile_ids(), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(log.count("[quarnel_engine::persist] debug: Application profiles saved to disk path=" + path_.string() +
                      " count=2"),
            1u);
}

TEST_F(ProfileHandoverTest, EmptyListWritesBracketsAndClearsTheEngine) {
  start_engine();
  save_app_profiles_to(path_, std::vector{profile("a", "Allow")}, state_);
  ASSERT_EQ(engine_profile_ids().size(), 1u);
  save_app_profiles_to(path_, {}, state_);
  EXPECT_EQ(read_text_file(path_), "[]");
  EXPECT_TRUE(engine_profile_ids().empty());
}

TEST_F(ProfileHandoverTest, BusyEngineKeepsItsProfilesButTheFileIsWritten) {
  start_engine();
  save_app_profiles_to(path_, std::vector{profile("old", "Allow")}, state_);
  {
    std::lock_guard busy(*lock_);
    save_app_profiles_to(path_, std::vector{profile("new", "Allow")}, state_);
  }
  EXPECT_EQ(engine_profile_ids(), (std::vector<std::string>{"old"}));
  EXPECT_EQ(persist::load_app_profiles(path_).at(0).id, "new");
}

TEST_F(ProfileHandoverTest, WithoutTheEngineOnlyTheFileIsWritten) {
  save_app_profiles_to(path_, std::vector{profile("a", "Block")}, state_);
  EXPECT_EQ(persist::load_app_profiles(path_).size(), 1u);
}

TEST_F(ProfileHandoverTest, FailedRenameIsLoggedAndRemovesTheTemporary) {
  std::filesystem::create_directory(path_);  // a directory cannot be replaced by the file
  std::filesystem::create_directory(path_ / "inside");
  common::testing::LogCapture log;
  const auto unsaved = save_app_profiles_to(path_, std::vector{profile("a", "Allow")}, state_);
  const std::string why =
      "Failed to rename " + (dir_ / "profiles.json.tmp").string() + " \u2192 " + path_.string() + ": ";
  const auto lines = log.matching("[profile-bridge] error: save_profiles(" + path_.string() + ") failed: " + why);
  EXPECT_EQ(lines.size(), 1u);
  // The caller is told, in the same words.
  ASSERT_TRUE(unsaved.has_value());
  EXPECT_TRUE(unsaved->starts_with("profiles.json could not be written: " + why)) << *unsaved;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "profiles.json.tmp")) << "no temporary is left behind";
  EXPECT_TRUE(std::filesystem::is_directory(path_ / "inside"));
}

TEST_F(ProfileHandoverTest, ARefusedDataDirectoryStillFeedsTheEngineButWritesNothing) {
  common::testing::ScopedEnv env;
  env.set("ProgramData", dir_.path().string());
  common::testing::write_text_file(dir_ / "Quarnel", "a file where the data directory should be");
  start_engine();
  common::testing::LogCapture log;
  const auto unsaved = save_app_profiles(std::vector{profile("a", "Allow")}, state_);
  EXPECT_EQ(engine_profile_ids(), std::vector<std::string>{"a"});
  ASSERT_TRUE(unsaved.has_value());
  EXPECT_TRUE(unsaved->starts_with("profiles.json could not be written: the data directory is unavailable ("))
      << *unsaved;
  EXPECT_EQ(log.matching("[profile-bridge] error: save_profiles failed: the data directory is unavailable (").size(), 1u);
  // Nothing beside the program either.
  EXPECT_FALSE(std::filesystem::exists(persist::default_profiles_json_path()));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Quarnel"});
}

TEST_F(ProfileHandoverTest, FailedTemporaryWriteKeepsThePreviousFile) {
  save_app_profiles_to(path_, std::vector{profile("a", "Allow")}, state_);
  const std::string before = read_text_file(path_);
  std::filesystem::create_directory(dir_ / "profiles.json.tmp");
  std::filesystem::create_directory(dir_ / "profiles.json.tmp" / "x");
  common::testing::LogCapture log;
  const auto unsaved = save_app_profiles_to(path_, std::vector{profile("b", "Allow")}, state_);
  ASSERT_TRUE(unsaved.has_value());
  EXPECT_TRUE(unsaved->starts_with("profiles.json could not be written: Failed to write temporary profiles file " +
                                   (dir_ / "profiles.json.tmp").string() + ": "))
      << *unsaved;
  EXPECT_EQ(log.matching("[profile-bridge] error: save_profiles(" + path_.string() +
                         ") failed: Failed to write temporary profiles file " + (dir_ / "profiles.json.tmp").string() +
                         ": ")
                .size(),
            1u);
  EXPECT_EQ(read_text_file(path_), before);
}

}  // namespace
}  // namespace quarnel::bridge
