#include "commands/engine_setting_commands.h"

#include <gtest/gtest.h>

#include "commands/store_write.h"
#include "common/json_writer.h"
#include "fake_host.h"

namespace quarnel::commands {
namespace {

using testing::FakeHost;
using testing::MarkerWrite;

std::string settings_json(const state::EngineSettings& s) {
  common::JsonWriter out;
  state::serialize_engine_settings(s, out);
  return out.take();
}

state::EngineSettings everything_changed() {
  state::EngineSettings s = state::default_engine_settings();
  s.dns_provider = "doh";
  s.dns_doh_servers = {"https://dns.example/dns-query"};
  s.log_level = "trace";
  s.bypass_prevention_enabled = false;
  s.bypass_allowlist = {"a.exe"};
  s.persistent_blocks_enabled = false;
  s.deep_inspection_enabled = true;
  s.terminate_on_block_enabled = true;
  s.capture_all_ip_enabled = true;
  s.capture_loopback_enabled = true;
  return s;
}

TEST(EngineSettingCommands, GetAnswersTheWholeRecord) {
  FakeHost host;
  host.shell.settings = everything_changed();
  EXPECT_EQ(host.call("get_engine_settings"), CommandAnswer(settings_json(everything_changed())));
}

TEST(EngineSettingCommands, ResetRestoresTheDefaultsTheSwitchesAndTheMarkersAndClearsTheProfile) {
  FakeHost host;
  host.shell.settings = everything_changed();
  host.shell.active_profile_id = "work";
  const auto answer = host.call("reset_engine_settings");
  EXPECT_EQ(answer, CommandAnswer(settings_json(state::default_engine_settings())));
  EXPECT_NE(answer->find(R"("bypass_prevention_enabled":true)"), std::string::npos);
  EXPECT_NE(answer->find(R"("persistent_blocks_enabled":true)"), std::string::npos);
  EXPECT_EQ(host.shell.settings, state::default_engine_settings());
  EXPECT_FALSE(host.shell.active_profile_id.has_value());
  ASSERT_EQ(host.settings_commits.size(), 1u);
  EXPECT_EQ(host.settings_commits[0].first, state::default_engine_settings());
  EXPECT_FALSE(host.settings_commits[0].second.has_value());
  EXPECT_EQ(host.marker_writes,
            (std::vector<MarkerWrite>{{"capture", {false, false, false}}, {"deep-inspection", {false}}}));
}

TEST(EngineSettingCommands, SwitchesChangeTheirFieldsWriteTheirMarkersAndCommit) {
  struct Case {
    std::string command;
    std::string args;
    std::function<void(state::EngineSettings&)> expect;
    std::vector<MarkerWrite> markers;
  };
  const std::vector<Case> cases = {
      {"set_persistent_blocks", R"({"enabled":false})",
       [](state::EngineSettings& s) { s.persistent_blocks_enabled = false; }, {}},
      {"set_capture_handling", R"({"terminate_on_block":false,"capture_all_ip":false,"capture_loopback":true})",
       [](state::EngineSettings& s) { s.capture_loopback_enabled = true; }, {{"capture", {false, false, true}}}},
      {"set_capture_handling", R"({"terminate_on_block":true,"capture_all_ip":true,"capture_loopback":false})",
       [](state::EngineSettings& s) {
         s.terminate_on_block_enabled = true;
         s.capture_all_ip_enabled = true;
       },
       {{"capture", {true, true, false}}}},
      {"set_deep_inspection", R"({"enabled":true})", [](state::EngineSettings& s) { s.deep_inspection_enabled = true; },
       {{"deep-inspection", {true}}}},
      {"set_deep_inspection", R"({"enabled":false})", [](state::EngineSettings&) {}, {{"deep-inspection", {false}}}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.shell.active_profile_id = "kept";
    state::EngineSettings expected = state::default_engine_settings();
    c.expect(expected);
    EXPECT_EQ(host.call(c.command, R"({"args":)" + c.args + "}"), CommandAnswer(settings_json(expected))) << c.args;
    EXPECT_EQ(host.shell.settings, expected);
    EXPECT_EQ(host.marker_writes, c.markers) << c.args;
    ASSERT_EQ(host.settings_commits.size(), 1u);
    EXPECT_EQ(host.settings_commits[0].first, expected);
    EXPECT_EQ(host.settings_commits[0].second, "kept");
  }
}

// A marker the engine service reads, or settings.json, that could not be
// written: the switches are live, so the answer says so, with every reason
// in the order the writes were made, never success. The markers follow
// settings.json to the disk only once it took the change: when it did not,
// they are left as they are (the switches change all the same).
TEST(EngineSettingCommands, AMarkerOrSettingsSaveThatFailedIsAnsweredAsLiveButUnsaved) {
  struct Case {
    std::string command;
    std::string args;
    bool marker_fails;
    bool settings_fail;
    std::string reasons;
  };
  const std::vector<Case> cases = {
      {"set_capture_handling", R"({"terminate_on_block":true,"capture_all_ip":false,"capture_loopback":false})", true,
       false, "marker"},
      {"set_capture_handling", R"({"terminate_on_block":true,"capture_all_ip":false,"capture_loopback":false})", true,
       true, "settings"},
      {"set_deep_inspection", R"({"enabled":false})", true, false, "marker"},
      {"set_deep_inspection", R"({"enabled":false})", false, true, "settings"},
      {"reset_engine_settings", "{}", true, true, "settings"},
      {"reset_engine_settings", "{}", true, false, "marker; marker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.reasons);
    FakeHost host;
    host.shell.settings = everything_changed();
    if (c.marker_fails) host.marker_save_failure = "marker";
    if (c.settings_fail) host.settings_save_failure = "settings";
    const auto before = host.shell.settings;
    const auto answer = host.call(c.command, R"({"args":)" + c.args + "}");
    ASSERT_FALSE(answer.has_value()) << *answer;
    EXPECT_EQ(answer.error(), std::string(kUnsavedLivePrefix) + c.reasons);
    EXPECT_NE(host.shell.settings, before) << "the change is live";
    EXPECT_EQ(host.settings_commits.size(), 1u);
    for (const auto& write : host.marker_writes) EXPECT_EQ(write.files, !c.settings_fail) << write.marker;
  }
}

TEST(EngineSettingCommands, ARefusedRecordChangesNothing) {
  struct Case {
    std::string command;
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"set_persistent_blocks", R"({"args":{}})",
       "invalid args `args` for command `set_persistent_blocks`: missing field `enabled`"},
      {"set_capture_handling", R"({"args":{"terminate_on_block":true,"capture_all_ip":true}})",
       "invalid args `args` for command `set_capture_handling`: missing field `capture_loopback`"},
      {"set_deep_inspection", R"({"args":{"enabled":1}})", ""},
  };
  for (const auto& c : cases) {
    FakeHost host;
    const auto answer = host.call(c.command, c.payload);
    ASSERT_FALSE(answer.has_value()) << c.command;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_EQ(host.shell.settings, state::default_engine_settings());
    EXPECT_TRUE(host.settings_commits.empty());
    EXPECT_TRUE(host.marker_writes.empty());
  }
}

}  // namespace
}  // namespace quarnel::commands
