#include "bridge/flow_analysis.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarnel::bridge
