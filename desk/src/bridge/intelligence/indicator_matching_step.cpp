// The third analysis step: matching each flow against the threat indicators
// of the registry the bridge published at engine start into the desktop
// state's cell (FlowAnalysisContext::indicators), with the automatic
// block of a matched address (bridge/intelligence/intel_match.h).
#include <optional>

#include "bridge/detection/flow_analysis.h"
#include "bridge/intelligence/intel_bridge.h"
#include "bridge/intelligence/intel_match.h"

namespace quarnel::bridge {

FlowStepHook make_indicator_matching_step(const FlowAnalysisContext& context) {
  // The registry is published by the bridge's start, after this step is
  // made and before its first event; the matcher is made on first use.
  auto matcher = std::make_shared<std::optional<IndicatorMatcher>>();
  return [matcher, ui = context.ui, rules = context.rules, clock = context.clock, cell = context.indicators](
             const core::FlowEvent&, const wire::EnrichedPacketEvent& record) {
    if (!*matcher) {
      const intelligence::IocRegistry* registry = cell ? cell->get() : nullptr;
      if (!registry) return;  // no registry published for this state: nothing to match against
      matcher->emplace(IndicatorMatchDeps{*registry, ui, rules, clock, nullptr, nullptr});
    }
    (*matcher)->match(record);
  };
}

}  // namespace quarnel::bridge
