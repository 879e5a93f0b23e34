#include "monitors/heartbeat.h"

#include <string>

#include "common/log.h"
#include "interception/capture_mode.h"
#include "state/status_records.h"

namespace quarnel::monitors {

HeartbeatVerdict heartbeat_watchdog_tick(state::SharedShellState& shell, std::atomic<bool>& armed,
                                         HeartbeatWatch& watch, std::uint64_t now_ms) {
  if (!armed.load(std::memory_order_acquire)) {
    // Disarmed by a stall of ours: a newer heartbeat means the source is
    // delivering again on the same connection.
    if (!watch.stalled_heartbeat_ms) return HeartbeatVerdict::quiet;
    {
      auto s = shell.lock();
      if (s.poisoned() || s->status.last_heartbeat_ms <= *watch.stalled_heartbeat_ms) return HeartbeatVerdict::quiet;
      bool expected = false;
      if (!armed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        watch = {};  // a source armed it meanwhile: its own start
        return HeartbeatVerdict::quiet;
      }
      if (watch.pipe_was_connected) s->status.pipe_connected = true;
    }
    watch = {};
    LOG_INFO(kHeartbeatLogTarget, "heartbeats resumed; watchdog re-armed");
    return HeartbeatVerdict::resumed;
  }
  // Armed (by a source, or re-armed): any earlier stall is over.
  watch = {};
  std::uint64_t last = 0;
  {
    auto s = shell.lock();
    if (s.poisoned()) return HeartbeatVerdict::quiet;
    last = s->status.last_heartbeat_ms;
  }
  if (last == 0) return HeartbeatVerdict::quiet;
  const std::uint64_t age = now_ms > last ? now_ms - last : 0;
  if (age <= kHeartbeatTimeoutMs) return HeartbeatVerdict::quiet;
  armed.store(false, std::memory_order_release);
  watch.stalled_heartbeat_ms = last;
  {
    auto s = shell.lock();
    if (!s.poisoned()) {
      watch.pipe_was_connected = s->status.pipe_connected;
      s->status.pipe_connected = false;
    }
  }
  LOG_WARN(kHeartbeatLogTarget, "heartbeat timed out; source marked disconnected (no synthetic fallback)");
  return HeartbeatVerdict::timed_out;
}

void run_heartbeat_watchdog(const std::shared_ptr<state::SharedShellState>& shell, std::atomic<bool>& armed,
                            const std::shared_ptr<const common::Clock>& clock, const common::CancellationToken& stop,
                            std::chrono::milliseconds period) {
  const auto time = clock ? clock : common::system_clock();
  HeartbeatWatch watch;
  while (!stop.wait_for(period)) {
    const auto ms = time->wall_ms();
    (void)heartbeat_watchdog_tick(*shell, armed, watch, ms > 0 ? static_cast<std::uint64_t>(ms) : 0);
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
