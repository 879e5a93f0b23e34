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
// connection with the stall guard (control_watchdog.h) and runs one session
// (control_session.h), answered from the desktop's records and an engine
// snapshot (control_protocol.h). "control-pipe-stall-watchdog" runs the
// guard's pass every 5 seconds.
//
// Waits go through an injected sleep and time through an injected clock, so
// tests run the watchdog and the retry loop on a scaled clock.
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

#include "common/clock.h"
#include "control/control_protocol.h"
#include "control/control_watchdog.h"
#include "os/pipe.h"

namespace quarnel::control {

inline constexpr std::size_t kMaxWorkers = 16;
inline constexpr std::chrono::seconds kRetryDelay{2};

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
