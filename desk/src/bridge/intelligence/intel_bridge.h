// The threat-intelligence side of the engine bridge: the indicator registry
// cell, the registry the bridge creates and restores at engine
// start, the refresh the operator asks for, and the view of the desktop's
// shared state that the feed tasks write (the last refresh and the per-feed
// status list).
#pragma once

#include <memory>

#include "bridge/intelligence/intel_restore.h"
#include "common/clock.h"
#include "common/once_cell.h"
#include "intelligence/ioc_refresh.h"
#include "intelligence/ioc_registry.h"
#include "state/shell_state.h"
#include "state/ui_events.h"

namespace quarnel::bridge {

// Where a desktop state's indicator registry is published: set once by the
// first engine start of that state (EngineParts::indicators); the
// custom-indicator and feed commands and the matching step reach it there.
using IndicatorRegistryCell = common::OnceCell<intelligence::IocRegistry>;

// Creates a registry with the two built-in feeds, offers it to `cell` (an
// earlier registry stays) and restores the operator's indicators and feeds
// into the cell's registry. Returns that registry.
intelligence::IocRegistry publish_indicator_registry(IndicatorRegistryCell& cell,
                                                     const IntelStorePaths& paths,
                                                     intelligence::IocRegistryOptions options);

// The shared state's form of the feed tasks' records.
state::IntelStats to_shell_intel_stats(const intelligence::IntelStats& stats);
std::vector<state::ThreatFeedPreset> to_threat_feed_presets(std::vector<intelligence::FeedStatus> statuses);

// The feed tasks' view of ShellState: each call one short critical section;
// a poisoned lock skips the update.
class ShellIntelStatus final : public intelligence::IntelStatusSink {
 public:
  explicit ShellIntelStatus(std::shared_ptr<state::SharedShellState> shell) : shell_(std::move(shell)) {}
  void store_intel_stats(const intelligence::IntelStats& stats) override;
  void replace_feed_statuses(std::vector<intelligence::FeedStatus> statuses) override;

 private:
  std::shared_ptr<state::SharedShellState> shell_;
};

// The user interface as the feed tasks emit to it; events are dropped
// without a sink.
intelligence::EventEmitter ui_event_emitter(std::shared_ptr<state::UiEventSink> ui);

// One refresh on the operator's request: refreshes every feed, then records
// the refresh (count and time, "intel-feed-refreshed") and the per-feed
// statuses. Reports nothing else.
intelligence::Task<void> run_intel_refresh(intelligence::EventEmitter emit, intelligence::IocRegistry registry,
                                           std::shared_ptr<intelligence::IntelStatusSink> state,
                                           std::shared_ptr<const common::Clock> clock);
// The same on the calling thread (a runtime of its own), returning when the
// refresh has been recorded; for a command's background task.
void run_intel_refresh_blocking(intelligence::EventEmitter emit, intelligence::IocRegistry registry,
                                std::shared_ptr<intelligence::IntelStatusSink> state,
                                std::shared_ptr<const common::Clock> clock);

}  // namespace quarnel::bridge
