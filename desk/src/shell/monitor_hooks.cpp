#include "shell/monitor_hooks.h"

#include "bridge/engine/settings_bridge.h"
#include "bridge/sources/source_context.h"
#include "commands/bounded_lookup.h"
#include "intelligence/feed_fetch.h"
#include "monitors/canary_ports.h"
#include "monitors/coexistence.h"
#include "common/log.h"
#include "monitors/heartbeat.h"
#include "monitors/siem_forwarder.h"
#include "monitors/webhooks_forwarder.h"
#include "monitors/zephran_bridge.h"
#include "shell/app_host.h"

namespace quarnel::shell {

std::optional<FlowSender> start_forwarder(
    monitors::MonitorThreads& threads, std::string_view name, std::string_view log_target, std::size_t capacity,
    std::function<void(FlowReceiver, const common::CancellationToken&)> body) {
  auto [tx, rx] = common::make_channel<wire::SharedPacketEvent>(capacity);
  // The receiver is moved, never copied, into the body: a copy would be a
  // second receiving end, and the body's close() at a stop would then not
  // be the last one and hand back nothing of what is still queued.
  const bool started = threads.spawn(std::string(name), [rx = std::move(rx), body = std::move(body)](
                                                            const common::CancellationToken& stop) mutable {
    body(std::move(rx), stop);
  });
  if (!started) {
    common::log(common::LogLevel::Error, log_target, "spawn named thread: {} could not be started", name);
    return std::nullopt;
  }
  return tx;
}

namespace {

// The forwarders' network: a silent name server costs a flush at most a few
// seconds (and a stop no longer than that), not the resolver's own time-outs.
constexpr std::chrono::milliseconds kForwardLookupLimit{3000};
monitors::ForwardNet forwarder_net() {
  monitors::ForwardNet net;
  net.resolve = commands::with_lookup_time_limit(intelligence::system_feed_resolver, kForwardLookupLimit);
  return net;
}

}  // namespace

void install_monitor_hooks(SetupHooks& hooks, const std::shared_ptr<monitors::MonitorThreads>& threads) {
  // The event hub and the shared state live for the whole process; the
  // threads are joined by the exit path before either goes.
  hooks.engine_stats_push = [threads](AppHandle& app, EngineState& state) {
    monitors::EngineStatsInputs inputs;
    // The mode of the engine this desktop started last.
    inputs.capture_state = [run = &state.engine_run()] { return run->capture_mode(); };
    inputs.deep_inspection = [switches = state.engine_parts()->enforcer] {
      return switches->deep_inspection_permitted.load(std::memory_order_relaxed);
    };
    threads->spawn("engine-stats-push", [ui = &app.events(), shell = state.shell(),
                                         inputs = std::move(inputs)](const common::CancellationToken& stop) {
      monitors::run_engine_stats_emitter(*ui, shell, inputs, stop, monitors::kEngineStatsPeriod);
    });
  };
  hooks.heartbeat_watchdog = [threads](AppHandle&, EngineState& state) {
    threads->spawn("heartbeat-watchdog", [shell = state.shell(), armed = state.engine_parts()->heartbeat_armed](
                                             const common::CancellationToken& stop) {
      monitors::run_heartbeat_watchdog(shell, *armed, common::system_clock(), stop,
                                       monitors::kHeartbeatPeriod);
    });
  };
  hooks.coexistence_poller = [threads](AppHandle& app) {
    threads->spawn("coexistence-poller", [ui = &app.events()](const common::CancellationToken& stop) {
      monitors::run_coexistence_poller(*ui, {}, monitors::coexistence_cell(), stop, monitors::kCoexistencePeriod);
    });
  };
  hooks.siem_forwarder = [threads](EngineState& state) {
    monitors::SiemForwarderOptions options;
    options.shell = state.shell();
    options.switches = &state.forwarding_switches();
    options.net = forwarder_net();
    return start_forwarder(*threads, monitors::kSiemThreadName, monitors::kSiemLogTarget,
                           monitors::kSiemChannelCapacity, [options](FlowReceiver rx, const common::CancellationToken& stop) {
                             monitors::run_siem_forwarder(std::move(rx), options, stop);
                           });
  };
  hooks.webhooks_forwarder = [threads](EngineState& state) {
    monitors::WebhooksForwarderOptions options;
    options.shell = state.shell();
    options.switches = &state.forwarding_switches();
    options.net = forwarder_net();
    return start_forwarder(*threads, monitors::kWebhooksThreadName, monitors::kWebhooksLogTarget,
                           monitors::kWebhooksChannelCapacity,
                           [options](FlowReceiver rx, const common::CancellationToken& stop) {
                             monitors::run_webhooks_forwarder(std::move(rx), options, stop);
                           });
  };
  hooks.zephran_bridge = [threads](AppHandle& app) {
    threads->spawn("zephran-bridge", [ui = &app.events()](const common::CancellationToken& stop) {
      monitors::run_zephran_bridge_poller(*ui, monitors::zephran_bridge_cell(), {}, stop,
                                          monitors::kZephranBridgePeriod);
    });
  };
}

void create_canary_registry(EngineState& state) {
  (void)state.canary_registry_slot().set(
      std::make_shared<monitors::CanaryRegistry>(state.shell(), common::system_clock()));
}

}  // namespace quarnel::shell
