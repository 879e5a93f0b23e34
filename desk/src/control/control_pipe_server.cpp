#include "control/control_pipe_server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/thread.h"
#include "control/control_session.h"
#include "os/paths.h"

namespace quarnel::control {

// ---- the server --------------------------------------------------------------

struct ControlPipeServer::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<ControlPipeState> state;
  std::filesystem::path socket_path;
  os::PeerPolicy peer_policy;
  std::optional<gid_t> socket_group;
  std::shared_ptr<const common::Clock> clock;
  std::function<void(std::chrono::nanoseconds)> injected_sleep;

  std::atomic<std::size_t> active_workers{0};
  std::optional<SessionWatchdog> watchdog;  // made with the clock

  std::atomic<bool> stopping{false};
  std::mutex wait_mu;  // real-time waits and the end of the last worker
  std::condition_variable wait_cv;
  std::mutex listener_mu;
  std::optional<os::PipeListener> listener;
  std::jthread watchdog_thread;
  std::jthread accept_thread;

  void sleep_for(std::chrono::nanoseconds d) {
    if (injected_sleep) {
      injected_sleep(d);
      return;
    }
    std::unique_lock lock(wait_mu);
    wait_cv.wait_for(lock, d, [&] { return stopping.load(); });
  }

  void run_watchdog() {
    while (!stopping.load()) {
      sleep_for(kWatchdogPeriod);
      if (stopping.load()) break;
      watchdog->pass();
    }
  }

  void serve_client(os::PipeStream stream) {
    const std::uint64_t number = watchdog->open(stream);
    // A stop that swept the registry before this entry was in it is seen here.
    if (stopping.load()) stream.shutdown();
    handle_control_pipe_session(*state, stream, stream, [this, number] { watchdog->touch(number); });
    watchdog->close(number);
    // The stream closes when this frame ends; the slot is freed last.
    {
      os::PipeStream closing = std::move(stream);
    }
    std::lock_guard lock(wait_mu);
    active_workers.fetch_sub(1);
    wait_cv.notify_all();
  }

  bool bind_pipe(bool first) {
    auto bound = os::PipeListener::bind(socket_path, os::PipeListenerOptions{socket_group, 64});
    if (!bound) {
      const char* reason = first ? "CreateNamedPipeW(FIRST_PIPE_INSTANCE) failed — the quarnel-control name may be "
                                   "owned by another process"
                                 : "CreateNamedPipeW failed";
      LOG_WARN(kLogTarget, "{} (retrying; not downgrading FIRST_PIPE_INSTANCE)", reason);
      LOG_DEBUG(kLogTarget, "bind failure: {}", bound.error().error.message);
      return false;
    }
    std::lock_guard lock(listener_mu);
    listener.emplace(std::move(*bound));
    // stop() sets the flag before it looks for a listener to wake: if it
    // looked before this one existed, the flag is seen here.
    if (stopping.load()) listener->shutdown();
    return true;
  }

  void hand_over(os::PipeStream stream) {
    // The peer check stands in for the pipe's access list: a peer that is
    // neither root nor an administrator never gets a frame.
    auto peer = stream.peer_credentials();
    if (!peer || !peer_policy(*peer)) {
      if (peer)
        LOG_WARN(kLogTarget, "refused a client of the quarnel-control pipe: uid {} gid {} is not an administrator",
                 peer->uid, peer->gid);
      else
        LOG_WARN(kLogTarget, "refused a client of the quarnel-control pipe: {}", peer.error().message);
      return;
    }
    std::size_t count = active_workers.load();
    do {
      if (count >= kMaxWorkers) {
        write_control_err(stream, "server busy; retry");
        return;
      }
    } while (!active_workers.compare_exchange_weak(count, count + 1));
    try {
      std::thread([self = shared_from_this(), s = std::move(stream)]() mutable {
        common::set_thread_name("control-pipe-worker");
        self->serve_client(std::move(s));
      }).detach();
    } catch (const std::system_error& e) {
      // The stream was moved into the thread object that failed to start and
      // is closed with it.
      LOG_WARN(kLogTarget, "spawn named thread: {}", e.what());
      std::lock_guard lock(wait_mu);
      active_workers.fetch_sub(1);
      wait_cv.notify_all();
    }
  }

  void run_accept() {
    LOG_INFO(kLogTarget, "server starting on the quarnel-control pipe (read-only, proto {})", kControlProto);
    bool first = true;
    while (!stopping.load()) {
      if (!listener) {
        if (!bind_pipe(first)) {
          sleep_for(kRetryDelay);
          continue;
        }
        first = false;  // the name is held for the listener's life
      }
      auto client = listener->accept();
      if (!client) {
        if (stopping.load()) break;
        LOG_WARN(kLogTarget, "CreateNamedPipeW failed (retrying; not downgrading FIRST_PIPE_INSTANCE)");
        LOG_DEBUG(kLogTarget, "accept failure: {}", client.error().message);
        sleep_for(kRetryDelay);
        continue;
      }
      hand_over(std::move(*client));
    }
    std::lock_guard lock(listener_mu);
    listener.reset();
  }

  void stop() {
    {
      std::lock_guard lock(wait_mu);
      stopping.store(true);
      wait_cv.notify_all();
    }
    {
      std::lock_guard lock(listener_mu);
      if (listener) listener->shutdown();
    }
    if (accept_thread.joinable()) accept_thread.join();
    if (watchdog_thread.joinable()) watchdog_thread.join();
    watchdog->shutdown_all();
    std::unique_lock lock(wait_mu);
    wait_cv.wait(lock, [&] { return active_workers.load() == 0; });
  }
};

ControlPipeServer::ControlPipeServer(std::shared_ptr<ControlPipeState> state, ControlPipeOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->state = std::move(state);
  impl_->socket_path = options.socket_path ? *options.socket_path : os::pipe_path("control");
  impl_->peer_policy = options.peer_policy ? std::move(options.peer_policy) : os::administrators_peer_policy();
  impl_->socket_group = options.socket_group_set ? options.socket_group : os::administrators_group();
  impl_->clock = options.clock ? std::move(options.clock) : common::system_clock();
  impl_->watchdog.emplace(impl_->clock);
  impl_->injected_sleep = std::move(options.sleep);
}

ControlPipeServer::~ControlPipeServer() { stop(); }

void ControlPipeServer::start() {
  if (impl_->accept_thread.joinable() || impl_->stopping.load()) return;
  auto impl = impl_;
  impl_->watchdog_thread = common::spawn_named("control-pipe-stall-watchdog", [impl] { impl->run_watchdog(); });
  impl_->accept_thread = common::spawn_named("control-pipe-accept", [impl] { impl->run_accept(); });
}

void ControlPipeServer::stop() { impl_->stop(); }

void ControlPipeServer::stall_watchdog_pass() { impl_->watchdog->pass(); }

void ControlPipeServer::touch_session(std::uint64_t number) { impl_->watchdog->touch(number); }

std::size_t ControlPipeServer::active_workers() const { return impl_->active_workers.load(); }

std::unique_ptr<ControlPipeServer> spawn_control_pipe_server(std::shared_ptr<ControlPipeState> state) {
  auto server = std::make_unique<ControlPipeServer>(std::move(state));
  server->start();
  return server;
}

std::string_view format_service_presence(ServicePresence presence) {
  switch (presence) {
    case ServicePresence::reachable: return "live (pipe opened)";
    case ServicePresence::present_unreachable:
      return "PRESENT but not reachable from this process (admin-only DACL — not elevated)";
    case ServicePresence::absent: break;
  }
  return "absent (no pipe by that name)";
}

bool is_engine_service_peer(const os::PeerCredentials& server) { return server.uid == 0; }

EngineServiceProbe probe_engine_service(const os::PeerPolicy& trusted_server) {
  const auto path = os::pipe_path("engine");
  auto stream = os::connect_pipe(path);
  if (!stream)
    return stream.error().kind == os::PipeConnectError::not_found ? EngineServiceProbe::absent
                                                                   : EngineServiceProbe::present_unreachable;
  auto peer = stream->peer_credentials();
  if (!peer) {
    LOG_WARN("setup", "cannot identify the server of {} ({}) — not trusting it as the engine service",
             os::windows_pipe_name("engine"), peer.error().message);
    return EngineServiceProbe::absent;
  }
  if (!trusted_server(*peer)) {
    LOG_WARN("setup", "{} is served by uid {} (pid {}), not by the engine service — ignoring it",
             os::windows_pipe_name("engine"), peer->uid, peer->pid);
    return EngineServiceProbe::absent;
  }
  return EngineServiceProbe::reachable;
}

}  // namespace quarnel::control
