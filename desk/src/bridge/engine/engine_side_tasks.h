// The engine bridge's prompt step and the side tasks of its start, added to
// its inputs in one place: the connection-prompt step and, once the engine
// start-up has returned (before the first event), the held-flow expiry task,
// the indicator registry with the operator's indicators and feeds restored
// into it, and the feed task. The registry goes into the desktop state's
// cell (EngineSideTasks::indicators), where the indicator matching step of
// the flow analysis (make_indicator_matching_step) and the commands find it.
//
// The expiry task runs on a thread of its own for the rest of the process
// (nothing stops it when the bridge ends); the feed task runs on the shared
// runtime.
#pragma once

#include <functional>
#include <memory>

// `spawn` takes Tasks by value: whoever fills or calls it needs the type whole.
#include <boost/asio/awaitable.hpp>

#include "bridge/engine/engine_bridge.h"
#include "bridge/intelligence/intel_bridge.h"
#include "bridge/rules/connection_prompt.h"
#include "bridge/intelligence/intel_match.h"
#include "bridge/intelligence/intel_restore.h"
#include "intelligence/ioc_refresh.h"

namespace quarnel::bridge {

struct EngineSideTasks {
  std::shared_ptr<state::SharedShellState> shell;
  // Runs a task on the shared runtime; without it no feed task is started.
  std::function<void(intelligence::Task<void>)> spawn;
  // The engine configuration's threat_intel.enabled, read at engine start.
  std::function<bool()> config_threat_intel_enabled;
  // Where the operator's stores are; the data directory's when unset.
  std::optional<IntelStorePaths> intel_paths;
  // The desktop state's indicator registry cell (EngineParts::indicators):
  // its first engine's registry stays there for later runs. None: a cell of
  // this run's own, which nothing else reads.
  std::shared_ptr<IndicatorRegistryCell> indicators;
  // The desktop state's prompt-mode switch and announced connection keys
  // (EngineParts); without both no connection is prompted for.
  std::shared_ptr<std::atomic<bool>> prompt_mode;
  std::shared_ptr<PromptKeySet> prompt_keys;
  std::shared_ptr<const common::Clock> clock = common::system_clock();
  // Starts the held-flow expiry's thread; a detached "held-flow-expiry"
  // thread when unset. The expiry stops only when this token fires, which
  // the desktop never does.
  std::function<void(std::function<void()>)> start_expiry;
  common::CancellationToken expiry_cancel;
};

// Adds the prompt step and the start-up work to `in` (after its
// user-interface sink is set); the start-up work runs after whatever side
// tasks `in` already starts.
void add_engine_side_tasks(EngineBridgeInputs& in, EngineSideTasks tasks);

}  // namespace quarnel::bridge
