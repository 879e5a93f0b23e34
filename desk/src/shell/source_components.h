// The data sources' components as this build has them.
//
// The desktop fills bridge::SourceComponents once at set-up. This file fills
// the entries the shell owns: the engine bridge task, which runs the engine
// start-up (bootstrap::run_engine_bootstrap) on the shared runtime and then
// the bridge loop on its own thread ("engine-bridge"), and the sweep of
// stale WFP filters; the ETW host, the process-name hook, the ETW DNS
// observer and its status task come from bridge/observation/etw_components.h, the
// observation pollers from bridge/observation/observation_components.h. Entries
// of components that are not in this build stay empty, and their starters
// say so.
#pragma once

#include <memory>

#include "bridge/engine/engine_cells.h"
#include "bridge/sources/source_context.h"
#include "shell/engine_state.h"
#include "shell/runtime.h"

namespace quarnel::shell {

// How the engine bridge task starts the engine; the default runs
// bootstrap::run_engine_bootstrap with the process's configuration.
struct EngineStarter {
  std::shared_ptr<SharedRuntime> runtime;
  bootstrap::EngineBootstrapDeps deps;
  // Where the started engine's store and redirect slot are published for
  // the router-advertisement monitor; none: the process's cells.
  bridge::EngineCells* cells = nullptr;
};

// The bridge task: marks the engine run as starting, then on "engine-bridge"
// runs the bridge loop over the engine start-up; the run slot records the
// engine's handles (so the exit can stop it) and the loop's end.
void spawn_engine_bridge_task(const std::shared_ptr<EngineState>& state, EngineStarter starter,
                              bridge::EngineBridgeHandOver hand_over);

std::shared_ptr<bridge::SourceComponents> shell_source_components(const std::shared_ptr<EngineState>& state,
                                                                  const std::shared_ptr<SharedRuntime>& runtime);

}  // namespace quarnel::shell
