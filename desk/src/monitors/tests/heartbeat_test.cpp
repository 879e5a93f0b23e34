#include "monitors/heartbeat.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/testing/log_capture.h"
#include "common/testing/thread_census.h"
#include "monitors/monitor_threads.h"
#include "monitors/tests/monitor_test_support.h"
#include "state/status_records.h"

namespace quarnel::monitors {
namespace {

using common::testing::LogCapture;
using common::testing::threads_named;
using testing::eventually;
using testing::RecordingSink;

constexpr std::uint64_t kNow = 1'700'000'000'000;
const std::string kTimeoutLine =
    "[pipe-client] warn: heartbeat timed out; source marked disconnected (no synthetic fallback)";

TEST(HeartbeatWatchdog, TimesOutOncePerArmingAfterFiveSeconds) {
  struct Case {
    const char* name;
    bool armed;
    std::uint64_t last_heartbeat;
    bool times_out;
  };
  const std::vector<Case> cases = {
      {"fresh", true, kNow - 4'999, false},
      {"exactly five seconds", true, kNow - 5'000, false},
      {"stale", true, kNow - 5'001, true},
      {"never a heartbeat", true, 0, false},
      {"stamped in the future", true, kNow + 60'000, false},
      {"not armed", false, kNow - 60'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    state::SharedShellState shell;
    {
      auto s = shell.lock();
      s->status.pipe_connected = true;
      s->status.last_heartbeat_ms = c.last_heartbeat;
      s->status.data_source = "pipe";
    }
    std::atomic<bool> armed{c.armed};
    EXPECT_EQ(heartbeat_watchdog_tick(shell, armed, kNow), c.times_out);
    EXPECT_EQ(armed.load(), c.armed && !c.times_out);
    EXPECT_EQ(shell.lock()->status.pipe_connected, !c.times_out);
    // A second look stays quiet: the flag waits for a source to arm it again.
    if (c.times_out) {
      EXPECT_FALSE(heartbeat_watchdog_tick(shell, armed, kNow + 10'000));
    }
    EXPECT_EQ(log.count(kTimeoutLine), c.times_out ? 1u : 0u);
    EXPECT_EQ(shell.lock()->status.data_source, "pipe") << "nothing else changes";
  }
}

TEST(HeartbeatWatchdog, RearmedSourceCanTimeOutAgainAndAPoisonedLockSkips) {
  LogCapture log;
  state::SharedShellState shell;
  shell.lock()->status.last_heartbeat_ms = kNow;
  std::atomic<bool> armed{true};
  EXPECT_TRUE(heartbeat_watchdog_tick(shell, armed, kNow + 6'000));
  armed = true;
  EXPECT_TRUE(heartbeat_watchdog_tick(shell, armed, kNow + 7'000));
  EXPECT_EQ(log.count(kTimeoutLine), 2u);

  armed = true;
  shell.poison();
  EXPECT_FALSE(heartbeat_watchdog_tick(shell, armed, kNow + 60'000));
  EXPECT_TRUE(armed.load());
}

TEST(HeartbeatWatchdog, TheThreadWatchesOnTheClockItIsGiven) {
  LogCapture log;
  auto shell = std::make_shared<state::SharedShellState>();
  shell->lock()->status.last_heartbeat_ms = kNow - 10'000;
  shell->lock()->status.pipe_connected = true;
  std::atomic<bool> armed{true};
  auto clock = std::make_shared<common::ManualClock>(static_cast<std::int64_t>(kNow) * 1'000'000);
  common::CancellationToken stop;
  std::thread watchdog([&] { run_heartbeat_watchdog(shell, armed, clock, stop, std::chrono::milliseconds(1)); });
  EXPECT_TRUE(eventually([&] { return !armed.load(); }));
  stop.cancel();
  watchdog.join();
  EXPECT_FALSE(shell->lock()->status.pipe_connected);
  EXPECT_EQ(log.count(kTimeoutLine), 1u);
}

TEST(EngineStats, ThePumpsCaptureModeOverlaysTheRecord) {
  state::SharedShellState shell;
  {
    auto s = shell.lock();
    s->stats.packets_total = 7;
    s->stats.capture_mode = "bypassed";
    s->stats.deep_inspection_degraded = true;
  }
  struct Case {
    std::uint8_t capture;
    bool deep;
    std::optional<std::string> mode;
    std::optional<bool> degraded;
  };
  for (const auto& c : std::vector<Case>{{1, true, "windivert-enforce", false},
                                         {2, true, "windivert-sniff", false},
                                         {3, true, "monitor-only", true},
                                         {3, false, "monitor-only", false},
                                         {4, true, "bypassed", true},
                                         {0, false, "bypassed", true}}) {
    SCOPED_TRACE(static_cast<int>(c.capture));
    const EngineStatsInputs in{[&] { return c.capture; }, [&] { return c.deep; }};
    const auto stats = engine_stats_snapshot(shell, in);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->packets_total, 7u);
    EXPECT_EQ(stats->capture_mode, c.mode);
    EXPECT_EQ(stats->deep_inspection_degraded, c.degraded);
  }
  shell.poison();
  EXPECT_FALSE(engine_stats_snapshot(shell, {}).has_value());
}

TEST(EngineStats, OneEventEverySecondWithTheOptionalKeysLeftOut) {
  auto shell = std::make_shared<state::SharedShellState>();
  {
    auto s = shell->lock();
    s->stats.log_buffer_len.reset();
    s->stats.log_buffer_cap.reset();
    s->stats.blocked_total = 3;
  }
  RecordingSink ui;
  common::CancellationToken stop;
  const EngineStatsInputs in{[] { return std::uint8_t{0}; }, [] { return true; }};
  std::thread emitter([&] { run_engine_stats_emitter(ui, shell, in, stop, std::chrono::milliseconds(1)); });
  ASSERT_TRUE(eventually([&] { return ui.events().size() >= 3; }));
  stop.cancel();
  emitter.join();
  for (const auto& [name, payload] : ui.events()) {
    EXPECT_EQ(name, "engine-stats");
    EXPECT_EQ(payload, R"({"packets_total":0,"flows_active":0,"blocklist_entries":0,"blocked_total":3,)"
                       R"("allowed_total":0,"dns_proxy_ok":false})");
  }
}

TEST(MonitorThreads, StopEndsEveryThreadAndLaterSpawnsAreRefused) {
  auto shell = std::make_shared<state::SharedShellState>();
  RecordingSink ui;
  std::atomic<bool> armed{false};
  {
    MonitorThreads threads;
    ASSERT_TRUE(threads.spawn("engine-stats-push", [&](const common::CancellationToken& stop) {
      run_engine_stats_emitter(ui, shell, {}, stop, kEngineStatsPeriod);
    }));
    ASSERT_TRUE(threads.spawn("heartbeat-watchdog", [&](const common::CancellationToken& stop) {
      run_heartbeat_watchdog(shell, armed, common::system_clock(), stop, kHeartbeatPeriod);
    }));
    EXPECT_EQ(threads.running(), 2u);
    EXPECT_TRUE(eventually([] { return threads_named("engine-stats-pu") == 1 && threads_named("heartbeat-watch") == 1; }));
    threads.stop();
    EXPECT_EQ(threads_named("engine-stats-pu"), 0u);
    EXPECT_EQ(threads_named("heartbeat-watch"), 0u);
    EXPECT_FALSE(threads.spawn("late", [](const common::CancellationToken&) {}));
    EXPECT_EQ(threads.running(), 0u);
  }
}

}  // namespace
}  // namespace quarnel::monitors
