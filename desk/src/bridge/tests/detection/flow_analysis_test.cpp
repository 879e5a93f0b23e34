#include "bridge/detection/flow_analysis.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrap/tests/virtual_time.h"
#include "bridge/detection/auto_responder.h"
#include "bridge/detection/detector_state.h"
#include "bridge/tests/recording_sink.h"
#include "core/flow_event_record.h"

namespace quarnel::bridge {
namespace {

core::FlowEvent sample_flow() {
  core::FlowEvent e;
  e.kind = core::FlowEventKind::Created;
  e.verdict = core::Verdict::Accept;
  e.key.src = {config::IpAddress::v4(10, 0, 0, 5), 51234};
  e.key.dst = {config::IpAddress::v4(203, 0, 113, 7), 443};
  e.key.protocol = core::Protocol::Tcp;
  return e;
}

FlowStepHook recording(std::vector<std::string>& log, std::string name) {
  return [&log, name](const core::FlowEvent&, const wire::EnrichedPacketEvent& record) {
    log.push_back(name + " " + record.dst);
  };
}

TEST(FlowAnalysisTest, StepsRunInOrderAndAbsentOnesAreLeftOut) {
  struct Case {
    bool detections, baselines, indicators;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {true, true, true, {"detections 203.0.113.7:443", "baselines 203.0.113.7:443", "indicators 203.0.113.7:443"}},
      {false, true, true, {"baselines 203.0.113.7:443", "indicators 203.0.113.7:443"}},
      {true, false, true, {"detections 203.0.113.7:443", "indicators 203.0.113.7:443"}},
      {true, true, false, {"detections 203.0.113.7:443", "baselines 203.0.113.7:443"}},
  };
  const core::FlowEvent event = sample_flow();
  const wire::EnrichedPacketEvent record = core::flow_event_to_packet_event(event);
  for (const auto& c : cases) {
    std::vector<std::string> log;
    FlowAnalysisSteps steps;
    if (c.detections) steps.detections = recording(log, "detections");
    if (c.baselines) steps.baselines = recording(log, "baselines");
    if (c.indicators) steps.indicator_matching = recording(log, "indicators");
    const FlowStepHook hook = compose_flow_analysis(std::move(steps));
    ASSERT_TRUE(hook);
    hook(event, record);
    hook(event, record);
    std::vector<std::string> twice = c.expected;
    twice.insert(twice.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(log, twice);
  }
}

TEST(FlowAnalysisTest, NoStepsGiveNoHook) { EXPECT_FALSE(compose_flow_analysis({})); }


// ---- through the bridge loop --------------------------------------------------------

core::FlowEvent ssh_attempt(std::uint16_t src_port) {
  core::FlowEvent e;
  e.kind = core::FlowEventKind::Created;
  e.verdict = core::Verdict::Accept;
  e.key.src = {config::IpAddress::v4(203, 0, 113, 50), src_port};
  e.key.dst = {config::IpAddress::v4(10, 0, 0, 5), 22};
  e.key.protocol = core::Protocol::Tcp;
  e.direction = core::Direction::Inbound;
  e.process_path = "C:\\Windows\\System32\\OpenSSH\\sshd.exe";
  return e;
}

std::vector<std::string> rule_ids(const core::RuleList& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

TEST(FlowAnalysisBridgeTest, AutoResponseComesBeforeItsDetectionAndItsRuleLivesUntilExpiry) {
  auto clock = std::make_shared<common::ManualClock>();
  auto shell = std::make_shared<SharedBridgeState>();
  auto ui = std::make_shared<testing::RecordingSink>();
  GeneratedRuleState rules;
  rules.clock = clock;
  DetectorState detectors(std::make_shared<detection::DetectorOverrideTable>(), clock);
  AutoResponder responder(rules, clock, [] { return std::vector<config::IpAddress>{config::IpAddress::v4(10, 0, 0, 5)}; });
  responder.set_policy({{"ssh-brute-force", "block"}}, false, true);

  EngineBridgeInputs in;
  in.shell = shell;
  in.ui = ui;
  in.rules = &rules;
  in.source_connected = std::make_shared<std::atomic<bool>>(false);
  state::AppUserRule user;
  user.id = "u1";
  user.name = "user";
  user.rule_type = "Allow";
  user.domain = "global";
  user.active = true;
  in.user_rules = {user};
  in.bootstrap = [](std::shared_ptr<core::EngineRuleList>, common::Sender<core::FlowEvent> monitor,
                    common::CancellationToken) {
    for (std::uint16_t i = 0; i < 10; ++i) EXPECT_TRUE(monitor.try_send(ssh_attempt(static_cast<std::uint16_t>(40000 + i))));
    BridgeEngineComponents components;
    components.engine_running = true;
    return components;
  };
  const FlowStepHook analysis = make_flow_analysis({ui, shell, &rules, clock, &detectors, &responder, nullptr});
  ASSERT_TRUE(analysis);
  std::vector<std::vector<std::string>> live_after;  // the engine's live list after each event
  in.flow_analysis = [&](const core::FlowEvent& e, const wire::EnrichedPacketEvent& r) {
    analysis(e, r);
    live_after.push_back(rule_ids(*rules.engine_handles.get()->live_rules->load()));
  };
  run_engine_bridge(std::move(in));

  const std::string rule_id = "auto-block-ssh-brute-force-203.0.113.50";
  ASSERT_EQ(live_after.size(), 10u);
  EXPECT_EQ(live_after[8], std::vector<std::string>{"u1"});
  EXPECT_EQ(live_after[9], (std::vector<std::string>{"u1", rule_id}));

  // The loop's events after the tenth packet: its automatic response, then
  // its detection.
  std::vector<std::string> analysis_events;
  for (const auto& [name, payload] : ui->events())
    if (name == "auto-response" || name == "detection") analysis_events.push_back(name + " " + payload);
  ASSERT_EQ(analysis_events.size(), 2u);
  EXPECT_EQ(analysis_events[0].rfind("auto-response {", 0), 0u);
  EXPECT_NE(analysis_events[0].find(R"("kind":"enforced")"), std::string::npos);
  EXPECT_NE(analysis_events[0].find(rule_id), std::string::npos);
  EXPECT_EQ(analysis_events[1].rfind("detection {", 0), 0u);
  EXPECT_NE(analysis_events[1].find(R"("rule_id":"ssh-brute-force")"), std::string::npos);
  EXPECT_NE(analysis_events[1].find(R"("src_ip":"203.0.113.50","process_name":"sshd.exe","matched_count":10)"),
            std::string::npos);

  // An hour later the expiry task takes the rule out of the live list.
  const std::int64_t expiry_ms = (clock->wall_ms() / 1000 + 3600) * 1000;
  bootstrap::testing::VirtualTime vt;
  vt.clock = clock;
  AutoResponseTaskInputs task;
  task.ui = ui;
  task.shell = shell;
  task.responder = std::shared_ptr<AutoResponder>(std::shared_ptr<void>(), &responder);  // this test's, not owned
  task.timing = vt.timing();
  common::CancellationToken stop;
  task.stop = stop;
  vt.on_sleep = [&](std::size_t n) {
    if (n == 0) clock->set_wall_ns((expiry_ms - 1000) * 1'000'000);
    if (n == 1) stop.cancel();
  };
  bootstrap::testing::run_to_end(run_auto_response_task(std::move(task)));
  EXPECT_EQ(rule_ids(*rules.engine_handles.get()->live_rules->load()), std::vector<std::string>{"u1"});
  const auto responses = ui->payloads("auto-response");
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_NE(responses[1].find(R"("kind":"expired")"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::bridge
