#include "bridge/sources/data_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/tests/source_fakes.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "bridge/engine/settings_bridge.h"
#include "interception/windivert_settings.h"
#include "os/elevation.h"

namespace quarnel::bridge {
namespace {

using common::testing::LogCapture;
using common::testing::ScopedEnv;
using common::testing::ScratchDir;
using testing::ComponentLog;
using testing::FakeShellState;
using testing::RecordingSink;

std::vector<std::string> setup_lines(const LogCapture& logs) { return logs.matching("[setup] "); }

// Every test starts from a fresh state: flags down (the engine parts are
// new), switches at their start values, elevation forced per case, data directories in scratch.
class DataSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("QUARNEL_DATA_SOURCE", std::nullopt);
    env.set("QUARNEL_ALLOW_INPROC_ENGINE", std::nullopt);
    env.set("ProgramData", (dir / "programdata").string());
  }
  void TearDown() override {
    os::set_elevated_for_testing(std::nullopt);
  }
  std::filesystem::path app_dir() {
    std::filesystem::create_directories(dir / "app");
    return dir / "app";
  }

  ScratchDir dir;
  // The engine parts of the desktop state the starters serve.
  std::shared_ptr<EngineParts> parts = make_engine_parts();
  ScopedEnv env;
};

// ---- choosing the name ---------------------------------------------------------

struct ChoiceCase {
  std::optional<std::string> env;
  std::optional<std::string> pin;
  bool elevated;
  std::string name;
  bool from_env;
  std::vector<std::string> lines;
};

TEST_F(DataSourceTest, EnvironmentThenPinThenElevationWithTheirLogLines) {
  const std::string degrade_engine =
      "[setup] warn: pinned data source 'engine' unavailable this launch (elevation/driver) — degrading to 'conntrack'";
  auto chosen = [](std::string_view name) {
    return "[setup] info: QUARNEL_DATA_SOURCE = " + std::string(name) + " (env > pin > auto)";
  };
  const std::vector<ChoiceCase> cases = {
      {std::nullopt, std::nullopt, true, "engine", false, {chosen("engine")}},
      {std::nullopt, std::nullopt, false, "conntrack", false, {chosen("conntrack")}},
      {std::nullopt, "engine", false, "conntrack", false, {degrade_engine, chosen("conntrack")}},
      {std::nullopt, "engine", true, "engine", false, {chosen("engine")}},
      {std::nullopt, " Engine\n", true, "engine", false, {chosen("engine")}},
      {std::nullopt, "observe", true, "observe", false, {chosen("observe")}},
      {std::nullopt,
       "observe",
       false,
       "conntrack",
       false,
       {"[setup] warn: pinned data source 'observe' unavailable this launch (elevation/driver) — degrading to "
        "'conntrack'",
        chosen("conntrack")}},
      {std::nullopt, "conntrack", false, "conntrack", false, {chosen("conntrack")}},
      {std::nullopt, "conntrack", true, "conntrack", false, {chosen("conntrack")}},
      {std::nullopt,
       "synth",
       true,
       "conntrack",
       false,
       {"[setup] warn: pinned data source 'synth' unavailable this launch (elevation/driver) — degrading to "
        "'conntrack'",
        chosen("conntrack")}},
      // Names that cannot be pinned count as no pin.
      {std::nullopt, "pipe", true, "engine", false, {chosen("engine")}},
      {std::nullopt, "secure-dns", false, "conntrack", false, {chosen("conntrack")}},
      // The environment wins, verbatim, and is never checked against elevation.
      {"engine", "conntrack", false, "engine", true, {chosen("engine")}},
      {"Engine", std::nullopt, false, "Engine", true, {chosen("Engine")}},
      {" conntrack ", "engine", true, " conntrack ", true, {chosen(" conntrack ")}},
      {"", "engine", true, "", true, {chosen("")}},
      // A value that is not UTF-8 counts as unset.
      {std::string("\xff"), "engine", false, "conntrack", false, {degrade_engine, chosen("conntrack")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env) + " / " + ::testing::PrintToString(c.pin) +
                 (c.elevated ? " / elevated" : " / not elevated"));
    const auto app = app_dir();
    std::filesystem::remove(app / "data-source.pin");
    if (c.pin) common::testing::write_text_file(app / "data-source.pin", *c.pin);
    env.set("QUARNEL_DATA_SOURCE", c.env);
    os::set_elevated_for_testing(c.elevated);
    LogCapture logs;
    const auto choice = choose_data_source(app);
    EXPECT_EQ(choice.name, c.name);
    EXPECT_EQ(choice.from_env, c.from_env);
    EXPECT_EQ(setup_lines(logs), c.lines);
  }
}

TEST_F(DataSourceTest, WithoutAnApplicationDirectoryThereIsNoPin) {
  os::set_elevated_for_testing(false);
  EXPECT_EQ(select_pinned_data_source(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(select_pinned_data_source(std::string("observe"), std::nullopt), "observe");
  EXPECT_EQ(default_data_source(std::nullopt), "conntrack");
  os::set_elevated_for_testing(true);
  EXPECT_EQ(default_data_source(std::nullopt), "engine");
  EXPECT_EQ(default_data_source(std::string("pipe")), "pipe");
}

TEST_F(DataSourceTest, InProcessEngineIsAllowedFromTheEnvironmentOrByExactlyOne) {
  const std::vector<std::pair<std::optional<std::string>, bool>> values = {
      {std::nullopt, false}, {"1", true},   {"1 ", false}, {" 1", false},
      {"true", false},       {"", false},   {"01", false}, {std::string("1\xff"), false},
  };
  for (const auto& [value, allowed] : values) {
    SCOPED_TRACE(::testing::PrintToString(value));
    env.set("QUARNEL_ALLOW_INPROC_ENGINE", value);
    EXPECT_EQ(allow_inproc_engine(false), allowed);
    EXPECT_TRUE(allow_inproc_engine(true));
  }
}

// ---- dispatch ----------------------------------------------------------------

struct Recorded {
  std::vector<std::string> started;
  std::vector<std::size_t> engine_rule_counts;
};

DataSourceStarters recording_starters(Recorded& rec, control::ServicePresence fresh_probe, bool divert) {
  DataSourceStarters s;
  s.pipe_client = [&rec](const SourceContext&, const std::shared_ptr<SourceShellState>&) {
    rec.started.push_back("pipe-client");
  };
  s.conntrack = [&rec](const SourceContext&, const std::shared_ptr<SourceShellState>&) {
    rec.started.push_back("conntrack");
  };
  s.etw_observer = [&rec](const SourceContext&, const std::shared_ptr<SourceShellState>&) {
    rec.started.push_back("observe");
  };
  s.secure_dns = [&rec](const SourceContext&, const std::shared_ptr<SourceShellState>&) {
    rec.started.push_back("secure-dns");
  };
  s.inprocess_engine = [&rec](SourceContext, std::shared_ptr<SourceShellState>, std::vector<state::AppUserRule> rules) {
    rec.started.push_back("in-process engine");
    rec.engine_rule_counts.push_back(rules.size());
  };
  s.probe_engine_service = [fresh_probe] { return fresh_probe; };
  s.windivert_available = [divert] { return divert; };
  return s;
}

struct DispatchCase {
  std::string name;
  bool from_env;
  control::ServicePresence boot;
  std::optional<std::string> allow;
  std::string started;
  std::string line;
};

TEST_F(DataSourceTest, DispatchStartsOneSourceWithItsLine) {
  using P = control::ServicePresence;
  const std::string fallback =
      "[setup] info: no real local capture — attaching passively over the engine pipe (no synthetic data)";
  const std::string refused =
      "[setup] error: data source = engine but the enforcement service is not running — refusing the in-process WFP "
      "bind in a release build. Start QuarnelEngineService to restore enforcement (or set "
      "QUARNEL_ALLOW_INPROC_ENGINE=1 for diagnostics). Degrading to conntrack observe-only.";
  const std::string inproc =
      "[setup] info: data source = engine (WFP enforcement + DNS proxy + WinDivert deep capture)";
  const std::vector<DispatchCase> cases = {
      // "pipe" reports a fresh probe (absent here), not the boot probe.
      {"pipe", true, P::reachable, std::nullopt, "pipe-client",
       "[setup] info: data source = pipe (\\\\.\\pipe\\quarnel-engine); service at boot = absent (no pipe by that "
       "name)"},
      {"observe", true, P::absent, std::nullopt, "observe",
       "[setup] info: data source = observe (ETW DNS + IPHelper conntrack socket flows; observe-only)"},
      {"conntrack", false, P::absent, std::nullopt, "conntrack",
       "[setup] info: data source = conntrack (live IPHelper sockets, observe-only)"},
      {"secure-dns", true, P::reachable, std::nullopt, "secure-dns",
       "[setup] info: data source = secure-dns (local DNS proxy + adapter redirect)"},
      {"Engine", true, P::absent, "1", "pipe-client", fallback},
      {"synth", true, P::absent, "1", "pipe-client", fallback},
      {"", true, P::absent, "1", "pipe-client", fallback},
      {"engine", false, P::reachable, "1", "pipe-client",
       "[setup] info: data source = engine, but the LocalSystem service owns WFP — attaching over the telemetry pipe "
       "(no in-process bind)"},
      {"engine", true, P::present_unreachable, "1", "conntrack",
       "[setup] warn: data source = engine and the LocalSystem service OWNS WFP, but this process cannot open its "
       "telemetry pipe (not elevated). Enforcement is ACTIVE in the daemon — this window cannot display it. Refusing "
       "the in-process bind (the daemon is the enforcer) and degrading to conntrack observe-only. Relaunch as "
       "administrator for live enforcement data."},
      {"engine", false, P::absent, std::nullopt, "conntrack", refused},
      {"engine", false, P::absent, "1 ", "conntrack", refused},
      {"engine", false, P::absent, "true", "conntrack", refused},
      {"engine", false, P::absent, "1", "in-process engine", inproc},
      {"engine", true, P::absent, std::nullopt, "in-process engine", inproc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.name + "'" + (c.from_env ? " from env" : "") + " allow=" + ::testing::PrintToString(c.allow));
    env.set("QUARNEL_ALLOW_INPROC_ENGINE", c.allow);
    Recorded rec;
    auto state = std::make_shared<FakeShellState>();
    state->settings.deep_inspection_enabled = true;
    state->rules.resize(2);
    LogCapture logs;
    dispatch_data_source({c.name, c.from_env}, c.boot, SourceContext{nullptr, std::nullopt, nullptr, parts}, state,
                         recording_starters(rec, P::absent, true));
    EXPECT_EQ(rec.started, std::vector<std::string>{c.started});
    EXPECT_EQ(setup_lines(logs), std::vector<std::string>{c.line});
    const std::vector<std::size_t> rule_counts =
        c.started == "in-process engine" ? std::vector<std::size_t>{2} : std::vector<std::size_t>{};
    EXPECT_EQ(rec.engine_rule_counts, rule_counts);
  }
}

TEST_F(DataSourceTest, InProcessArmWritesTheMarkersBeforeAskingForTheDriver) {
  auto state = std::make_shared<FakeShellState>();
  state->settings.deep_inspection_enabled = false;
  state->settings.capture_all_ip_enabled = true;
  Recorded rec;
  auto starters = recording_starters(rec, control::ServicePresence::absent, true);
  bool saw_marker = false;
  // The real availability test: with deep inspection off it answers false.
  starters.windivert_available = [&] {
    saw_marker = std::filesystem::exists(dir / "programdata" / "Quarnel" / "deep-inspection-disabled");
    return interception::windivert_available(parts->enforcer->deep_inspection_permitted.load());
  };
  LogCapture logs;
  dispatch_data_source({"engine", true}, control::ServicePresence::absent,
                       SourceContext{nullptr, std::nullopt, nullptr, parts}, state, starters);
  EXPECT_TRUE(saw_marker);
  EXPECT_FALSE(parts->enforcer->deep_inspection_permitted.load());
  EXPECT_EQ(parts->enforcer->capture_switches(), (config::CaptureSwitches{false, true, false}));
  EXPECT_EQ(setup_lines(logs),
            std::vector<std::string>{"[setup] info: data source = engine (WFP enforcement + DNS proxy + DivIvavEzedo "
                                     "visibility (driver-free; install WinDivert for deep inspection))"});
}

TEST_F(DataSourceTest, APoisonedStateGivesTheEngineNoRulesAndTheDefaultSwitches) {
  auto state = std::make_shared<FakeShellState>();
  state->rules.resize(3);
  state->settings.capture_loopback_enabled = true;
  state->poisoned = true;
  Recorded rec;
  dispatch_data_source({"engine", true}, control::ServicePresence::absent,
                       SourceContext{nullptr, std::nullopt, nullptr, parts}, state,
                       recording_starters(rec, control::ServicePresence::absent, false));
  EXPECT_EQ(rec.engine_rule_counts, std::vector<std::size_t>{0});
  EXPECT_EQ(parts->enforcer->capture_switches(), config::CaptureSwitches{});
  EXPECT_EQ(parts->enforcer->deep_inspection_permitted.load(),
            state::default_engine_settings().deep_inspection_enabled);
}

// ---- markers -------------------------------------------------------------------

TEST_F(DataSourceTest, DaemonMarkersFollowTheSwitchesWithTheirExactContent) {
  const auto data = dir / "programdata" / "Quarnel";
  EXPECT_EQ(write_deep_inspection_marker(*parts->enforcer, false, true), std::nullopt);
  EXPECT_FALSE(parts->enforcer->deep_inspection_permitted.load());
  EXPECT_EQ(common::testing::read_text_file(data / "deep-inspection-disabled"),
            "deep inspection disabled by the user (Settings)\n");
  EXPECT_EQ(common::testing::read_text_file(data / "deep-inspection-disabled").size(), 48u);
  EXPECT_EQ(write_deep_inspection_marker(*parts->enforcer, true, true), std::nullopt);
  EXPECT_TRUE(parts->enforcer->deep_inspection_permitted.load());
  EXPECT_FALSE(std::filesystem::exists(data / "deep-inspection-disabled"));
  // Removing a missing marker is fine.
  EXPECT_EQ(write_deep_inspection_marker(*parts->enforcer, true, true), std::nullopt);

  EXPECT_EQ(write_capture_markers(*parts->enforcer, true, false, true, true), std::nullopt);
  EXPECT_EQ(parts->enforcer->capture_switches(), (config::CaptureSwitches{true, false, true}));
  EXPECT_EQ(common::testing::read_text_file(data / "capture-terminate-on-block-enabled"),
            "enabled by the user (Settings)\n");
  EXPECT_FALSE(std::filesystem::exists(data / "capture-all-ip-enabled"));
  EXPECT_EQ(common::testing::read_text_file(data / "capture-loopback-enabled"), "enabled by the user (Settings)\n");
  EXPECT_EQ(write_capture_markers(*parts->enforcer, false, true, false, true), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(data / "capture-terminate-on-block-enabled"));
  EXPECT_TRUE(std::filesystem::exists(data / "capture-all-ip-enabled"));
  EXPECT_FALSE(std::filesystem::exists(data / "capture-loopback-enabled"));

  // Without the files (settings.json did not take the change) the switches
  // change and the markers stay as they are.
  EXPECT_EQ(write_capture_markers(*parts->enforcer, true, false, true, false), std::nullopt);
  EXPECT_EQ(write_deep_inspection_marker(*parts->enforcer, false, false), std::nullopt);
  EXPECT_EQ(parts->enforcer->capture_switches(), (config::CaptureSwitches{true, false, true}));
  EXPECT_FALSE(parts->enforcer->deep_inspection_permitted.load());
  EXPECT_FALSE(std::filesystem::exists(data / "capture-terminate-on-block-enabled"));
  EXPECT_TRUE(std::filesystem::exists(data / "capture-all-ip-enabled"));
  EXPECT_FALSE(std::filesystem::exists(data / "deep-inspection-disabled"));
}

// Each marker that is not as asked (one that could not be written, or one
// that could not be removed) is logged as before where it was written, the
// others are still handled, the switches are live, and the caller is told
// which markers the engine service does not see.
TEST_F(DataSourceTest, AMarkerThatCannotBeWrittenIsLoggedAndTheOthersStillHandled) {
  const auto data = dir / "programdata" / "Quarnel";
  EXPECT_EQ(write_capture_markers(*parts->enforcer, false, false, true, true), std::nullopt);
  // A directory in the way of one marker's file.
  std::filesystem::create_directories(data / "capture-all-ip-enabled" / "x");
  std::filesystem::create_directories(data / "deep-inspection-disabled" / "x");
  LogCapture logs;
  const auto capture = write_capture_markers(*parts->enforcer, true, true, false, true);
  const auto deep = write_deep_inspection_marker(*parts->enforcer, false, true);
  EXPECT_TRUE(std::filesystem::exists(data / "capture-terminate-on-block-enabled"));
  EXPECT_FALSE(std::filesystem::exists(data / "capture-loopback-enabled"));
  EXPECT_EQ(logs.matching("[capture-handling] error: failed to write the daemon marker capture-all-ip-enabled: ").size(),
            1u);
  EXPECT_EQ(logs.matching("[deep-inspection] error: failed to write the daemon marker: ").size(), 1u);
  EXPECT_EQ(parts->enforcer->capture_switches(), (config::CaptureSwitches{true, true, false}));
  EXPECT_FALSE(parts->enforcer->deep_inspection_permitted.load());
  ASSERT_TRUE(capture.has_value());
  EXPECT_TRUE(capture->starts_with("capture-all-ip-enabled could not be written: ")) << *capture;
  EXPECT_EQ(capture->find(';'), std::string::npos) << "one marker failed: " << *capture;
  ASSERT_TRUE(deep.has_value());
  EXPECT_TRUE(deep->starts_with("deep-inspection-disabled could not be written: ")) << *deep;

  // A marker that cannot be removed (a non-empty directory in its place)
  // keeps the engine service reading the switch as on: answered, not logged.
  std::filesystem::create_directories(data / "capture-loopback-enabled" / "x");
  const auto removal = write_capture_markers(*parts->enforcer, false, false, false, true);
  ASSERT_TRUE(removal.has_value());
  EXPECT_EQ(removal->find("capture-terminate-on-block-enabled"), std::string::npos) << *removal;
  EXPECT_TRUE(removal->starts_with("capture-all-ip-enabled could not be written: cannot remove ")) << *removal;
  EXPECT_NE(removal->find("; capture-loopback-enabled could not be written: cannot remove "), std::string::npos)
      << *removal;
  EXPECT_FALSE(std::filesystem::exists(data / "capture-terminate-on-block-enabled"));
  const auto kept = write_deep_inspection_marker(*parts->enforcer, true, true);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->starts_with("deep-inspection-disabled could not be written: cannot remove ")) << *kept;
  EXPECT_TRUE(parts->enforcer->deep_inspection_permitted.load());
}

// ---- starters ------------------------------------------------------------------

std::shared_ptr<SourceComponents> recording_components(ComponentLog& log) {
  auto parts = std::make_shared<SourceComponents>();
  auto body = [&log](std::string name) {
    return [&log, name](const SourceContext&, const std::shared_ptr<SourceShellState>&) { log.ran(name); };
  };
  parts->telemetry_pipe_client = body("pipe client");
  parts->dns_cache_poller = body("dns-cache poller");
  parts->etw_observer = body("etw observer");
  parts->etw_status_task = body("etw status");
  parts->conntrack_poller = [&log](const SourceContext&, const std::shared_ptr<SourceShellState>&, bool domains) {
    log.ran(domains ? "conntrack poller with domains" : "conntrack poller");
  };
  parts->lite_dns_proxy = [&log](const SourceContext&, const state::EngineSettings& s) {
    log.ran("lite dns " + s.dns_profile_id);
  };
  return parts;
}

TEST_F(DataSourceTest, ConntrackStarterMarksTheSourceAnnouncesItAndStartsBothPollers) {
  ComponentLog ran;
  auto ui = std::make_shared<RecordingSink>();
  auto state = std::make_shared<FakeShellState>();
  spawn_conntrack_sources(SourceContext{ui, std::nullopt, recording_components(ran), parts}, state);
  EXPECT_TRUE(parts->source_connected->load());
  EXPECT_TRUE(parts->heartbeat_armed->load());
  EXPECT_FALSE(parts->daemon_attached->load());
  EXPECT_EQ(state->source(), "conntrack");
  EXPECT_EQ(ui->events(), (std::vector<std::pair<std::string, std::string>>{{"engine-mode", "\"conntrack\""}}));
  auto entries = ran.wait_for(2);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"conntrack poller@" + common::current_thread_name(),
                                               "dns-cache poller@dns-cache-polle"}));
}

TEST_F(DataSourceTest, PipeStarterOnlySetsTheDaemonFlagAndStartsTheClientThread) {
  ComponentLog ran;
  auto ui = std::make_shared<RecordingSink>();
  auto state = std::make_shared<FakeShellState>();
  spawn_pipe_client(SourceContext{ui, std::nullopt, recording_components(ran), parts}, state);
  EXPECT_TRUE(parts->daemon_attached->load());
  EXPECT_FALSE(parts->source_connected->load());
  EXPECT_FALSE(parts->heartbeat_armed->load()) << "the client arms it once it has opened the pipe";
  EXPECT_EQ(ran.wait_for(1), std::vector<std::string>{"pipe client@pipe-client"});
  EXPECT_EQ(state->source(), "pipe");
  EXPECT_TRUE(ui->events().empty());
}

TEST_F(DataSourceTest, ObserveStarterAnnouncesObserveAndLooksDomainsUp) {
  ComponentLog ran;
  auto ui = std::make_shared<RecordingSink>();
  auto state = std::make_shared<FakeShellState>();
  spawn_etw_observer(SourceContext{ui, std::nullopt, recording_components(ran), parts}, state);
  EXPECT_TRUE(parts->source_connected->load());
  EXPECT_TRUE(parts->heartbeat_armed->load());
  EXPECT_EQ(state->source(), "observe");
  EXPECT_EQ(ui->events(), (std::vector<std::pair<std::string, std::string>>{{"engine-mode", "\"observe\""}}));
  auto entries = ran.wait_for(3);
  std::sort(entries.begin(), entries.end());
  const std::string here = common::current_thread_name();
  EXPECT_EQ(entries, (std::vector<std::string>{"conntrack poller with domains@" + here, "etw observer@etw-observer",
                                               "etw status@" + here}));
}

TEST_F(DataSourceTest, SecureDnsRunsTheProxyWithTheSettingsOrTheDefaults) {
  for (const bool poisoned : {false, true}) {
    ComponentLog ran;
    auto ui = std::make_shared<RecordingSink>();
    auto state = std::make_shared<FakeShellState>();
    state->settings.dns_profile_id = "quad9";
    state->poisoned = poisoned;
    start_secure_dns(SourceContext{ui, std::nullopt, recording_components(ran), parts}, state);
    EXPECT_FALSE(parts->source_connected->load());
    EXPECT_EQ(state->source(), poisoned ? "pipe" : "secure-dns");
    EXPECT_EQ(ui->events(), (std::vector<std::pair<std::string, std::string>>{{"engine-mode", "\"secure-dns\""}}));
    EXPECT_EQ(ran.wait_for(1),
              std::vector<std::string>{(poisoned ? "lite dns system@" : "lite dns quad9@") + common::current_thread_name()});
  }
}

TEST_F(DataSourceTest, AStarterWhoseComponentsAreMissingSaysSoAndStillAnnouncesTheMode) {
  auto ui = std::make_shared<RecordingSink>();
  auto state = std::make_shared<FakeShellState>();
  LogCapture logs;
  spawn_conntrack_sources(SourceContext{ui, std::nullopt, nullptr, parts}, state);
  EXPECT_EQ(state->source(), "conntrack");
  EXPECT_EQ(ui->events().size(), 1u);
  EXPECT_FALSE(parts->source_connected->load()) << "nothing observes, so nothing is connected";
  EXPECT_EQ(setup_lines(logs),
            (std::vector<std::string>{"[setup] error: the DNS-cache poller is not part of this build — it does not run",
                                      "[setup] error: the connection-table poller is not part of this build — it does "
                                      "not run"}));
}

TEST_F(DataSourceTest, ASourceWithOnlyOneOfItsObserversIsConnected) {
  struct Case {
    bool observe;
    bool with_poller;
    bool with_other;  // the DNS-cache poller, or the ETW observer
    bool connected;
  };
  for (const Case c : {Case{false, true, false, true}, Case{false, false, true, true}, Case{false, false, false, false},
                       Case{true, true, false, true}, Case{true, false, true, true}, Case{true, false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << c.observe << c.with_poller << c.with_other);
    parts->source_connected->store(false);
    auto components = std::make_shared<SourceComponents>();
    if (c.with_poller)
      components->conntrack_poller = [](const SourceContext&, const std::shared_ptr<SourceShellState>&, bool) {};
    if (c.with_other && c.observe)
      components->etw_observer = [](const SourceContext&, const std::shared_ptr<SourceShellState>&) {};
    if (c.with_other && !c.observe)
      components->dns_cache_poller = [](const SourceContext&, const std::shared_ptr<SourceShellState>&) {};
    auto state = std::make_shared<FakeShellState>();
    LogCapture quiet;
    if (c.observe)
      spawn_etw_observer(SourceContext{nullptr, std::nullopt, components, parts}, state);
    else
      spawn_conntrack_sources(SourceContext{nullptr, std::nullopt, components, parts}, state);
    EXPECT_EQ(parts->source_connected->load(), c.connected);
  }
}

}  // namespace
}  // namespace quarnel::bridge
