#include "control/control_pipe_server.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/thread.h"
#include "core/conservation_cell.h"
#include "core/enforcer_state.h"
#include "common/poison_lock.h"
#include "interception/capture_metrics.h"
#include "os/paths.h"
#include "wire/control_frame.h"

namespace quarnel::control {

namespace {

using wire::ServerMsg;
namespace server = wire::server;

constexpr std::string_view kWriteRefusal =
    "write verbs require the proto:2 authenticated write API (v1.1); this server is read-only (proto:1)";

void write_err(common::ByteWriter& out, std::string message) {
  (void)wire::write_server_frame(out, ServerMsg(server::Err{std::move(message)}));
}

ServerMsg value_reply(const common::Result<nlohmann::json>& value) {
  if (!value) return server::Err{"serialize: " + value.error().message};
  return server::Ok{*value};
}

nlohmann::json metrics_object(const interception::CaptureMetrics::Snapshot& m) {
  nlohmann::json v = nlohmann::json::object();
  v["received"] = m.received;
  v["accepted"] = m.accepted;
  v["dropped"] = m.dropped;
  v["reinject_failed"] = m.reinject_failed;
  v["oversized_skipped"] = m.oversized_skipped;
  v["rst_injected"] = m.rst_injected;
  v["passed_unevaluated"] = m.passed_unevaluated;
  v["ext_header_dropped"] = m.ext_header_dropped;
  v["fragments_forwarded"] = m.fragments_forwarded;
  v["latency_us_ewma"] = m.latency_us_ewma;
  return v;
}

std::string_view request_name(const wire::ClientMsg& request) {
  static constexpr std::array<std::string_view, 6> kNames = {"handshake", "status", "rules", "stats", "intel", "write"};
  return request.index() < kNames.size() ? kNames[request.index()] : "request";
}

ServerMsg answer(ControlPipeState& state, const wire::ClientMsg& request) {
  return std::visit(
      [&](const auto& r) -> ServerMsg {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, wire::client::Handshake>) {
          return server::Err{"already handshaked"};
        } else if constexpr (std::is_same_v<R, wire::client::Status>) {
          return value_reply(control_status_object(state));
        } else if constexpr (std::is_same_v<R, wire::client::Rules>) {
          return value_reply(state.user_rules_value());
        } else if constexpr (std::is_same_v<R, wire::client::Stats>) {
          return value_reply(state.engine_stats_value());
        } else if constexpr (std::is_same_v<R, wire::client::Intel>) {
          return value_reply(state.intel_stats_value());
        } else {
          return server::Err{std::string(kWriteRefusal)};
        }
      },
      request);
}

}  // namespace

common::Result<nlohmann::json> control_status_object(ControlPipeState& state) {
  auto status = state.engine_status_value();  // the ShellState lock is released on return
  if (!status) return status;
  nlohmann::json object = std::move(*status);
  if (!object.is_object()) return common::fail("status record is not an object");
  object["metrics"] = metrics_object(state.capture_metrics());
  if (auto sample = core::read_conservation_snapshot()) {
    nlohmann::json c = nlohmann::json::object();
    c["os_flows"] = sample->os_flows;
    c["seen"] = sample->seen;
    c["unseen_flows"] = sample->unseen_flows;
    c["sampled_at_ms"] = sample->sampled_at_ms;
    object["conservation"] = std::move(c);
  } else {
    object["conservation"] = nullptr;
  }
  if (state.pipe_client_started()) {
    object["narration"] = nullptr;
  } else {
    object["narration"] =
        std::string(core::wfp_narration_text(state.wfp_narration_state()));
  }
  return object;
}

void handle_control_pipe_session(ControlPipeState& state, common::ByteReader& in, common::ByteWriter& out,
                                 const std::function<void()>& touch) {
  touch();
  auto first = wire::read_client_frame(in);
  const wire::client::Handshake* hello = nullptr;
  if (first && *first) hello = std::get_if<wire::client::Handshake>(&**first);
  if (hello == nullptr) {
    write_err(out, "expected handshake as the first frame");
    return;
  }
  if (hello->proto != kControlProto) {
    write_err(out, "unsupported proto " + std::to_string(hello->proto) + "; server speaks " +
                       std::to_string(kControlProto));
    return;
  }
  if (!wire::write_server_frame(out, ServerMsg(server::HandshakeAck{kControlProto, std::string(kAppVersion)})))
    return;
  touch();

  for (std::uint64_t answered = 0;;) {
    auto request = wire::read_client_frame(in);
    if (!request || !*request) return;  // closed, failed, cancelled or undecodable: end silently
    if (auto written = wire::write_server_frame(out, answer(state, **request)); !written) {
      // Nothing of an oversized reply was written, so the stream is still at
      // a frame boundary and the client can be told.
      if (written.error().kind != wire::FrameError::Kind::invalid_data) return;
      // Said once per process: a rule list past the limit stays so until the
      // operator shortens it, and every `quarnel rules --watch` cycle would
      // say it again.
      static std::atomic<bool> warned{false};
      if (!warned.exchange(true))
        LOG_WARN(kLogTarget, "reply to \"{}\" exceeds the {}-byte frame limit; answered with an error",
                 request_name(**request), wire::max_reply_payload);
      if (!wire::write_server_frame(
              out, ServerMsg(server::Err{fmt::format("reply exceeds the {}-byte frame limit", wire::max_reply_payload)})))
        return;
    }
    if (++answered == kRequestBudget) {
      write_err(out, "request budget reached; reconnect");
      return;
    }
    touch();
  }
}

// ---- the server --------------------------------------------------------------

struct ControlPipeServer::Impl : std::enable_shared_from_this<Impl> {
  struct Session {
    os::PipeStream* stream;
    std::int64_t last_exchange_ns;
    std::int64_t started_ns;
  };

  std::shared_ptr<ControlPipeState> state;
  std::filesystem::path socket_path;
  os::PeerPolicy peer_policy;
  std::optional<gid_t> socket_group;
  std::shared_ptr<const common::Clock> clock;
  std::function<void(std::chrono::nanoseconds)> injected_sleep;

  std::atomic<std::size_t> active_workers{0};
  std::atomic<std::uint64_t> connection_counter{1};
  common::PoisonMutex<std::map<std::uint64_t, Session>> sessions;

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

  void touch(std::uint64_t number) {
    auto live = sessions.lock();
    if (auto it = live->find(number); it != live->end()) it->second.last_exchange_ns = clock->mono_ns();
  }

  void watchdog_pass() {
    const std::int64_t now = clock->mono_ns();
    const std::int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kStallLimit).count();
    const std::int64_t session_limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kSessionLimit).count();
    const auto since = [now](std::int64_t then) { return now > then ? now - then : 0; };
    auto live = sessions.lock();
    std::vector<std::uint64_t> stalled;
    std::vector<std::uint64_t> overlong;
    for (const auto& [number, session] : *live) {
      if (since(session.last_exchange_ns) > limit)
        stalled.push_back(number);
      else if (since(session.started_ns) > session_limit)
        overlong.push_back(number);
    }
    for (auto number : stalled) {
      auto it = live->find(number);
      if (it == live->end()) continue;
      if (it->second.stream->cancel_blocked_io())
        LOG_INFO(kLogTarget, "canceled stalled connection {} (no completed exchange in {}s)", number,
                 kStallLimit.count());
    }
    for (auto number : overlong) {
      auto it = live->find(number);
      if (it == live->end()) continue;
      if (it->second.stream->cancel_blocked_io())
        LOG_INFO(kLogTarget, "ended connection {} (session longer than {}s)", number, kSessionLimit.count());
    }
  }

  void run_watchdog() {
    while (!stopping.load()) {
      sleep_for(kWatchdogPeriod);
      if (stopping.load()) break;
      watchdog_pass();
    }
  }

  void serve_client(os::PipeStream stream) {
    const std::uint64_t number = connection_counter.fetch_add(1);
    {
      const std::int64_t now = clock->mono_ns();
      sessions.lock()->insert_or_assign(number, Session{&stream, now, now});
    }
    // A stop that swept the registry before this entry was in it is seen here.
    if (stopping.load()) stream.shutdown();
    handle_control_pipe_session(*state, stream, stream, [this, number] { touch(number); });
    sessions.lock()->erase(number);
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
        write_err(stream, "server busy; retry");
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
    {
      auto live = sessions.lock();
      for (auto& [number, session] : *live) session.stream->shutdown();
    }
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

void ControlPipeServer::stall_watchdog_pass() { impl_->watchdog_pass(); }

void ControlPipeServer::touch_session(std::uint64_t number) { impl_->touch(number); }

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
