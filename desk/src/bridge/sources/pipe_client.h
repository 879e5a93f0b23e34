// The telemetry-pipe client: the desktop side of the engine service.
//
// When the engine service owns enforcement, the desktop only reads its
// telemetry pipe \\.\pipe\quarnel-engine (here the Unix socket of os/pipe)
// and turns each newline-delimited line into what the in-process bridge
// would have produced: user-interface events, the shared state's counters
// and recent-events ring, the decoded record (shared, unchanged) for the
// retention, SIEM and webhook channels, and the service's DNS status in the
// DNS proxy status cell.
//
// The client lives on its own thread for the whole process: open, read
// lines until the stream ends, clean up, open again. A failed open waits
// two seconds before the next try. A lost connection that had lived reopens
// at once; one that ended soon after it opened (a server that accepts and
// closes) waits first, twice as long after each such session up to a
// ceiling, so a broken server cannot draw a connection storm. "engine-mode"
// is announced only when the mode changes.
//
// Trust: the pipe carries connection prompts, detections and packet events
// to the operator's window, so only the engine service may serve it. Every
// connection's server is checked (SO_PEERCRED on the connected socket), not
// just the start-up probe's: a socket served by anyone else counts as a
// failed open, logged once per run, so a local process that squats on the
// path cannot feed the window.
//
// Outside bytes: a line is read into one buffer that is reused for the
// whole connection and never grows past 512 KiB; a longer line drops the
// connection. A line that decodes as nothing is reported by its length only
// (it may hold anything, so its text is never echoed).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "bridge/engine/engine_bridge.h"
#include "common/cancel.h"
#include "common/clock.h"
#include "os/pipe.h"
#include "state/shell_state.h"
#include "state/ui_events.h"
#include "wire/telemetry_line.h"

namespace quarnel::bridge {

inline constexpr std::string_view kPipeClientLogTarget = "pipe-client";
inline constexpr std::chrono::milliseconds kPipeOpenRetryWait{2000};
// A session shorter than this counts as failed; the wait before the next
// open starts at the first value and doubles up to the ceiling.
inline constexpr std::chrono::milliseconds kPipeSessionLived{5000};
inline constexpr std::chrono::milliseconds kPipeReconnectWaitFirst{250};
inline constexpr std::chrono::milliseconds kPipeReconnectWaitCeiling{30000};
inline constexpr std::size_t kPipeReadBufferBytes = 8192;
inline constexpr std::size_t kPipeLineInitialCapacity = 8192;
inline constexpr std::size_t kPipeLineLimit = wire::telemetry_line_limit;  // 524,288

// The classification of a protocol other than this side's; its text is the
// variant's name ("Match", "NewerEngine", "OlderEngine", "Incompatible").
using DataPipeProtoStatus = wire::ProtoClass;

struct PipeClientInputs {
  std::shared_ptr<state::SharedShellState> shell;
  std::shared_ptr<state::UiEventSink> ui;  // none: nothing is emitted
  // The forward channels whose senders the set-up filled, with the SIEM and
  // webhook switches.
  FlowForwardChannels forward;
  // The desktop's "a live source is attached" flag; null: one of its own.
  std::shared_ptr<std::atomic<bool>> source_connected;
  // The desktop's heartbeat watchdog arming; null: one of its own.
  std::shared_ptr<std::atomic<bool>> heartbeat_armed;
  std::shared_ptr<const common::Clock> clock;  // null: the system clock
};

struct PipeClientOptions {
  // Empty: os::pipe_path("engine").
  std::filesystem::path socket_path;
  // Who may serve the pipe; empty: the engine service (root) only.
  os::PeerPolicy trusted_server;
  std::chrono::milliseconds open_retry_wait = kPipeOpenRetryWait;
  std::chrono::milliseconds session_lived = kPipeSessionLived;
  std::chrono::milliseconds reconnect_wait_first = kPipeReconnectWaitFirst;
  std::chrono::milliseconds reconnect_wait_ceiling = kPipeReconnectWaitCeiling;
  // Where the "unparsed line" report goes; empty: standard error.
  std::function<void(std::string_view line)> report_line;
  // Ends the loop at its next open or wait. The product's client is never
  // stopped; tests and benchmarks are.
  common::CancellationToken stop;
};

// The thread body of "pipe-client". Returns only once `options.stop` fired.
void run_pipe_client(PipeClientInputs inputs, PipeClientOptions options = {});

// After a lost connection or a failed open: pipe_connected cleared, the
// service's DNS status dropped, and "engine-mode" "stopped" when the pipe
// source had been running; true when it said so.
bool handle_pipe_disconnect(state::SharedShellState& shell, state::UiEventSink* ui);

// The wait before the next open after a session of `lived` length, given
// the wait after the previous one: none after a session that lived, else
// the first wait, then double the last, never above the ceiling.
std::chrono::milliseconds next_reconnect_wait(std::chrono::milliseconds previous, std::chrono::nanoseconds lived,
                                              const PipeClientOptions& options);

// One telemetry line (without its line feed) through the client's decoding
// and handling, as the read loop does it; for the loop and the benchmark.
class PipeLineHandler {
 public:
  explicit PipeLineHandler(PipeClientInputs& inputs, std::function<void(std::string_view)> report_line = {});
  void handle_line(std::string_view bytes);

 private:
  void handle_envelope(wire::WireEnvelope envelope);
  void handle_packet(wire::WirePacketEvent event);
  void copy_service_dns_status(const nlohmann::json& data);

  PipeClientInputs& in_;
  std::function<void(std::string_view)> report_line_;
  std::string payload_;  // reused for every packet-event
};

}  // namespace quarnel::bridge
