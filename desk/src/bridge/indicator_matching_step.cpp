// The third analysis step, matching flows against threat indicators, is not
// in this build: its maker gives no step and says so.
#include "bridge/flow_analysis.h"
#include "common/log.h"

namespace quarnel::bridge {

FlowStepHook make_indicator_matching_step(const FlowAnalysisContext&) {
  LOG_WARN(kEngineBridgeLogTarget,
           "indicator matching is not in this build \u2014 flows are not matched against threat indicators");
  return {};
}

}  // namespace quarnel::bridge
