#include "shell/log_tail.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "shell/initial_state.h"
#include "shell/restore.h"
#include "state/settings_store.h"

namespace quarnel::shell {
namespace {

TEST(LogTail, LevelNamesParseWithoutRegardToCase) {
  const std::pair<std::string_view, std::uint8_t> cases[] = {
      {"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"WARN", 3}, {"Error", 4},
      {"fatal", 0}, {"verbose", 0}, {"", 0}, {"warning", 0}, {" info", 0},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(state::parse_log_level(name), level) << name;
}

TEST(LogTail, KeepsTheNewestFiveHundredOldestFirst) {
  LogTail tail;
  for (int i = 0; i < 501; ++i) tail.push("info", "setup", "line " + std::to_string(i));
  const auto snap = tail.snapshot();
  ASSERT_EQ(snap.entries.size(), kLogTailCapacity);
  EXPECT_EQ(snap.entries.front().message, "line 1");
  EXPECT_EQ(snap.entries.back().message, "line 500");
  EXPECT_EQ(snap.entries.back().level, "info");
  EXPECT_EQ(snap.entries.back().target, "setup");
  EXPECT_GT(snap.entries.back().ts_ms, 1'600'000'000'000u);
  EXPECT_FALSE(snap.poisoned);
  // A long message after short ones is kept whole.
  const std::string long_text(5000, 'z');
  tail.push("error", "shell", long_text);
  EXPECT_EQ(tail.snapshot().entries.back().message, long_text);
  EXPECT_EQ(tail.size(), kLogTailCapacity);
}

TEST(LogTail, TheMinimumLevelDropsLowerEntriesOnly) {
  LogTail tail;
  tail.set_min_level(state::parse_log_level("warn"));
  const std::pair<std::string_view, bool> cases[] = {
      {"trace", false}, {"debug", false}, {"info", false}, {"warn", true}, {"WARN", true}, {"error", true},
      {"fatal", false},  // an unknown name counts as trace
  };
  for (const auto& [level, kept] : cases) {
    const auto before = tail.size();
    tail.push(level, "t", "m");
    EXPECT_EQ(tail.size() - before, kept ? 1u : 0u) << level;
  }
  tail.set_min_level(0);
  tail.push("fatal", "t", "kept at minimum 0");
  EXPECT_EQ(tail.snapshot().entries.back().message, "kept at minimum 0");
}

TEST(LogTail, APoisonedRingDropsPushesAndSaysSo) {
  LogTail tail;
  tail.push("info", "t", "before");
  tail.poison_for_testing();
  tail.push("info", "t", "after");
  const auto snap = tail.snapshot();
  EXPECT_TRUE(snap.poisoned);
  ASSERT_EQ(snap.entries.size(), 1u);
  EXPECT_EQ(snap.entries[0].message, "before");
}

TEST(LogTail, TheSinkFeedsLoggedLinesAndStandardErrorStillGetsLowerOnes) {
  install_log_tail_sink();
  install_log_tail_sink();  // once per process
  common::testing::LogCapture lines;
  auto& tail = log_tail();
  const auto saved = tail.min_level();
  tail.set_min_level(state::parse_log_level("warn"));
  LOG_INFO("setup", "an info line for the tail test");
  LOG_WARN("setup", "a warn line for the tail test");
  tail.set_min_level(saved);
  EXPECT_EQ(lines.matching("[setup] "), (std::vector<std::string>{"[setup] info: an info line for the tail test",
                                                                  "[setup] warn: a warn line for the tail test"}));
  const auto entries = tail.snapshot().entries;
  int info = 0, warn = 0;
  for (const auto& e : entries) {
    info += e.message == "an info line for the tail test";
    warn += e.message == "a warn line for the tail test" && e.level == "warn" && e.target == "setup";
  }
  EXPECT_EQ(info, 0);
  EXPECT_EQ(warn, 1);
}

// The set-up's step: the settings' level becomes the tail's minimum unless
// the log-filter variable is set.
TEST(LogTail, SettingsLevelAppliesOnlyWithoutTheEnvironmentVariable) {
  struct Case {
    std::string setting;
    bool env_set;
    std::uint8_t expected;
  };
  for (const Case& c : {Case{"error", false, 4}, Case{"error", true, 0}, Case{"verbose", false, 0},
                        Case{"", false, 0}, Case{"Debug", false, 1}}) {
    SCOPED_TRACE(c.setting + (c.env_set ? " with QUARNEL_LOG" : ""));
    log_tail().set_min_level(0);
    state::SharedShellState shell(initial_shell_state());
    shell.lock()->settings.log_level = c.setting;
    apply_settings_log_level(shell, c.env_set);
    EXPECT_EQ(log_tail().min_level(), c.expected);
  }
  log_tail().set_min_level(0);
  common::testing::ScopedEnv env;
  env.set("QUARNEL_LOG", "warn");
  EXPECT_TRUE(log_filter_env_set());
  env.set("QUARNEL_LOG", std::nullopt);
  EXPECT_FALSE(log_filter_env_set());
}

}  // namespace
}  // namespace quarnel::shell
