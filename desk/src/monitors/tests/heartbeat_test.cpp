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
    HeartbeatWatch watch;
    EXPECT_EQ(heartbeat_watchdog_tick(shell, armed, watch, kNow),
              c.times_out ? HeartbeatVerdict::timed_out : HeartbeatVerdict::quiet);
    EXPECT_EQ(armed.load(), c.armed && !c.times_out);
    EXPECT_EQ(shell.lock()->status.pipe_connected, !c.times_out);
    // A second look stays quiet while no heartbeat comes.
    if (c.times_out) {
      EXPECT_EQ(heartbeat_watchdog_tick(shell, armed, watch, kNow + 10'000), HeartbeatVerdict::quiet);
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
  HeartbeatWatch watch;
  EXPECT_EQ(heartbeat_watchdog_tick(shell, armed, watch, kNow + 6'000), HeartbeatVerdict::timed_out);
  armed = true;
  EXPECT_EQ(heartbeat_watchdog_tick(shell, armed, watch, kNow + 7'000), HeartbeatVerdict::timed_out);
  EXPECT_EQ(log.count(kTimeoutLine), 2u);

  armed = true;
  shell.poison();
  EXPECT_EQ(heartbeat_watchdog_tick(shell, armed, watch, kNow + 60'000), HeartbeatVerdict::quiet);
  EXPECT_TRUE(armed.load());
}

// One connection, two stalls: heartbeats that resume after the first re-arm
// the watchdog (and give the connected mark back), so the second stall is
// reported as well.
TEST(HeartbeatWatchdog, ResumedHeartbeatsRearmSoALaterStallIsReported) {
  const std::string kResumedLine = "[pipe-client] info: heartbeats resumed; watchdog re-armed";
  LogCapture log;
  state::SharedShellState shell;
  {
    auto s = shell.lock();
    s->status.pipe_connected = true;
    s->status.last_heartbeat_ms = kNow;
  }
  std::atomic<bool> armed{true};
  HeartbeatWatch watch;
  std::uint64_t now = kNow;
  const auto heartbeat = [&] { shell.lock()->status.last_heartbeat_ms = now; };
  const auto tick = [&] { return heartbeat_watchdog_tick(shell, armed, watch, now); };
  // First stall.
  now += 6'000;
  EXPECT_EQ(tick(), HeartbeatVerdict::timed_out);
  EXPECT_FALSE(shell.lock()->status.pipe_connected);
  now += 1'000;
  EXPECT_EQ(tick(), HeartbeatVerdict::quiet);
  // Heartbeats come back on the same connection.
  heartbeat();
  now += 1'000;
  EXPECT_EQ(tick(), HeartbeatVerdict::resumed);
  EXPECT_TRUE(armed.load());
  EXPECT_TRUE(shell.lock()->status.pipe_connected);
  for (int i = 0; i < 5; ++i) {
    now += 1'000;
    heartbeat();
    EXPECT_EQ(tick(), HeartbeatVerdict::quiet);
  }
  // Second stall: reported, not missed.
  now += 5'001;
  EXPECT_EQ(tick(), HeartbeatVerdict::timed_out);
  EXPECT_FALSE(shell.lock()->status.pipe_connected);
  EXPECT_EQ(log.count(kTimeoutLine), 2u);
  EXPECT_EQ(log.count(kResumedLine), 1u);

  // A source that lost its connection (the mark cleared by it, the flag
  // armed again by its next start) is its own business: a stall seen by the
  // watchdog is forgotten once a source arms the flag.
  armed = true;
  shell.lock()->status.pipe_connected = false;
  now += 1'000;
  heartbeat();
  EXPECT_EQ(tick(), HeartbeatVerdict::quiet);
  armed = false;
  now += 1'000;
  heartbeat();
  EXPECT_EQ(tick(), HeartbeatVerdict::quiet) << "no stall of the watchdog's own to end";
  EXPECT_FALSE(armed.load());
  EXPECT_FALSE(shell.lock()->status.pipe_connected);
}

// In engine mode the pipe was never marked connected: resuming re-arms
// without marking it.
TEST(HeartbeatWatchdog, ResumingLeavesAnUnconnectedPipeMarkAlone) {
  state::SharedShellState shell;
  shell.lock()->status.last_heartbeat_ms = kNow;
  std::atomic<bool> armed{true};
  HeartbeatWatch watch;
  EXPECT_EQ(heartbeat_watchdog_tick(shell, armed, watch, kNow + 6'000), HeartbeatVerdict::timed_out);
  shell.lock()->status.last_heartbeat_ms = kNow + 7'000;
  EXPECT_EQ(heartbeat_watchdog_tick(shell, armed, watch, kNow + 7'500), HeartbeatVerdict::resumed);
  EXPECT_TRUE(armed.load());
  EXPECT_FALSE(shell.lock()->status.pipe_connected);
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

// The watchdog's own thread through two stalls of one connection.
TEST(HeartbeatWatchdog, TheThreadReportsEachStallOfOneConnection) {
  LogCapture log;
  auto shell = std::make_shared<state::SharedShellState>();
  shell->lock()->status.last_heartbeat_ms = kNow;
  shell->lock()->status.pipe_connected = true;
  std::atomic<bool> armed{true};
  auto clock = std::make_shared<common::ManualClock>(static_cast<std::int64_t>(kNow) * 1'000'000);
  common::CancellationToken stop;
  std::thread watchdog([&] { run_heartbeat_watchdog(shell, armed, clock, stop, std::chrono::milliseconds(1)); });
  clock->advance(std::chrono::seconds(6));
  EXPECT_TRUE(eventually([&] { return !armed.load(); }));
  shell->lock()->status.last_heartbeat_ms = kNow + 6'500;  // the source speaks again
  EXPECT_TRUE(eventually([&] { return armed.load() && shell->lock()->status.pipe_connected; }));
  clock->advance(std::chrono::seconds(6));
  EXPECT_TRUE(eventually([&] { return !armed.load(); }));
  stop.cancel();
  watchdog.join();
  EXPECT_FALSE(shell->lock()->status.pipe_connected);
  EXPECT_EQ(log.count(kTimeoutLine), 2u);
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
