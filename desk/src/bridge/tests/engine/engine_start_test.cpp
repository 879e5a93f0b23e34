#include "bridge/engine/engine_start.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/engine/engine_bridge.h"
#include "bridge/engine/engine_trace.h"
#include "bridge/engine/settings_bridge.h"
#include "bridge/tests/source_fakes.h"
#include "common/testing/forked_child.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "os/enforcer_lock.h"
#include "os/paths.h"
#include "os/wfp.h"
#include "os/wfp_sim.h"

namespace quarnel::bridge {
namespace {

using common::testing::ForkedChild;
using common::testing::LogCapture;
using common::testing::ScopedEnv;
using common::testing::ScratchDir;
using testing::ComponentLog;
using testing::FakeShellState;
using testing::RecordingSink;

const std::string kHeld =
    "ERROR another Quarnel enforcer already owns WFP — NOT binding in-process; attaching over the telemetry pipe "
    "instead";
const std::string kAbandoned =
    "WARN recovered an abandoned enforcer lock (a previous enforcer died) — sweeping stale WFP filters before binding";
const std::string kUnavailable = "WARN enforcer lock unavailable — binding in-process without mutex race-protection";

class EngineStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("QUARNEL_PIPE_DIR", (dir / "pipes").string());
    env.set("QUARNEL_LOG", std::nullopt);
    reset_engine_trace_for_testing();
    set_engine_trace_sink_for_testing([this](const std::string& line) {
      std::lock_guard lock(mu);
      trace.push_back(line);
    });
    parts->start_etw_host = [this](const SourceContext&) { ran.ran("etw host"); };
    parts->install_process_name_hook = [this] { ran.ran("process-name hook"); };
    parts->telemetry_pipe_client = [this](const SourceContext&, const std::shared_ptr<SourceShellState>&) {
      ran.ran("pipe client");
    };
    parts->spawn_engine_bridge = [this](EngineBridgeHandOver h) {
      ran.ran("bridge");
      hand_over.emplace(std::move(h));
    };
    state->settings.dns_profile_id = "quad9";
    state->settings.log_level = "info";
  }
  void TearDown() override {
    set_engine_trace_sink_for_testing(nullptr);
    reset_engine_trace_for_testing();
    push_settings_to_engine(state::default_engine_settings(), *engine->enforcer, *engine->rules);
  }

  void start(std::size_t rules = 1) {
    std::vector<state::AppUserRule> list(rules);
    if (rules > 0) list[0].id = "r1";
    start_inprocess_engine(SourceContext{ui, std::nullopt, parts, engine}, state, std::move(list));
  }
  std::vector<std::string> trace_lines() {
    std::lock_guard lock(mu);
    return trace;
  }

  ScratchDir dir;
  ScopedEnv env;
  std::mutex mu;
  std::vector<std::string> trace;
  ComponentLog ran;
  std::optional<EngineBridgeHandOver> hand_over;
  std::shared_ptr<SourceComponents> parts = std::make_shared<SourceComponents>();
  // The engine parts of the desktop state that starts the engine.
  std::shared_ptr<EngineParts> engine = make_engine_parts();
  std::shared_ptr<RecordingSink> ui = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeShellState> state = std::make_shared<FakeShellState>();
};

// A second enforcer in another process, holding the singleton until killed.
ForkedChild other_enforcer() {
  return ForkedChild([] {
    auto* attempt = new os::EnforcerLockAttempt(os::try_enforcer_lock());
    return static_cast<int>(attempt->outcome);
  });
}

TEST_F(EngineStartTest, AFreeSingletonBindsInOrderAndHandsTheLockToTheBridge) {
  start(1);
  const std::string here = common::current_thread_name();
  EXPECT_EQ(ran.wait_for(3),
            (std::vector<std::string>{"etw host@" + here, "process-name hook@" + here, "bridge@" + here}));
  EXPECT_TRUE(trace_lines().empty());
  // Connected, "engine" and the mode wait for the bridge to see the engine run.
  EXPECT_FALSE(engine->source_connected->load());
  EXPECT_FALSE(engine->daemon_attached->load());
  EXPECT_EQ(state->source(), "pipe");
  EXPECT_EQ(*current_settings(*engine->rules), state->settings);
  EXPECT_TRUE(ui->events().empty());
  ASSERT_TRUE(hand_over.has_value());
  ASSERT_TRUE(hand_over->enforcer_lock.has_value());
  EXPECT_TRUE(hand_over->enforcer_lock->held());
  ASSERT_EQ(hand_over->user_rules.size(), 1u);
  EXPECT_EQ(hand_over->user_rules[0].id, "r1");
  EXPECT_EQ(hand_over->state, state);
  // While the bridge holds it, nobody else gets the singleton.
  EXPECT_EQ(os::try_enforcer_lock().outcome, os::EnforcerLockOutcome::held);
}

TEST_F(EngineStartTest, ASingletonHeldElsewhereAttachesToThePipeAndBindsNothing) {
  ForkedChild other = other_enforcer();
  ASSERT_EQ(other.reported(), static_cast<int>(os::EnforcerLockOutcome::acquired));
  start(2);
  EXPECT_EQ(ran.wait_for(1), std::vector<std::string>{"pipe client@pipe-client"});
  EXPECT_EQ(trace_lines(), std::vector<std::string>{kHeld});
  EXPECT_TRUE(engine->daemon_attached->load());
  EXPECT_FALSE(engine->source_connected->load());
  EXPECT_EQ(state->source(), "pipe");
  EXPECT_TRUE(ui->events().empty());
  EXPECT_FALSE(hand_over.has_value());
  EXPECT_EQ(*current_settings(*engine->rules), state::default_engine_settings()) << "no settings pushed";
}

TEST_F(EngineStartTest, AnAbandonedSingletonIsSweptFirstAndAFailedSweepDoesNotStopTheBind) {
  for (const bool sweep_fails : {false, true}) {
    SCOPED_TRACE(sweep_fails ? "sweep fails" : "sweep works");
    trace.clear();
    hand_over.reset();
    {
      ForkedChild crashed = other_enforcer();
      ASSERT_EQ(crashed.reported(), static_cast<int>(os::EnforcerLockOutcome::acquired));
    }  // killed holding it
    int sweeps = 0;
    parts->sweep_all_wfp_filters = [&]() -> common::Result<std::uint64_t> {
      ++sweeps;
      if (sweep_fails) return common::fail("FwpmEngineOpen0 failed: 0x80320006");
      return 3;
    };
    start(0);
    EXPECT_EQ(sweeps, 1);
    std::vector<std::string> expected{kAbandoned};
    if (sweep_fails)
      expected.push_back(
          "ERROR stale-filter sweep on recovery failed — re-binding anyway error=FwpmEngineOpen0 failed: 0x80320006");
    EXPECT_EQ(trace_lines(), expected);
    ASSERT_TRUE(hand_over.has_value());
    ASSERT_TRUE(hand_over->enforcer_lock.has_value());
    EXPECT_TRUE(hand_over->enforcer_lock->held());
    hand_over.reset();  // the bridge task releases in order
    EXPECT_EQ(os::try_enforcer_lock().outcome, os::EnforcerLockOutcome::acquired);
  }
}

TEST_F(EngineStartTest, TheDefaultSweepRunsOnTheProcessFilteringEngine) {
  auto sim = std::dynamic_pointer_cast<os::SimulatedWfpEngine>(os::wfp_engine());
  ASSERT_NE(sim, nullptr);
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "engine open fails" : "engine opens");
    trace.clear();
    hand_over.reset();
    {
      ForkedChild crashed = other_enforcer();
      ASSERT_EQ(crashed.reported(), static_cast<int>(os::EnforcerLockOutcome::acquired));
    }
    if (fails) sim->fail(os::WfpCall::EngineOpen, 5);
    start(0);
    std::vector<std::string> expected{kAbandoned};
    if (fails)
      expected.push_back("ERROR stale-filter sweep on recovery failed — re-binding anyway error=FwpmEngineOpen0 (sweep) "
                         "failed: 5");
    EXPECT_EQ(trace_lines(), expected);
    ASSERT_TRUE(hand_over.has_value());
    EXPECT_TRUE(hand_over->enforcer_lock.has_value());
    sim->clear_failures();
  }
}

TEST_F(EngineStartTest, AnUnusableSingletonBindsWithoutIt) {
  std::filesystem::create_directories(os::enforcer_lock_file());  // nothing can open it as a file
  start(1);
  const auto lines = trace_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(kUnavailable + " error=")) << lines[0];
  ASSERT_TRUE(hand_over.has_value());
  EXPECT_FALSE(hand_over->enforcer_lock.has_value());
  EXPECT_EQ(*current_settings(*engine->rules), state->settings);
}

TEST_F(EngineStartTest, APoisonedStateLeavesTheModeAndTheSettingsAlone) {
  state->poisoned = true;
  start(0);
  EXPECT_EQ(state->source(), "pipe");
  EXPECT_EQ(*current_settings(*engine->rules), state::default_engine_settings());
  EXPECT_TRUE(ui->events().empty());
  EXPECT_FALSE(engine->source_connected->load());
  EXPECT_TRUE(hand_over.has_value());
}

TEST_F(EngineStartTest, WithoutTheBridgeTaskTheStartSaysSoAndReleasesTheSingleton) {
  parts->spawn_engine_bridge = nullptr;
  parts->start_etw_host = nullptr;
  LogCapture logs;
  start(0);
  EXPECT_EQ(logs.matching("[setup] "),
            (std::vector<std::string>{
                "[setup] error: the ETW host is not part of this build — it does not run",
                "[setup] error: the engine bridge task is not part of this build — the in-process engine does not "
                "run"}));
  EXPECT_FALSE(engine->source_connected->load());
  EXPECT_EQ(state->source(), "pipe");
  EXPECT_TRUE(ui->events().empty());
  EXPECT_EQ(os::try_enforcer_lock().outcome, os::EnforcerLockOutcome::acquired);
}

TEST_F(EngineStartTest, TheBridgeLoopReleasesTheHandedOverSingletonWhenTheEngineStops) {
  GeneratedRuleState rules;
  auto shell = std::make_shared<SharedBridgeState>();
  parts->spawn_engine_bridge = [&](EngineBridgeHandOver h) {
    EngineBridgeInputs in;
    in.user_rules = std::move(h.user_rules);
    in.shell = shell;
    in.ui = ui;
    // An engine that stops at once: it drops the monitor channel's sender.
    in.bootstrap = [](std::shared_ptr<core::EngineRuleList>, common::Sender<core::FlowEvent>,
                      common::CancellationToken) { return BridgeEngineComponents{}; };
    in.release_enforcer_lock = enforcer_lock_releaser(std::move(h.enforcer_lock));
    in.source_connected = engine->source_connected;
    in.rules = &rules;
    run_engine_bridge(std::move(in));  // returns once the channel closes
  };
  start(1);
  EXPECT_FALSE(engine->source_connected->load());
  // That engine never ran: it was never announced, only its end.
  EXPECT_EQ(ui->payloads("engine-mode"), (std::vector<std::string>{"\"stopped\""}));
  EXPECT_EQ(os::try_enforcer_lock().outcome, os::EnforcerLockOutcome::acquired);
  EXPECT_FALSE(enforcer_lock_releaser(std::nullopt));
}

TEST_F(EngineStartTest, TheStructuredEventsFollowTheSettingsLevelOrTheEnvironment) {
  struct Case {
    std::optional<std::string> env;
    std::string level;
    bool shown;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "error", false},
                                         {std::nullopt, "warn", true},
                                         {"error", "trace", false},
                                         {"debug", "error", true}}) {
    SCOPED_TRACE(::testing::PrintToString(c.env) + " " + c.level);
    reset_engine_trace_for_testing();
    trace.clear();
    env.set("QUARNEL_LOG", c.env);
    state->settings.log_level = c.level;
    std::filesystem::remove_all(os::enforcer_lock_file());
    std::filesystem::create_directories(os::enforcer_lock_file());
    start(0);
    EXPECT_EQ(trace_lines().size(), c.shown ? 1u : 0u);
    EXPECT_TRUE(engine_trace_installed());
    // Installed once per process: a second install changes nothing.
    EXPECT_FALSE(install_engine_trace_subscriber("trace"));
  }
  EXPECT_TRUE(replace_engine_trace_filter("error"));
  reset_engine_trace_for_testing();
  EXPECT_FALSE(replace_engine_trace_filter("error"));
}

}  // namespace
}  // namespace quarnel::bridge
