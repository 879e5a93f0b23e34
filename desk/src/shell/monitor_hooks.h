// The set-up's monitor hooks filled with this build's monitors.
//
// Each hook starts its thread on the run's MonitorThreads, so the exit path
// stops all of them with one call: "engine-stats-push" and
// "heartbeat-watchdog" over the shared state, "coexistence-poller" and
// "zephran-bridge" with the application's event hub. The process-wide
// canary registry is created here too, over the shared state's ring.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/cancel.h"
#include "monitors/monitor_threads.h"
#include "shell/engine_state.h"
#include "shell/setup.h"

namespace quarnel::shell {

void install_monitor_hooks(SetupHooks& hooks, const std::shared_ptr<monitors::MonitorThreads>& threads);

using FlowReceiver = common::Receiver<wire::SharedPacketEvent>;

// A forwarder thread on `threads`, owning the only receiving end of a new
// channel of `capacity`; the sender is returned for the shared state. Stopping
// the threads ends it even while senders remain.
std::optional<FlowSender> start_forwarder(
    monitors::MonitorThreads& threads, std::string_view name, std::string_view log_target, std::size_t capacity,
    std::function<void(FlowReceiver, const common::CancellationToken&)> body);

// Creates the canary registry of `state`, over its ring.
void create_canary_registry(EngineState& state);

}  // namespace quarnel::shell
