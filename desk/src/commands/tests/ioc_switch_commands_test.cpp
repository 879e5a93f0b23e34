#include "commands/ioc_switch_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "fake_host.h"
#include "state/data_dir.h"

namespace quarnel::commands::ioc_switch_commands_test {
namespace {

using testing::FakeHost;
using testing::RecordedEvent;

TEST(IocAutoBlock, StatusAndSwitch) {
  FakeHost host;
  EXPECT_EQ(*host.call("get_ioc_auto_block"),
            R"({"enabled":false,"blocked_count":0,"cap":256,"enforcement_active":true})");
  host.auto_blocked = 17;
  for (bool on : {true, true, false}) {  // the same value again still commits and emits
    const std::string value = on ? "true" : "false";
    EXPECT_EQ(host.call("set_ioc_auto_block", R"({"args":{"enabled":)" + value + "}}"),
              CommandAnswer(R"({"enabled":)" + value + R"(,"blocked_count":17,"cap":256,"enforcement_active":true})"));
    EXPECT_EQ(host.shell.settings.ioc_auto_block_enabled, on);
    ASSERT_FALSE(host.settings_commits.empty());
    EXPECT_EQ(host.settings_commits.back().first.ioc_auto_block_enabled, on);
    EXPECT_EQ(host.sink.events().back(), (RecordedEvent{"ioc-auto-block-changed", value}));
  }
  EXPECT_EQ(host.settings_commits.size(), 3u);
  EXPECT_EQ(host.sink.events().size(), 3u);
  EXPECT_FALSE(host.call("set_ioc_auto_block", R"({"args":{}})").has_value());
  EXPECT_EQ(host.settings_commits.size(), 3u);
}

class ThreatIntelSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(scratch_ / "pd");
    env_.set("ProgramData", (scratch_ / "pd").string());
    marker_ = *state::ensure_data_dir() / "threat-intel-disabled";
  }
  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
  std::filesystem::path marker_;
  FakeHost host_;
};

TEST_F(ThreatIntelSwitch, MarkerWrittenAndRemoved) {
  common::testing::LogCapture logs;
  EXPECT_EQ(*host_.call("get_threat_intel_enabled"), "true");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(host_.call("set_threat_intel_enabled", R"({"args":{"enabled":false}})"), CommandAnswer("false"));
    EXPECT_EQ(common::testing::read_text_file(marker_), "threat-intel feeds disabled by the user (Settings)\n");
    EXPECT_EQ(std::filesystem::file_size(marker_), 51u);
  }
  EXPECT_EQ(*host_.call("get_threat_intel_enabled"), "false");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(host_.call("set_threat_intel_enabled", R"({"args":{"enabled":true}})"), CommandAnswer("true"));
  EXPECT_FALSE(std::filesystem::exists(marker_));
  EXPECT_EQ(logs.count("[intel] info: threat-intel feeds disabled by the user (applies at the next engine start)"), 2u);
  EXPECT_EQ(logs.count("[intel] info: threat-intel feeds enabled by the user (applies at the next engine start)"), 2u);
}

TEST_F(ThreatIntelSwitch, FailuresLeaveTheMarkerAsItWas) {
  // A folder in the marker's place can be neither written over nor removed.
  std::filesystem::create_directory(marker_);
  std::ofstream(marker_ / "x") << "x";
  auto refused = host_.call("set_threat_intel_enabled", R"({"args":{"enabled":true}})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("could not re-enable feeds (removing the marker needs administrator rights): "))
      << refused.error();
  refused = host_.call("set_threat_intel_enabled", R"({"args":{"enabled":false}})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("could not disable feeds (writing the marker needs administrator rights): "))
      << refused.error();
  EXPECT_TRUE(std::filesystem::is_directory(marker_));
  std::filesystem::remove_all(marker_);

  // No data directory: reading says on, changing says why not.
  std::ofstream(scratch_ / "file") << "x";
  env_.set("ProgramData", (scratch_ / "file").string());
  EXPECT_EQ(*host_.call("get_threat_intel_enabled"), "true");
  EXPECT_EQ(host_.call("set_threat_intel_enabled", R"({"args":{"enabled":false}})"),
            CommandAnswer(std::unexpected("data dir unavailable")));
}

}  // namespace
}  // namespace quarnel::commands::ioc_switch_commands_test
