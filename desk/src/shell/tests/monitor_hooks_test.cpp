// The set-up's monitor hooks: each starts its named thread, the first events
// reach the application's event hub, and the exit path leaves no monitor or
// canary thread behind.
#include "shell/monitor_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "common/testing/thread_census.h"
#include "monitors/canary_ports.h"
#include "shell/app_host.h"
#include "shell/initial_state.h"

namespace quarnel::shell {
namespace {

using common::testing::threads_named;
using namespace std::chrono_literals;

TEST(MonitorHooks, EachHookStartsItsThreadAndShutdownEndsThemAll) {
  common::testing::LogCapture log;  // the pollers' lines stay out of the test's output
  auto state = std::make_shared<EngineState>(initial_shell_state());
  AppHandle app;
  ShellRun run;
  run.monitors = std::make_shared<monitors::MonitorThreads>();
  SetupHooks hooks;
  install_monitor_hooks(hooks, run.monitors);
  ASSERT_TRUE(hooks.engine_stats_push && hooks.heartbeat_watchdog && hooks.coexistence_poller && hooks.zephran_bridge);
  EXPECT_FALSE(hooks.ra_monitor) << "only the four hooks of the host monitors are filled";
  hooks.engine_stats_push(app, *state);
  hooks.heartbeat_watchdog(app, *state);
  hooks.coexistence_poller(app);
  hooks.zephran_bridge(app);
  const std::vector<std::string> names = {"engine-stats-pu", "heartbeat-watch", "coexistence-pol", "zephran-bridge"};
  for (const auto& name : names) {
    const auto until = std::chrono::steady_clock::now() + common::testing::kHangGuard;
    while (threads_named(name) != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(threads_named(name), 1u) << name;
  }

  // The first announcements reach the window's event hub.
  std::set<std::string> seen;
  const auto until = std::chrono::steady_clock::now() + common::testing::kHangGuard;
  while (seen.size() < 2 && std::chrono::steady_clock::now() < until)
    if (auto e = app.events().pop(100ms)) seen.insert(e->name);
  EXPECT_EQ(seen, (std::set<std::string>{"coexistence-changed", "engine-stats"}));

  create_canary_registry(*state);
  const auto canaries = state->canary_registry();
  ASSERT_TRUE(canaries);
  const auto armed = canaries->arm(std::vector<std::uint16_t>{0});
  ASSERT_TRUE(armed.has_value());
  const std::string canary_thread = ("canary:" + std::to_string(armed->rows.at(0).port)).substr(0, 15);
  EXPECT_EQ(threads_named(canary_thread), 1u);

  shell_shutdown(state, run);
  for (const auto& name : names) EXPECT_EQ(threads_named(name), 0u) << name;
  EXPECT_EQ(threads_named(canary_thread), 0u);
  EXPECT_TRUE(canaries->status().rows.empty());
}

// A forwarder's body holds the only receiving end: at a stop, what is still
// queued comes back from its close() to be counted as dropped, and the
// senders are refused from then on.
TEST(MonitorHooks, AForwarderOwnsTheOnlyReceiverOfItsChannel) {
  monitors::MonitorThreads threads;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> handed_back{0};
  auto tx = start_forwarder(threads, "test-forwarder", "test", 16,
                            [&](FlowReceiver rx, const common::CancellationToken& stop) {
                              // Takes nothing until the stop, as a forwarder stuck on a silent peer.
                              common::testing::eventually([&] { return stop.is_cancelled(); });
                              stopping = true;
                              handed_back = rx.close().size();
                            });
  ASSERT_TRUE(tx.has_value());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx->try_send(wire::SharedPacketEvent{}).has_value()) << i;
  threads.stop();
  EXPECT_TRUE(stopping);
  EXPECT_EQ(handed_back.load(), 5u) << "every queued event comes back to be counted";
  EXPECT_FALSE(tx->try_send(wire::SharedPacketEvent{}).has_value()) << "a stopped forwarder takes nothing more";
}

}  // namespace
}  // namespace quarnel::shell
