#include "shell/source_components.h"

#include <exception>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bridge/detection/auto_responder.h"
#include "bridge/engine/engine_bridge.h"
#include "bridge/engine/engine_components.h"
#include "bridge/engine/engine_side_tasks.h"
#include "bridge/observation/etw_components.h"
#include "bridge/observation/etw_status.h"
#include "bridge/detection/flow_analysis.h"
#include "bridge/dns/lite_dns_proxy.h"
#include "bridge/observation/observation_components.h"
#include "bridge/sources/pipe_client.h"
#include "bridge/engine/settings_bridge.h"
#include "common/log.h"
#include "config/engine_config.h"
#include "interception/wfp_sweep.h"
#include "monitors/retention_writer.h"
#include "os/wfp.h"
#include "shell/log_tail.h"
#include "shell/restore.h"

namespace quarnel::shell {
namespace {

constexpr std::string_view kBridgeTarget = "engine-bridge";

std::optional<bootstrap::EngineHandles> run_bootstrap(SharedRuntime& runtime, const bridge::EngineParts& parts,
                                                      bootstrap::EngineBootstrapDeps deps,
                                                      std::shared_ptr<core::EngineRuleList> rules,
                                                      common::Sender<core::FlowEvent> monitor,
                                                      common::CancellationToken cancel) {
  // The engine runs with the switches the desktop state's settings go to.
  bridge::hand_engine_parts(parts, deps);
  std::promise<std::optional<bootstrap::EngineHandles>> done;
  auto result = done.get_future();
  boost::asio::co_spawn(
      runtime.context(),
      bootstrap::run_engine_bootstrap(std::move(rules), std::move(monitor), std::move(cancel), {}, std::move(deps)),
      [&done](std::exception_ptr e, bootstrap::EngineHandles handles) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            LOG_ERROR(kBridgeTarget, "engine start-up failed: {}", ex.what());
          } catch (...) {
            LOG_ERROR(kBridgeTarget, "engine start-up failed");
          }
          done.set_value(std::nullopt);
          return;
        }
        done.set_value(std::move(handles));
      });
  return result.get();
}

// Where a data source's packet events go beyond the ring: the state's
// archive and forwarder channels, the forwarders' taken only while the
// state's switch for them is on.
// The engine bridge and the pipe client forward alike.
bridge::FlowForwardChannels forward_channels(EngineState& state) {
  bridge::FlowForwardChannels forward;
  if (const auto* tx = state.retention_sender().get()) forward.retention = *tx;
  forward.retention_dropped = monitors::retention_drop_counter(state.retention_status_cell());
  if (const auto* tx = state.siem_sender().get()) forward.siem = *tx;
  if (const auto* tx = state.webhooks_sender().get()) forward.webhooks = *tx;
  forward.switches = state.forwarding();
  return forward;
}

}  // namespace

void spawn_engine_bridge_task(const std::shared_ptr<EngineState>& state, EngineStarter starter,
                              bridge::EngineBridgeHandOver hand_over) {
  state->engine_run().starting();
  auto shared_hand_over = std::make_shared<bridge::EngineBridgeHandOver>(std::move(hand_over));
  auto shared_starter = std::make_shared<EngineStarter>(std::move(starter));
  bridge::spawn_detached("engine-bridge", [state, shared_hand_over, shared_starter] {
    bridge::EngineBridgeInputs in;
    bridge::take_engine_hand_over(in, std::move(*shared_hand_over));
    in.shell = state->shell();
    in.rules = state->engine_parts()->rules.get();
    bridge::FlowAnalysisContext analysis{in.ui, in.shell, in.rules, nullptr};
    analysis.detectors = state->engine_parts()->detectors.get();
    analysis.responder = state->engine_parts()->responder.get();
    analysis.indicators = state->engine_parts()->indicators;
    in.flow_analysis = bridge::make_flow_analysis(std::move(analysis));
    in.start_side_tasks = [state, shared_starter, ui = in.ui](const bridge::BridgeEngineComponents& engine) {
      bridge::AutoResponseTaskInputs expiry;
      expiry.ui = ui;
      expiry.shell = state->shell();
      // The responder with the whole set it belongs to (its rule state too).
      const auto parts = state->engine_parts();
      expiry.responder = std::shared_ptr<bridge::AutoResponder>(parts, parts->responder.get());
      // The engine's drop counter, read while that engine lives (the task
      // outlives it).
      if (std::weak_ptr<core::PacketFilter> core = engine.flow_core; !core.expired())
        expiry.dropped_events = [core] {
          const auto live = core.lock();
          return live ? live->events_dropped.load(std::memory_order_relaxed) : std::uint64_t{0};
        };
      boost::asio::co_spawn(shared_starter->runtime->context(), bridge::run_auto_response_task(std::move(expiry)),
                            boost::asio::detached);
    };
    in.source_connected = state->engine_parts()->source_connected;
    in.heartbeat_armed = state->engine_parts()->heartbeat_armed;
    in.bootstrap = [state, shared_starter](std::shared_ptr<core::EngineRuleList> rules,
                                           common::Sender<core::FlowEvent> monitor, common::CancellationToken cancel) {
      auto handles = run_bootstrap(*shared_starter->runtime, *state->engine_parts(), shared_starter->deps,
                                   std::move(rules), std::move(monitor), std::move(cancel));
      bridge::BridgeEngineComponents components;
      if (handles) {
        components = bridge::components_from_engine_handles(*handles);
        bridge::publish_engine_cells(shared_starter->cells ? *shared_starter->cells : *state->engine_parts()->cells,
                                     *handles);
      }
      state->engine_run().started(std::move(handles));
      return components;
    };
    in.forward = forward_channels(*state);
    bridge::EngineSideTasks side;
    side.shell = state->shell();
    side.indicators = state->engine_parts()->indicators;
    side.prompt_mode = state->engine_parts()->prompt_mode;
    side.prompt_keys = state->engine_parts()->prompt_keys;
    side.spawn = [runtime = shared_starter->runtime](intelligence::Task<void> task) {
      boost::asio::co_spawn(runtime->context(), std::move(task), boost::asio::detached);
    };
    side.config_threat_intel_enabled = [] { return config::load_engine_config().threat_intel.enabled; };
    bridge::add_engine_side_tasks(in, std::move(side));
    bridge::run_engine_bridge(std::move(in));
    state->engine_run().bridge_ended();
  });
}

std::shared_ptr<bridge::SourceComponents> shell_source_components(const std::shared_ptr<EngineState>& state,
                                                                  const std::shared_ptr<SharedRuntime>& runtime) {
  auto parts = std::make_shared<bridge::SourceComponents>();
  parts->spawn_engine_bridge = [state, runtime](bridge::EngineBridgeHandOver hand_over) {
    spawn_engine_bridge_task(state, EngineStarter{runtime, {}}, std::move(hand_over));
  };
  parts->sweep_all_wfp_filters = [] { return interception::sweep_all_wfp_filters(*os::wfp_engine()); };
  parts->telemetry_pipe_client = [state](const bridge::SourceContext& context,
                                         const std::shared_ptr<bridge::SourceShellState>&) {
    bridge::PipeClientInputs in;
    in.shell = state->shell();
    in.ui = context.ui;
    in.source_connected = state->engine_parts()->source_connected;
    in.heartbeat_armed = state->engine_parts()->heartbeat_armed;
    in.forward = forward_channels(*state);
    bridge::run_pipe_client(std::move(in));
  };
  parts->lite_dns_proxy = [state, runtime](const bridge::SourceContext&, const state::EngineSettings& settings) {
    bridge::LiteProxyEnvironment env;
    env.runtime = runtime->context().get_executor();
    env.diagnostics = state->engine_parts()->dns_diagnostics;
    env.log_tail_push = [](std::string_view level, std::string_view target, std::string message) {
      log_tail_push(level, target, message);
    };
    bridge::start_secure_dns_proxy(settings, std::move(env));
  };
  bridge::add_etw_components(*parts, runtime->context().get_executor());
  bridge::add_observation_components(*parts, state->shell());
  return parts;
}

}  // namespace quarnel::shell
