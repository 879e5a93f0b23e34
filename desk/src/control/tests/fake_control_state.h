// The desktop's shared state as the control pipe server reads it, for the
// server's tests: one mutex around the records, each turned into its value
// tree under it, with switches that make a record fail.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/control_pipe_server.h"
#include "state/app_rule_json.h"
#include "state/status_records.h"

namespace quarnel::control::testing {

class FakeState final : public ControlPipeState {
 public:
  common::Result<nlohmann::json> engine_status_value() override {
    std::lock_guard lock(mu);
    if (fail_status) return common::fail("status record unavailable");
    return state::engine_status_to_value(status);
  }
  common::Result<nlohmann::json> user_rules_value() override {
    std::lock_guard lock(mu);
    return state::user_rules_to_value(rules);
  }
  common::Result<nlohmann::json> engine_stats_value() override {
    std::lock_guard lock(mu);
    if (fail_stats) return common::fail("invalid UTF-8 in capture_mode");
    return state::engine_stats_to_value(stats);
  }
  common::Result<nlohmann::json> intel_stats_value() override {
    std::lock_guard lock(mu);
    return state::intel_stats_to_value(intel.last_updated, intel.entry_count);
  }
  bool pipe_client_started() const override { return pipe_client; }
  std::uint8_t wfp_narration_state() const override { return narration; }
  interception::CaptureMetrics::Snapshot capture_metrics() const override {
    std::lock_guard lock(mu);
    return metrics;
  }

  mutable std::mutex mu;
  state::EngineStatus status;
  interception::CaptureMetrics::Snapshot metrics;
  state::EngineStats stats;
  state::IntelStats intel;
  std::vector<state::AppUserRule> rules;
  bool fail_status = false;
  bool fail_stats = false;
  std::atomic<bool> pipe_client{false};
  std::atomic<std::uint8_t> narration{0};
};

}  // namespace quarnel::control::testing
