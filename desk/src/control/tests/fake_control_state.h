// The desktop's shared state as the control pipe server reads it, for the
// server's tests: one mutex around the records, each copied out under it,
// with switches that make a record fail.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "control/control_pipe_server.h"
#include "state/app_user_rule.h"
#include "state/status_records.h"

namespace quarnel::control::testing {

class FakeState final : public ControlPipeState {
 public:
  common::Result<state::EngineStatus> engine_status() override {
    std::lock_guard lock(mu);
    if (fail_status) return common::fail("status record unavailable");
    return status;
  }
  common::Result<std::vector<state::AppUserRule>> user_rules() override {
    std::lock_guard lock(mu);
    return rules;
  }
  common::Result<state::EngineStats> engine_stats() override {
    std::lock_guard lock(mu);
    if (fail_stats) return common::fail("invalid UTF-8 in capture_mode");
    return stats;
  }
  common::Result<state::IntelStats> intel_stats() override {
    std::lock_guard lock(mu);
    return intel;
  }
  EngineSnapshot engine_snapshot() override {
    std::lock_guard lock(mu);
    return EngineSnapshot{metrics, conservation, pipe_client.load(), narration.load()};
  }

  mutable std::mutex mu;
  state::EngineStatus status;
  interception::CaptureMetrics::Snapshot metrics;
  std::optional<core::ConservationSnapshot> conservation;
  state::EngineStats stats;
  state::IntelStats intel;
  std::vector<state::AppUserRule> rules;
  bool fail_status = false;
  bool fail_stats = false;
  std::atomic<bool> pipe_client{false};
  std::atomic<std::uint8_t> narration{0};
};

}  // namespace quarnel::control::testing
