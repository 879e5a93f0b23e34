#include "commands/status_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_host.h"

namespace quarnel::commands::status_commands_test {
namespace {

using state::AppUserRule;
using testing::FakeHost;
using testing::RecordedEvent;

using testing::rule;

std::vector<std::string> ids(const std::vector<AppUserRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

const RecordedEvent kRulesChanged{"rules-changed", "null"};
const RecordedEvent kEngineRestarted{"engine-restarted", "null"};

TEST(StatusCommands, StatusAnswersTheSevenFieldsInOrder) {
  FakeHost host;
  host.shell.status = {true, 12, true, "engine", 1'700'000'000'999, 3, 77};
  EXPECT_EQ(host.call("get_status"),
            CommandAnswer(R"({"engine_running":true,"rules_count":12,"pipe_connected":true,"data_source":"engine",)"
                          R"("last_heartbeat_ms":1700000000999,"pipe_dropped":3,"pipe_frames":77})"));
}

TEST(StatusCommands, EngineStatsLeaveOutTheOptionalFiguresNotReported) {
  FakeHost host;
  state::EngineStats stats;
  stats.packets_total = 10;
  stats.flows_active = 2;
  stats.blocklist_entries = 5;
  stats.blocked_total = 4;
  stats.allowed_total = 6;
  stats.dns_proxy_ok = true;
  stats.log_buffer_len.reset();
  stats.log_buffer_cap.reset();
  host.shell.stats = stats;
  const std::string head =
      R"({"packets_total":10,"flows_active":2,"blocklist_entries":5,"blocked_total":4,"allowed_total":6,"dns_proxy_ok":true)";
  EXPECT_EQ(host.call("get_engine_stats"), CommandAnswer(head + "}"));

  host.shell.stats.log_buffer_len = 9;
  host.shell.stats.log_buffer_cap = 50000;
  host.shell.stats.capture_mode = "windivert-enforce";
  host.shell.stats.deep_inspection_degraded = false;
  EXPECT_EQ(host.call("get_engine_stats"),
            CommandAnswer(head + R"(,"log_buffer_len":9,"log_buffer_cap":50000,"capture_mode":"windivert-enforce",)"
                                 R"("deep_inspection_degraded":false})"));
}

TEST(StatusCommands, CaptureIsActiveOnlyOnceAFrameArrivedFromARunningEngine) {
  struct Case {
    bool running;
    std::uint64_t frames;
    bool active;
  };
  for (const Case& c : {Case{true, 0, false}, Case{true, 1, true}, Case{false, 5, false}}) {
    FakeHost host;
    host.shell.status.data_source = "pipe";
    host.shell.status.engine_running = c.running;
    host.shell.status.pipe_frames = c.frames;
    host.shell.status.pipe_dropped = 2;
    host.shell.stats.packets_total = 40;
    const std::string active = c.active ? "true" : "false";
    EXPECT_EQ(host.call("get_capture_stats"),
              CommandAnswer(R"({"data_source":"pipe","active":)" + active +
                            R"(,"packets_captured":40,"packets_dropped":2,"last_error":null,"last_updated_ms":1700000000123})"))
        << c.running << " " << c.frames;
  }
}

TEST(StatusCommands, CaptureStatsCarryTheLastErrorAndTheTimeOfTheCall) {
  FakeHost host;
  host.shell.last_error = "pipe \"quarnel-engine\" closed";
  host.manual_clock().advance(std::chrono::seconds(2));
  const auto answer = host.call("get_capture_stats");
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find(R"("last_error":"pipe \"quarnel-engine\" closed","last_updated_ms":1700000002123})"),
            std::string::npos)
      << *answer;
}

TEST(StatusCommands, StartupWarningsAreHandedOutOnce) {
  FakeHost host;
  host.shell.pending_alerts = {"first", "second"};
  EXPECT_EQ(host.call("get_startup_warnings"), CommandAnswer(R"(["first","second"])"));
  EXPECT_EQ(host.call("get_startup_warnings"), CommandAnswer("[]"));
  EXPECT_TRUE(host.shell.pending_alerts.empty());
}

TEST(StatusCommands, DeviceIdIsTheHostsText) {
  FakeHost host;
  host.device = std::string(63, '0') + "f";
  EXPECT_EQ(host.call("get_device_id"), CommandAnswer("\"" + host.device + "\""));
}

TEST(StatusCommands, ReloadInstallsTheStoredRulesSortedCommitsAndAnnounces) {
  struct Case {
    std::vector<AppUserRule> stored;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{}, R"("reloaded 0 rules from disk")"},
      {{rule("only", 5)}, R"("reloaded 1 rule from disk")"},
      {{rule("b", 20), rule("a", 10), rule("c", 20)}, R"("reloaded 3 rules from disk")"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.shell.rules = {rule("old", 1)};
    host.shell.stats.packets_total = 9;
    host.shell.rule_hit_counts = {{"old", 3}};
    host.stored_rules.rules = c.stored;
    EXPECT_EQ(host.call("engine_reload_rules"), CommandAnswer(c.answer));
    EXPECT_EQ(host.shell.rules_count, c.stored.size());
    ASSERT_EQ(host.rule_commits.size(), 1u);
    EXPECT_EQ(ids(host.rule_commits[0]), ids(host.shell.rules));
    EXPECT_EQ(host.sink.events(), std::vector<RecordedEvent>{kRulesChanged});
    // A reload leaves the counters alone.
    EXPECT_EQ(host.shell.stats.packets_total, 9u);
    EXPECT_EQ(host.shell.rule_hit_counts.size(), 1u);
  }
  FakeHost host;
  host.stored_rules.rules = {rule("b", 20), rule("a", 10), rule("c", 20)};
  (void)host.call("engine_reload_rules");
  EXPECT_EQ(ids(host.shell.rules), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(StatusCommands, ARefusedStoreStillReloadsAndItsAlertBecomesAWarning) {
  FakeHost host;
  host.shell.rules = {rule("old", 1)};
  host.shell.pending_alerts = {"earlier"};
  host.stored_rules.alert = "integrity alert";
  EXPECT_EQ(host.call("engine_reload_rules"), CommandAnswer(R"("reloaded 0 rules from disk")"));
  EXPECT_TRUE(host.shell.rules.empty());
  EXPECT_EQ(host.shell.pending_alerts, (std::vector<std::string>{"earlier", "integrity alert"}));
  EXPECT_EQ(host.call("get_startup_warnings"), CommandAnswer(R"(["earlier","integrity alert"])"));
}

TEST(StatusCommands, RestartReloadsZeroesTheCountersAndSaysWhatItCleared) {
  FakeHost host;
  host.stored_rules.rules = {rule("r1", 1)};
  host.shell.stats.packets_total = 1234;
  host.shell.stats.blocked_total = 34;
  host.shell.stats.allowed_total = 1200;
  host.shell.stats.flows_active = 7;
  host.shell.status.pipe_dropped = 5;
  host.shell.status.pipe_frames = 99;
  host.shell.status.last_heartbeat_ms = 42;
  host.shell.rule_hit_counts = {{"r1", 10}, {"gone", 2}};
  EXPECT_EQ(host.call("engine_restart"),
            CommandAnswer(R"("engine restarted: reloaded 1 rule; cleared 1234 packet counts and 2 rule hits")"));
  EXPECT_EQ(host.shell.stats.packets_total, 0u);
  EXPECT_EQ(host.shell.stats.blocked_total, 0u);
  EXPECT_EQ(host.shell.stats.allowed_total, 0u);
  EXPECT_EQ(host.shell.status.pipe_dropped, 0u);
  EXPECT_EQ(host.shell.status.pipe_frames, 0u);
  EXPECT_TRUE(host.shell.rule_hit_counts.empty());
  // Nothing else is reset.
  EXPECT_EQ(host.shell.stats.flows_active, 7u);
  EXPECT_EQ(host.shell.status.last_heartbeat_ms, 42u);
  EXPECT_EQ(host.sink.events(), (std::vector<RecordedEvent>{kRulesChanged, kEngineRestarted}));

  host.stored_rules.rules.push_back(rule("r2", 2));
  EXPECT_EQ(host.call("engine_restart"),
            CommandAnswer(R"("engine restarted: reloaded 2 rules; cleared 0 packet counts and 0 rule hits")"));
}

TEST(StatusCommands, ClearCacheCountsTheAddressEntriesOnly) {
  FakeHost host;
  host.name_cache_entries = 17;
  EXPECT_EQ(host.call("engine_clear_cache"), CommandAnswer(R"({"dns_evicted":17,"geoip_evicted":0,"intel_evicted":0})"));
  EXPECT_EQ(host.call("engine_clear_cache"), CommandAnswer(R"({"dns_evicted":0,"geoip_evicted":0,"intel_evicted":0})"));
  host.name_cache_entries = std::uint64_t{1} << 33;
  EXPECT_EQ(host.call("engine_clear_cache"),
            CommandAnswer(R"({"dns_evicted":4294967295,"geoip_evicted":0,"intel_evicted":0})"));
}

}  // namespace
}  // namespace quarnel::commands::status_commands_test
