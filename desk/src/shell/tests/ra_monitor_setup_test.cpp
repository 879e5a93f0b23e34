// The set-up's router-advertisement monitor hook and the exit path's stop.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "common/testing/thread_census.h"
#include "monitors/ra_monitor.h"
#include "shell/engine_state.h"
#include "shell/initial_state.h"
#include "shell/setup.h"

namespace quarnel::shell {
namespace {

using namespace std::chrono_literals;
using common::testing::threads_named;

bool wait_until(const std::function<bool()>& done) { return common::testing::eventually(done); }

TEST(RaMonitorSetup, HookStartsTheThreadAndTheExitStopsIt) {
  common::testing::ScratchDir dir;
  common::testing::ScopedEnv env;
  env.set("ProgramData", (dir / "programdata").string());
  auto state = std::make_shared<EngineState>(initial_shell_state());
  ShellRun run;
  run.runtime = std::make_shared<SharedRuntime>();
  run.monitors = std::make_shared<monitors::MonitorThreads>();
  const std::size_t before = threads_named("ra-monitor");

  start_ra_monitor(*state, run);
  ASSERT_TRUE(wait_until([&] { return threads_named("ra-monitor") == before + 1; }));
  const auto monitor = state->ra_monitor();
  ASSERT_NE(monitor, nullptr) << "the commands reach the running monitor";
  EXPECT_TRUE(wait_until([&] { return monitor->status().available; })) << "the first pass reads the system";

  shell_shutdown(state, run);
  EXPECT_TRUE(wait_until([&] { return threads_named("ra-monitor") == before; }));
}

}  // namespace
}  // namespace quarnel::shell
