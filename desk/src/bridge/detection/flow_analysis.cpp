#include "bridge/detection/flow_analysis.h"

#include <utility>

#include "bridge/detection/auto_responder.h"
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
  if (!context.clock) context.clock = common::system_clock();
  // An analysis run without a desktop state keeps a rule state and a
  // responder of its own, alive as long as its steps.
  std::shared_ptr<GeneratedRuleState> own_rules;
  std::shared_ptr<AutoResponder> own_responder;
  if (!context.rules) {
    own_rules = std::make_shared<GeneratedRuleState>();
    context.rules = own_rules.get();
  }
  if (!context.responder) {
    own_responder = std::make_shared<AutoResponder>(*context.rules, context.clock);
    context.responder = own_responder.get();
  }
  FlowAnalysisSteps steps;
  steps.detections = make_detection_step(context);
  steps.baselines = make_baseline_step(context);
  steps.indicator_matching = make_indicator_matching_step(context);
  FlowStepHook analysis = compose_flow_analysis(std::move(steps));
  if (!analysis || (!own_rules && !own_responder)) return analysis;
  return [analysis = std::move(analysis), own_rules, own_responder](const core::FlowEvent& event,
                                                                    const wire::EnrichedPacketEvent& record) {
    analysis(event, record);
  };
}

}  // namespace quarnel::bridge
