// How traffic is captured: diverted with enforcement, diverted in
// monitor-only (sniff) mode, or, when diversion is disabled or unusable,
// observed by polling the connection tables.
//
// The choice is made once per run of the engine, before any channel exists,
// and published as a byte in that engine's capture state, which the
// statistics readers take without a lock. Diversion is not retried later when it was unusable at
// start; a handle that fails to open inside the chosen back end ends that
// back end with an error and no fallback follows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "interception/log_targets.h"
#include "interception/packet_pump.h"
#include "interception/pid_tuple.h"
#include "interception/pump_channels.h"
#include "os/conn_table.h"

namespace quarnel::interception {

struct CaptureState;

enum class CaptureMode : std::uint8_t {
  Uninitialized = 0,
  WinDivertEnforce = 1,
  WinDivertSniff = 2,
  MonitorOnly = 3,
  Bypassed = 4,
};

// "uninitialized", "windivert-enforce", "windivert-sniff", "monitor-only", "bypassed".
std::string_view capture_mode_text(CaptureMode mode) noexcept;
// The mode the pump of the engine that owns `capture` chose.
CaptureMode capture_mode(const CaptureState& capture) noexcept;

// True when QUARNEL_DISABLE_WINDIVERT is "1" or "true" in any case, or a
// file "safe-mode.flag" sits in the program's directory.
bool windivert_disabled();

// What the mode choice and the back ends need from the start-up.
struct CaptureInputs {
  std::string windivert_dll;  // the configured override
  std::string filter;         // the composed divert filter
  std::int16_t priority = 1000;
  bool monitor_mode = false;
  bool fail_closed = true;
  bool terminate_on_block = false;
  // The operator's deep-inspection switch of this engine: while it is off
  // diversion is never used.
  bool deep_inspection_permitted = true;
  std::uint64_t conntrack_poll_ms = 250;
  std::shared_ptr<os::ConnectionTables> tables;  // for polling and the PID-tuple poller
  std::shared_ptr<PidTupleTable> pid_table;
  common::CancellationToken cancel;  // handed on to the PID-tuple poller and the polling back end
  // The desktop's process-name cache for image paths the tables cannot tell;
  // handed on to both pollers (empty: none).
  ProcessPathFallback process_path_fallback;
  // Told of the processes the PID-tuple poller lists (empty: nobody).
  PidTupleObserver pid_tuple_observer;
  // The engine's capture state: the chosen mode goes there, and a divert
  // back end counts and arms connections in it (none: one of the choice's own).
  std::shared_ptr<CaptureState> capture;
};

struct CaptureChoice {
  CaptureMode mode = CaptureMode::Uninitialized;
  std::unique_ptr<Interceptor> backend;
  bool start_pid_tuple_poller = false;
};

// Decides, logs the choice, publishes the mode in the capture state and
// builds the back end.
CaptureChoice choose_capture_mode(const CaptureInputs& inputs);

// The pump task body: the choice, the PID-tuple poller in the diverting
// modes (detached; the pump keeps no handle), then the processing loop.
void run_packet_pump(CaptureInputs inputs, const PumpContext& pump);

}  // namespace quarnel::interception
