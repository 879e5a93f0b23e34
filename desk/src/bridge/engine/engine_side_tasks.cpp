#include "bridge/engine/engine_side_tasks.h"

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "bridge/rules/connection_prompt.h"
#include "bridge/intelligence/intel_bridge.h"
#include "bridge/intelligence/intel_restore.h"
#include "common/log.h"

namespace quarnel::bridge {

void add_engine_side_tasks(EngineBridgeInputs& in, EngineSideTasks tasks) {
  ConnectionPromptDeps prompt{in.ui, tasks.prompt_keys.get(), tasks.prompt_mode.get(), tasks.clock};
  // The step holds the keys and the switch its dependencies point at.
  in.connection_prompt = [prompt, keys = tasks.prompt_keys, mode = tasks.prompt_mode](
                             const core::FlowEvent& event, const wire::EnrichedPacketEvent& record) {
    (void)prompt_for_connection(event, record, prompt);
  };

  in.start_side_tasks = [before = std::move(in.start_side_tasks), tasks = std::move(tasks), ui = in.ui](
                             const BridgeEngineComponents& engine) {
    if (before) before(engine);
    if (engine.flow_core_lock && engine.flow_core) {
      auto expiry = [lock = engine.flow_core_lock, core = engine.flow_core, cancel = tasks.expiry_cancel] {
        run_held_flow_expiry(lock, core, cancel);
      };
      if (tasks.start_expiry) {
        tasks.start_expiry(std::move(expiry));
      } else {
        spawn_detached("held-flow-expiry", std::move(expiry));
      }
    }

    intelligence::IocRegistryOptions options;
    options.clock = tasks.clock;
    const auto cell = tasks.indicators ? tasks.indicators : std::make_shared<IndicatorRegistryCell>();
    const auto registry = publish_indicator_registry(
        *cell, tasks.intel_paths ? *tasks.intel_paths : intel_store_paths(), std::move(options));

    const bool marker_absent = is_threat_intel_enabled();
    const bool configured = tasks.config_threat_intel_enabled ? tasks.config_threat_intel_enabled() : true;
    if (tasks.spawn) {
      tasks.spawn(intelligence::run_ioc_feed_task(ui_event_emitter(ui), registry,
                                                  std::make_shared<ShellIntelStatus>(tasks.shell),
                                                  configured && marker_absent, marker_absent));
    } else {
      LOG_WARN(kIntelLogTarget, "no runtime for the indicator feed task in this build \u2014 feeds are not fetched");
    }
  };
}

}  // namespace quarnel::bridge
