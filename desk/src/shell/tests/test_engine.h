// An in-process engine started the way the desktop starts one (the engine
// bridge task over a desktop state), with nothing leaving the machine: the
// loopback configuration, no elevation, no VPN, no indicator feeds and fake
// connection tables.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "bootstrap/tests/engine_runtime.h"
#include "shell/engine_state.h"
#include "shell/source_components.h"

namespace quarnel::shell::testing {

class NoFeeds final : public bootstrap::IocFeedRefresher {
 public:
  bootstrap::Task<bootstrap::IocRefreshSummary> refresh() override { co_return bootstrap::IocRefreshSummary{}; }
};

class NoEvents final : public state::UiEventSink {
 public:
  common::Result<void> emit(std::string_view, std::string_view) override { return {}; }
};

// The starter of an engine over `cfg` on `runtime`, publishing into `cells`.
inline EngineStarter loopback_engine_starter(std::shared_ptr<SharedRuntime> runtime, config::Config cfg,
                                             bridge::EngineCells* cells) {
  EngineStarter starter;
  starter.runtime = std::move(runtime);
  starter.cells = cells;
  starter.deps.load_config = [cfg = std::move(cfg)] { return cfg; };
  starter.deps.is_process_elevated = [] { return false; };
  starter.deps.detect_vpn = [] { return std::optional<platform::VpnDnsAdapter>{}; };
  starter.deps.new_ioc_registry = [](std::vector<config::StartupCustomFeed>) { return std::make_shared<NoFeeds>(); };
  starter.deps.tables = std::make_shared<os::FakeConnectionTables>();
  return starter;
}

// Runs the engine bridge task of `state` with `starter`; the engine comes up
// on the runtime while this returns.
inline void spawn_test_engine(const std::shared_ptr<EngineState>& state, EngineStarter starter) {
  bridge::EngineBridgeHandOver hand_over;
  hand_over.context.ui = std::make_shared<NoEvents>();
  hand_over.state =
      std::shared_ptr<bridge::SourceShellState>(state, static_cast<bridge::SourceShellState*>(state.get()));
  spawn_engine_bridge_task(state, std::move(starter), std::move(hand_over));
}

}  // namespace quarnel::shell::testing
