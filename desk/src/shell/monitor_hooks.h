// The set-up's monitor hooks filled with this build's monitors.
//
// Each hook starts its thread on the run's MonitorThreads, so the exit path
// stops all of them with one call: "engine-stats-push" and
// "heartbeat-watchdog" over the shared state, "coexistence-poller" and
// "zephran-bridge" with the application's event hub. The process-wide
// canary registry is created here too, over the shared state's ring.
#pragma once

#include <memory>

#include "monitors/monitor_threads.h"
#include "shell/setup.h"

namespace quarnel::shell {

void install_monitor_hooks(SetupHooks& hooks, const std::shared_ptr<monitors::MonitorThreads>& threads);

// Creates the canary registry of `state`, over its ring.
void create_canary_registry(EngineState& state);

}  // namespace quarnel::shell
