// The read-only control pipe server of the desktop application.
//
// When no engine service runs on the machine, the desktop itself serves
// \\.\pipe\quarnel-control (protocol 1) so that the command-line client can
// read its status, rule list, statistics and threat-intelligence summary.
// Every write request is refused with a pointer to the engine service's
// authenticated write API. The pipe is a local socket (os/pipe.h) open to
// root and the administrators' group only; peers are checked on accept.
//
// Threads: "control-pipe-accept" binds the pipe name (the first-instance
// lock: it never serves while another process owns the name, and retries
// every 2 seconds, saying so), accepts clients and hands each to a
// "control-pipe-worker" thread, at most 16 at a time (a 17th client gets one
// frame, err "server busy; retry", and is closed). Each worker registers its
// connection with the stall guard under the next connection number (the
// first is 1) and runs one session: a handshake first, then up to 10,000
// answered requests. "control-pipe-stall-watchdog" wakes every 5 seconds and
// cancels the blocked I/O of every connection without a completed exchange
// for more than 30 seconds, so an idle client cannot hold a worker slot.
//
// A session lasts at most 60 seconds: the watchdog ends a longer one at its
// next pass (60 to 65 seconds after the connection), logging "ended
// connection N (session longer than 60s)". The stall limit alone lets a
// client that trickles each request a byte at a time keep its slot for good,
// and sixteen such clients (a stuck tool) would keep the operator out;
// `quarnel` asks one question per connection and never comes near the bound.
//
// A reply larger than a frame may carry (8 MiB, a rule list of huge rules)
// is answered with err "reply exceeds the 8388608-byte frame limit" and a
// warn line, and the session goes on.
//
// Time is read from an injected clock and waits go through an injected
// sleep, so tests run the watchdog and the retry loop on a scaled clock.
//
// The desktop starts the server once, when probe_engine_service says no
// engine service exists, and it runs until the process ends; stop() exists
// for tests and an orderly shutdown.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/byte_stream.h"
#include "common/clock.h"
#include "common/result.h"
#include "interception/capture_metrics.h"
#include "os/pipe.h"

namespace quarnel::control {

inline constexpr std::uint32_t kControlProto = 1;
inline constexpr std::string_view kAppVersion = "1.0.3";
inline constexpr std::size_t kMaxWorkers = 16;
inline constexpr std::uint64_t kRequestBudget = 10'000;
inline constexpr std::chrono::seconds kRetryDelay{2};
inline constexpr std::chrono::seconds kWatchdogPeriod{5};
inline constexpr std::chrono::seconds kStallLimit{30};
inline constexpr std::chrono::seconds kSessionLimit{60};
inline constexpr std::string_view kLogTarget = "control-pipe";

// What the server reads of the desktop's shared state. The shell's shared
// state implements it: each *_value call takes the ShellState lock, turns
// one record into its value tree (status records, user_rules_to_value) and
// releases the lock, so no reply is ever written while the lock is held.
class ControlPipeState {
 public:
  virtual ~ControlPipeState() = default;
  virtual common::Result<nlohmann::json> engine_status_value() = 0;
  virtual common::Result<nlohmann::json> user_rules_value() = 0;
  virtual common::Result<nlohmann::json> engine_stats_value() = 0;
  virtual common::Result<nlohmann::json> intel_stats_value() = 0;
  // The process-wide flag that the start of the telemetry pipe client sets.
  virtual bool pipe_client_started() const = 0;
  // The WFP enforcer's narration (core::WfpNarrationState as its number).
  virtual std::uint8_t wfp_narration_state() const = 0;
  // The capture counters of the engine this process runs (all 0 while none
  // has started).
  virtual interception::CaptureMetrics::Snapshot capture_metrics() const = 0;
};

// The "status" reply: the engine status value with "metrics" (the capture
// counters, read one by one), "conservation" (the latest conservation
// sample, or null) and "narration" (null when the telemetry pipe client
// runs in this process, else "live", "recovering" or "absent").
common::Result<nlohmann::json> control_status_object(ControlPipeState& state);

// One session over a connected stream: the handshake, then requests until
// the client closes, a read or write fails, or the budget is used up.
// `touch` is called at the start, after the handshake answer and after
// every reply.
void handle_control_pipe_session(ControlPipeState& state, common::ByteReader& in, common::ByteWriter& out,
                                 const std::function<void()>& touch);

struct ControlPipeOptions {
  // Default: the socket of \\.\pipe\quarnel-control in the pipe directory.
  std::optional<std::filesystem::path> socket_path;
  // Default: root and the administrators' group (os/pipe.h).
  os::PeerPolicy peer_policy;
  // Default: administrators_group(); the socket file is given to it.
  std::optional<gid_t> socket_group;
  bool socket_group_set = false;
  std::shared_ptr<const common::Clock> clock;
  // Waits the given time of `clock`. Default: real time, cut short by stop().
  std::function<void(std::chrono::nanoseconds)> sleep;
};

class ControlPipeServer {
 public:
  ControlPipeServer(std::shared_ptr<ControlPipeState> state, ControlPipeOptions options = {});
  ~ControlPipeServer();
  ControlPipeServer(const ControlPipeServer&) = delete;
  ControlPipeServer& operator=(const ControlPipeServer&) = delete;

  // Starts the watchdog thread, then the accept thread.
  void start();
  // Stops accepting, ends every session, and waits for all threads.
  void stop();

  // One pass of the stall watchdog at the clock's current time.
  void stall_watchdog_pass();
  // Sets connection `number`'s last exchange to now (when registered).
  void touch_session(std::uint64_t number);
  // Running workers.
  std::size_t active_workers() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts a server with the default options: the desktop's set-up calls this
// when no engine service answers. The server lives as long as the handle.
std::unique_ptr<ControlPipeServer> spawn_control_pipe_server(std::shared_ptr<ControlPipeState> state);

// The answer of the probe of the engine service's telemetry pipe.
enum class EngineServiceProbe : std::uint8_t { reachable, absent, present_unreachable };
using ServicePresence = EngineServiceProbe;

// "live (pipe opened)", "PRESENT but not reachable from this process
// (admin-only DACL — not elevated)", "absent (no pipe by that name)".
std::string_view format_service_presence(ServicePresence presence);

// Who may serve \\.\pipe\quarnel-engine: the engine service runs as
// LocalSystem, here root (user id 0).
bool is_engine_service_peer(const os::PeerCredentials& server);

// Opens \\.\pipe\quarnel-engine once and closes it: no such pipe is absent,
// any other failure present but unreachable. A pipe that opens is reachable
// only when its server passes `trusted_server` (default: root). Any local
// process can create a socket at the pipe's path before the service does;
// such a squatter must not make this window stand down from enforcement (or
// feed it events), so it is logged under target `setup` and counts as no
// service at all.
EngineServiceProbe probe_engine_service(const os::PeerPolicy& trusted_server = is_engine_service_peer);

}  // namespace quarnel::control
