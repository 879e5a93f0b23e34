// The engine bridge's analysis of each flow event, after the event has been
// counted, shown and kept: first the behaviour detections with their
// automatic response, then the program's baseline and its anomalies, then
// the matching against threat indicators with the automatic blocking of a
// matched address. Each is a named step built by its own maker; the composer
// only runs the present steps in that order, one event at a time, on the
// bridge's thread.
//
// make_flow_analysis builds the steps afresh for every run of the bridge, so
// what a step learns per run (the baselines) starts empty with the engine;
// what outlives the run (the desktop state's detection windows, the automatic
// responder) is reached by the step, not owned by it. A maker whose step is
// not in this build gives an empty step and says so once in the log; the
// composer then leaves that step out rather than report anything for it.
#pragma once

#include <memory>

#include "bridge/engine/engine_bridge.h"
#include "common/clock.h"
#include "common/once_cell.h"
#include "intelligence/ioc_registry.h"

namespace quarnel::bridge {

// The steps keep their windows and ages in nanoseconds of the clock.
inline constexpr std::int64_t kNsPerSec = 1'000'000'000;

class DetectorState;
class AutoResponder;

// What the steps of one bridge run share.
struct FlowAnalysisContext {
  std::shared_ptr<state::UiEventSink> ui;      // none: nothing is emitted
  std::shared_ptr<SharedBridgeState> shell;    // the operator's choices and counters
  GeneratedRuleState* rules = nullptr;         // the desktop state's; the analysis's own when null
  std::shared_ptr<const common::Clock> clock;  // the system's when null
  DetectorState* detectors = nullptr;          // the desktop state's; the process's own when null
  AutoResponder* responder = nullptr;          // the desktop state's; the analysis's own when null
  // The desktop state's indicator registry cell, which the bridge's start
  // fills (EngineSideTasks::indicators); none: no indicator matching.
  std::shared_ptr<common::OnceCell<intelligence::IocRegistry>> indicators;
};

struct FlowAnalysisSteps {
  FlowStepHook detections;          // behaviour detections, each hit offered to automatic response
  FlowStepHook baselines;           // the program's baseline, scored and then updated
  FlowStepHook indicator_matching;  // threat indicators and the automatic block of a matched address
};

// One hook that runs the present steps in the order above.
FlowStepHook compose_flow_analysis(FlowAnalysisSteps steps);

// The three steps of one bridge run over `context`, composed.
FlowStepHook make_flow_analysis(FlowAnalysisContext context);

// The makers of the steps; each gives an empty step when it is not in this
// build.
FlowStepHook make_detection_step(const FlowAnalysisContext& context);
FlowStepHook make_baseline_step(const FlowAnalysisContext& context);
FlowStepHook make_indicator_matching_step(const FlowAnalysisContext& context);

}  // namespace quarnel::bridge
