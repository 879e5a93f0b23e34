#include "monitors/heartbeat.h"

#include <string>

#include "common/log.h"
#include "interception/capture_mode.h"
#include "state/status_records.h"

namespace quarnel::monitors {

bool heartbeat_watchdog_tick(state::SharedShellState& shell, std::atomic<bool>& armed, std::uint64_t now_ms) {
  if (!armed.load(std::memory_order_acquire)) return false;
  std::uint64_t last = 0;
  {
    auto s = shell.lock();
    if (s.poisoned()) return false;
    last = s->status.last_heartbeat_ms;
  }
  if (last == 0) return false;
  const std::uint64_t age = now_ms > last ? now_ms - last : 0;
  if (age <= kHeartbeatTimeoutMs) return false;
  armed.store(false, std::memory_order_release);
  {
    auto s = shell.lock();
    if (!s.poisoned()) s->status.pipe_connected = false;
  }
  LOG_WARN(kHeartbeatLogTarget, "heartbeat timed out; source marked disconnected (no synthetic fallback)");
  return true;
}

void run_heartbeat_watchdog(const std::shared_ptr<state::SharedShellState>& shell, std::atomic<bool>& armed,
                            const std::shared_ptr<const common::Clock>& clock, const common::CancellationToken& stop,
                            std::chrono::milliseconds period) {
  const auto time = clock ? clock : common::system_clock();
  while (!stop.wait_for(period)) {
    const auto ms = time->wall_ms();
    (void)heartbeat_watchdog_tick(*shell, armed, ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
  }
}

std::optional<state::EngineStats> engine_stats_snapshot(state::SharedShellState& shell, const EngineStatsInputs& in) {
  state::EngineStats stats;
  {
    auto s = shell.lock();
    if (s.poisoned()) return std::nullopt;
    stats = s->stats;
  }
  const std::uint8_t mode = in.capture_state ? in.capture_state() : 0;
  if (mode >= 1 && mode <= 4) {
    stats.capture_mode = std::string(interception::capture_mode_text(static_cast<interception::CaptureMode>(mode)));
    const bool deep = in.deep_inspection && in.deep_inspection();
    stats.deep_inspection_degraded = deep && (mode == 3 || mode == 4);
  }
  return stats;
}

void run_engine_stats_emitter(state::UiEventSink& ui, const std::shared_ptr<state::SharedShellState>& shell,
                              const EngineStatsInputs& in, const common::CancellationToken& stop,
                              std::chrono::milliseconds period) {
  while (!stop.wait_for(period)) {
    const auto stats = engine_stats_snapshot(*shell, in);
    if (!stats) continue;
    (void)ui.emit("engine-stats", state::status_json_text(state::serialize_engine_stats, *stats));
  }
}

}  // namespace quarnel::monitors
