#include "shell/monitor_hooks.h"

#include "bridge/source_context.h"
#include "monitors/canary_ports.h"
#include "monitors/coexistence.h"
#include "common/log.h"
#include "monitors/heartbeat.h"
#include "monitors/siem_forwarder.h"
#include "monitors/webhooks_forwarder.h"
#include "monitors/zephran_bridge.h"
#include "shell/app_host.h"

namespace quarnel::shell {

void install_monitor_hooks(SetupHooks& hooks, const std::shared_ptr<monitors::MonitorThreads>& threads) {
  // The event hub and the shared state live for the whole process; the
  // threads are joined by the exit path before either goes.
  hooks.engine_stats_push = [threads](AppHandle& app, EngineState& state) {
    threads->spawn("engine-stats-push", [ui = &app.events(), shell = state.shell()](const common::CancellationToken& stop) {
      monitors::run_engine_stats_emitter(*ui, shell, {}, stop, monitors::kEngineStatsPeriod);
    });
  };
  hooks.heartbeat_watchdog = [threads](AppHandle&, EngineState& state) {
    threads->spawn("heartbeat-watchdog", [shell = state.shell()](const common::CancellationToken& stop) {
      monitors::run_heartbeat_watchdog(shell, bridge::heartbeat_armed(), common::system_clock(), stop,
                                       monitors::kHeartbeatPeriod);
    });
  };
  hooks.coexistence_poller = [threads](AppHandle& app) {
    threads->spawn("coexistence-poller", [ui = &app.events()](const common::CancellationToken& stop) {
      monitors::run_coexistence_poller(*ui, {}, monitors::coexistence_cell(), stop, monitors::kCoexistencePeriod);
    });
  };
  // The forwarders: each owns the receiving end of its channel; the sender
  // goes into the shared state. Stopping the threads ends them even while
  // senders remain.
  hooks.siem_forwarder = [threads](EngineState& state) -> std::optional<FlowSender> {
    auto [tx, rx] = common::make_channel<wire::SharedPacketEvent>(monitors::kSiemChannelCapacity);
    monitors::SiemForwarderOptions options;
    options.shell = state.shell();
    const bool started = threads->spawn(
        std::string(monitors::kSiemThreadName),
        [rx = std::move(rx), options = std::move(options)](const common::CancellationToken& stop) mutable {
          monitors::run_siem_forwarder(std::move(rx), options, stop);
        });
    if (!started) {
      LOG_ERROR("siem-forward", "spawn named thread: {} could not be started", monitors::kSiemThreadName);
      return std::nullopt;
    }
    return tx;
  };
  hooks.webhooks_forwarder = [threads](EngineState& state) -> std::optional<FlowSender> {
    auto [tx, rx] = common::make_channel<wire::SharedPacketEvent>(monitors::kWebhooksChannelCapacity);
    monitors::WebhooksForwarderOptions options;
    options.shell = state.shell();
    const bool started = threads->spawn(
        std::string(monitors::kWebhooksThreadName),
        [rx = std::move(rx), options = std::move(options)](const common::CancellationToken& stop) mutable {
          monitors::run_webhooks_forwarder(std::move(rx), options, stop);
        });
    if (!started) {
      LOG_ERROR("webhooks", "spawn named thread: {} could not be started", monitors::kWebhooksThreadName);
      return std::nullopt;
    }
    return tx;
  };
  hooks.zephran_bridge = [threads](AppHandle& app) {
    threads->spawn("zephran-bridge", [ui = &app.events()](const common::CancellationToken& stop) {
      monitors::run_zephran_bridge_poller(*ui, monitors::zephran_bridge_cell(), {}, stop,
                                          monitors::kZephranBridgePeriod);
    });
  };
}

void create_canary_registry(EngineState& state) {
  monitors::set_process_canary_registry(
      std::make_shared<monitors::CanaryRegistry>(state.shell(), common::system_clock()));
}

}  // namespace quarnel::shell
