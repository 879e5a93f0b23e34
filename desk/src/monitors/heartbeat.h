// The heartbeat watchdog and the engine-stats emitter.
//
// "heartbeat-watchdog" looks once a second whether the armed data source is
// still delivering heartbeats: when the latest is more than 5 seconds old it
// clears the arming flag, marks the pipe disconnected in the shared status
// and warns once. It never starts another source. A data source arms the
// flag again when it (re)connects; and when heartbeats resume on the same
// connection after a stall, the watchdog re-arms itself (and gives back the
// connected mark it took), so a later stall of that connection is reported
// too instead of going unseen for the rest of it.
//
// "engine-stats-push" sends the engine statistics to the user interface once
// a second as "engine-stats", with the capture mode the packet pump of the
// in-process engine published laid over the record's own.
//
// Both take the ShellState lock for one copy or one change, never while
// logging or emitting; a poisoned lock skips that second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/cancel.h"
#include "common/clock.h"
#include "state/shell_state.h"
#include "state/ui_events.h"

namespace quarnel::monitors {

inline constexpr std::chrono::seconds kHeartbeatPeriod{1};
inline constexpr std::uint64_t kHeartbeatTimeoutMs = 5'000;
inline constexpr std::chrono::seconds kEngineStatsPeriod{1};
inline constexpr std::string_view kHeartbeatLogTarget = "pipe-client";

// What the watchdog remembers between looks: the stall it declared and has
// not yet seen end.
struct HeartbeatWatch {
  std::optional<std::uint64_t> stalled_heartbeat_ms;  // the heartbeat it timed out on
  bool pipe_was_connected = false;                    // the mark it cleared
};

enum class HeartbeatVerdict : std::uint8_t { quiet, timed_out, resumed };

// One look.
HeartbeatVerdict heartbeat_watchdog_tick(state::SharedShellState& shell, std::atomic<bool>& armed,
                                         HeartbeatWatch& watch, std::uint64_t now_ms);

void run_heartbeat_watchdog(const std::shared_ptr<state::SharedShellState>& shell, std::atomic<bool>& armed,
                            const std::shared_ptr<const common::Clock>& clock, const common::CancellationToken& stop,
                            std::chrono::milliseconds period);

struct EngineStatsInputs {
  // The in-process engine's capture mode, 0..4 (0: none chosen, nothing laid
  // over); empty: 0.
  std::function<std::uint8_t()> capture_state;
  // The operator's deep-inspection switch; empty: off.
  std::function<bool()> deep_inspection;
};

// The payload record of one second; none when the lock is poisoned.
std::optional<state::EngineStats> engine_stats_snapshot(state::SharedShellState& shell, const EngineStatsInputs& in);

void run_engine_stats_emitter(state::UiEventSink& ui, const std::shared_ptr<state::SharedShellState>& shell,
                              const EngineStatsInputs& in, const common::CancellationToken& stop,
                              std::chrono::milliseconds period);

}  // namespace quarnel::monitors
