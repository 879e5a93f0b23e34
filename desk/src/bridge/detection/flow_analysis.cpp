#include "bridge/detection/flow_analysis.h"

#include <utility>

#include "common/log.h"

namespace quarnel::bridge {

FlowStepHook compose_flow_analysis(FlowAnalysisSteps steps) {
  if (!steps.detections && !steps.baselines && !steps.indicator_matching) return {};
  return [steps = std::move(steps)](const core::FlowEvent& event, const wire::EnrichedPacketEvent& record) {
    if (steps.detections) steps.detections(event, record);
    if (steps.baselines) steps.baselines(event, record);
    if (steps.indicator_matching) steps.indicator_matching(event, record);
  };
}

FlowStepHook make_flow_analysis(FlowAnalysisContext context) {
  if (!context.rules) context.rules = &generated_rule_state();
  if (!context.clock) context.clock = common::system_clock();
  FlowAnalysisSteps steps;
  steps.detections = make_detection_step(context);
  steps.baselines = make_baseline_step(context);
  steps.indicator_matching = make_indicator_matching_step(context);
  return compose_flow_analysis(std::move(steps));
}

}  // namespace quarnel::bridge
