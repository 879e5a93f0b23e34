// What the read-only control pipe answers, and from what.
//
// The desktop hands the server two things: its shared records (status,
// statistics, the indicator summary, the rule list), each copied out under
// the desktop's own lock, and an engine snapshot, a plain struct of the
// running engine's figures that the desktop fills from its engine handles.
// The protocol reads nothing else: no process-wide engine cell, so two
// engines (or a test) never see each other's figures.
//
// Every reply is a declared record (common/typed_read.h) written once, by
// its declaration, straight into the frame's text: keys in ascending byte
// order, the order the pipe's replies have always had. Nothing is written,
// parsed back and edited.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/typed_read.h"
#include "core/conservation_cell.h"
#include "interception/capture_metrics.h"
#include "state/app_user_rule.h"
#include "state/status_records.h"

namespace quarnel::control {

inline constexpr std::uint32_t kControlProto = 1;
inline constexpr std::string_view kAppVersion = "1.0.3";

// The running engine's figures, as the desktop saw them when it filled this.
struct EngineSnapshot {
  // The capture counters of the engine this process runs (all 0 while none
  // has started).
  interception::CaptureMetrics::Snapshot metrics;
  // The latest conservation sample; none before the first.
  std::optional<core::ConservationSnapshot> conservation;
  // Whether the telemetry pipe client runs in this process.
  bool pipe_client_started = false;
  // The WFP enforcer's narration (core::WfpNarrationState as its number).
  std::uint8_t wfp_narration_state = 0;
};

// What the server reads of the desktop. Each call copies its record out
// under the desktop's lock and lets go; no reply is written while it is held.
// A failure (a poisoned lock) is answered with err "serialize: <message>".
class ControlPipeState {
 public:
  virtual ~ControlPipeState() = default;
  virtual common::Result<state::EngineStatus> engine_status() = 0;
  virtual common::Result<std::vector<state::AppUserRule>> user_rules() = 0;
  virtual common::Result<state::EngineStats> engine_stats() = 0;
  virtual common::Result<state::IntelStats> intel_stats() = 0;
  virtual EngineSnapshot engine_snapshot() = 0;
};

// The "status" reply: the engine status with "metrics" (the capture
// counters), "conservation" (the latest sample, or null) and "narration"
// (null when the telemetry pipe client runs in this process, else "live",
// "recovering" or "absent").
struct StatusReply : state::EngineStatus {
  interception::CaptureMetrics::Snapshot metrics;
  std::optional<core::ConservationSnapshot> conservation;
  std::optional<std::string> narration;
};
const common::RecordSpec<StatusReply>& record_spec(common::Tag<StatusReply>);

StatusReply control_status_reply(const state::EngineStatus& status, const EngineSnapshot& engine);

}  // namespace quarnel::control
