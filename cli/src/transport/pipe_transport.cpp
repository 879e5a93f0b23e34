#include "transport/pipe_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "os/paths.h"

namespace quarnel::transport {

namespace {

using Clock = std::chrono::steady_clock;

// The one process-wide counter whose value goes into each write's nonce.
std::atomic<std::uint64_t> write_nonce_counter{0};

// A server is the firewall's when it runs as root; one running as this very
// user is the user's own (a test server, a desktop started by them).
std::expected<os::PipeStream, PipeOpenError> check_server(os::PipeStream stream) {
  auto peer = stream.peer_credentials();
  if (!peer) return std::unexpected(PipeOpenError{os::PipeConnectError::other, peer.error().os_code});
  if (peer->uid != 0 && peer->uid != ::geteuid())
    return std::unexpected(PipeOpenError{os::PipeConnectError::other, 0, true, peer->uid});
  return stream;
}

PipeOpenError from_connect(const os::PipeConnectFailure& failure) {
  return PipeOpenError{failure.kind, failure.error.os_code};
}

// Opens the pipe, retrying a busy one until `deadline` (a point on the
// monotonic clock, so that a caller retrying more than the open shares one
// window).
std::expected<os::PipeStream, PipeOpenError> open_with_busy_retry_until(std::string_view role, Clock::time_point deadline,
                                                                        std::chrono::milliseconds pause) {
  const auto path = os::pipe_path(role);
  for (;;) {
    auto stream = os::connect_pipe(path);
    if (stream) return check_server(std::move(*stream));
    if (stream.error().kind != os::PipeConnectError::busy || Clock::now() >= deadline)
      return std::unexpected(from_connect(stream.error()));
    std::this_thread::sleep_for(pause);
  }
}

std::expected<os::PipeStream, PipeOpenError> open_with_busy_retry(std::string_view role, const BusyRetry& retry) {
  return open_with_busy_retry_until(role, Clock::now() + retry.window, retry.pause);
}

// The pipe seen through a deadline: each read or write first waits for the
// socket to be ready, for no longer than what is left of the time limit.
class TimedPipe final : public common::ByteReader, public common::ByteWriter {
 public:
  TimedPipe(os::PipeStream& pipe, std::chrono::milliseconds wait) : pipe_(pipe), deadline_(Clock::now() + wait) {}

  common::Result<std::size_t> read_some(char* data, std::size_t size) override {
    if (auto ready = wait_for(POLLIN); !ready) return std::unexpected(std::move(ready.error()));
    return pipe_.read_some(data, size);
  }
  common::Result<std::size_t> write_some(const char* data, std::size_t size) override {
    if (auto ready = wait_for(POLLOUT); !ready) return std::unexpected(std::move(ready.error()));
    return pipe_.write_some(data, size);
  }

 private:
  common::Result<void> wait_for(short events) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return std::unexpected(common::Error("timed out", ETIMEDOUT));
      pollfd p{pipe_.fd(), events, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (rc > 0) return {};  // ready, or hung up / failed: the call itself says which
      if (rc < 0 && errno != EINTR) return common::fail_errno("pipe poll", errno);
    }
  }

  os::PipeStream& pipe_;
  Clock::time_point deadline_;
};

std::string wait_text(std::chrono::milliseconds wait) {
  return wait.count() % 1000 == 0 ? fmt::format("{}s", wait.count() / 1000) : fmt::format("{}ms", wait.count());
}

FrameFailure frame_failure(const wire::FrameError& e, std::chrono::milliseconds wait) {
  if (e.os_code == ETIMEDOUT)
    return FrameFailure{fmt::format("no reply within {} — the server accepted the connection but does not answer",
                                    wait_text(wait)),
                        ETIMEDOUT};
  return FrameFailure{e.message, e.os_code};
}

bool timed_out(const FrameFailure& f) { return f.os_code == ETIMEDOUT; }

// The server dropped the connection without reading what was sent: the
// peer check refused this user (the stand-in for the pipe's access list).
bool dropped_unread(const FrameFailure& f) { return f.os_code == EPIPE || f.os_code == ECONNRESET; }

// The first exchange on a fresh connection, shared by both framed pipes.
struct Handshake {
  enum class Outcome : std::uint8_t { reply, closed, refused, write_failed, read_failed };
  Outcome outcome = Outcome::reply;
  std::optional<wire::ServerMsg> reply;
  FrameFailure failure;
};

Handshake exchange_handshake(os::PipeStream& pipe, std::uint32_t proto, std::chrono::milliseconds wait) {
  bool dropped = false;
  if (auto st = write_client_frame(pipe, wire::client::Handshake{proto}, wait); !st) {
    // A server that answered before it closed (the desktop's busy reply is
    // sent without reading the handshake) left its answer to be read.
    if (!dropped_unread(st.error())) return {Handshake::Outcome::write_failed, std::nullopt, std::move(st.error())};
    dropped = true;
  }
  auto ack = read_server_frame(pipe, wait);
  // Dropped without a word and without reading a byte: the peer check
  // refused this user.
  if (!ack && dropped_unread(ack.error())) return {Handshake::Outcome::refused, std::nullopt, {}};
  if (!ack) return {Handshake::Outcome::read_failed, std::nullopt, std::move(ack.error())};
  if (!*ack) return {dropped ? Handshake::Outcome::refused : Handshake::Outcome::closed, std::nullopt, {}};
  return {Handshake::Outcome::reply, std::move(**ack), {}};
}

// A text as the unexpected-reply messages show it: quoted, with escapes.
std::string debug_quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string os_error_text(int os_code) { return fmt::format("{} (os error {})", std::strerror(os_code), os_code); }

CliError classify_pipe_open_error(std::string_view label, std::string_view pipe_name, const PipeOpenError& error) {
  if (error.untrusted_server)
    return CliError(fmt::format("{} pipe ({}) is served by a process of uid {}, not by the firewall — refusing to use it",
                                label, pipe_name, error.server_uid));
  switch (error.kind) {
    case os::PipeConnectError::access_denied:
      return CliError(fmt::format("{} pipe access denied ({}): {}\n  The firewall IS running, but its pipes carry an "
                                  "admin-only DACL — run this from an elevated (Administrator) terminal.",
                                  label, pipe_name, os_error_text(error.os_code)),
                      5, FailureCause::access_denied);
    case os::PipeConnectError::busy:
      return CliError(fmt::format("{} pipe busy ({}): every server instance is serving another client (retried for "
                                  "2s) — try again",
                                  label, pipe_name),
                      1, FailureCause::busy);
    default:
      return CliError(fmt::format("{} pipe unreachable ({}): {}\n  Is the Quarnel firewall running? (start the app, or "
                                  "`quarnel service start`)",
                                  label, pipe_name, os_error_text(error.os_code)),
                      2, FailureCause::unreachable);
  }
}

std::expected<os::PipeStream, PipeOpenError> open_control_pipe(const BusyRetry& retry) {
  return open_with_busy_retry(control_role, retry);
}

std::expected<os::PipeStream, CliError> open_telemetry_pipe() {
  auto stream = os::connect_pipe(os::pipe_path(telemetry_role));
  auto checked = stream ? check_server(std::move(*stream))
                        : std::expected<os::PipeStream, PipeOpenError>(std::unexpected(from_connect(stream.error())));
  if (!checked)
    return std::unexpected(classify_pipe_open_error("telemetry", os::windows_pipe_name(telemetry_role), checked.error()));
  // The feed is read only: nothing is ever sent back.
  ::shutdown(checked->fd(), SHUT_WR);
  return std::move(*checked);
}

std::expected<void, FrameFailure> write_client_frame(os::PipeStream& pipe, const wire::ClientMsg& msg,
                                                     std::chrono::milliseconds wait) {
  TimedPipe timed(pipe, wait);
  if (auto st = wire::write_client_frame(timed, msg); !st) return std::unexpected(frame_failure(st.error(), wait));
  return {};
}

std::expected<std::optional<wire::ServerMsg>, FrameFailure> read_server_frame(os::PipeStream& pipe,
                                                                              std::chrono::milliseconds wait) {
  TimedPipe timed(pipe, wait);
  auto reply = wire::read_server_frame(timed);
  if (!reply) return std::unexpected(frame_failure(reply.error(), wait));
  return std::move(*reply);
}

std::string debug_server_msg(const wire::ServerMsg& msg) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, wire::server::HandshakeAck>)
          return fmt::format("HandshakeAck {{ proto: {}, app_version: {} }}", m.proto, debug_quoted(m.app_version));
        else if constexpr (std::is_same_v<T, wire::server::WriteHandshakeAck>)
          // A session token is a credential: the rendering names it, never shows it.
          return fmt::format("WriteHandshakeAck {{ proto: {}, session_token: <redacted> }}", m.proto);
        else if constexpr (std::is_same_v<T, wire::server::Ok>)
          return fmt::format("Ok {{ data: {} }}",
                             m.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        else
          return fmt::format("Err {{ message: {} }}", debug_quoted(m.message));
      },
      msg);
}

std::expected<ControlSession, CliError> open_control_session(const BusyRetry& retry) {
  const std::string pipe_name = os::windows_pipe_name(control_role);
  const auto deadline = Clock::now() + retry.window;
  for (;;) {
    auto pipe = open_with_busy_retry_until(control_role, deadline, retry.pause);
    if (!pipe) return std::unexpected(classify_pipe_open_error("control", pipe_name, pipe.error()));
    auto hs = exchange_handshake(*pipe, control_proto, retry.reply_wait);
    const auto cause = timed_out(hs.failure) ? FailureCause::timed_out : FailureCause::other;
    switch (hs.outcome) {
      case Handshake::Outcome::refused:
        return std::unexpected(
            classify_pipe_open_error("control", pipe_name, PipeOpenError{os::PipeConnectError::access_denied, EACCES}));
      case Handshake::Outcome::write_failed:
        return std::unexpected(CliError("handshake write failed: " + hs.failure.text, 1, cause));
      case Handshake::Outcome::read_failed:
        return std::unexpected(CliError("handshake read failed: " + hs.failure.text, 1, cause));
      case Handshake::Outcome::closed:
        return std::unexpected(CliError("server closed during handshake"));
      case Handshake::Outcome::reply:
        break;
    }
    // An answer is promised by the outcome; checking it keeps a broken
    // promise from becoming a read of an empty value.
    if (!hs.reply) return std::unexpected(CliError("server closed during handshake"));
    auto ack = std::move(*hs.reply);
    // Every worker of the desktop application is taken: the same wait as
    // for a busy pipe, within the same window.
    if (const auto* err = std::get_if<wire::server::Err>(&ack); err != nullptr && err->message == busy_reply) {
      if (Clock::now() < deadline) {
        std::this_thread::sleep_for(retry.pause);
        continue;
      }
      return std::unexpected(
          classify_pipe_open_error("control", pipe_name, PipeOpenError{os::PipeConnectError::busy, EAGAIN}));
    }
    return ControlSession{std::move(*pipe), std::move(ack)};
  }
}

std::expected<nlohmann::json, CliError> query_control_pipe(const wire::ClientMsg& request, const BusyRetry& retry) {
  auto session = open_control_session(retry);
  if (!session) return std::unexpected(std::move(session.error()));
  // The stream closes when `session` goes, on every path out.
  auto& pipe = session->pipe;
  const auto& ack = session->reply;
  const auto fail = [](std::string text) { return std::unexpected(CliError(std::move(text))); };
  if (auto* hs = std::get_if<wire::server::HandshakeAck>(&ack)) {
    if (hs->proto != control_proto)
      return fail(fmt::format("protocol mismatch: server proto {}, CLI proto {} — upgrade the older component", hs->proto,
                              control_proto));
  } else if (std::holds_alternative<wire::server::WriteHandshakeAck>(ack)) {
    return fail("unexpected write-handshake reply to a proto:1 handshake");
  } else if (std::holds_alternative<wire::server::Ok>(ack)) {
    return fail("unexpected reply to handshake");
  } else {
    return fail("handshake rejected: " + std::get<wire::server::Err>(ack).message);
  }

  const auto failed = [](std::string prefix, const FrameFailure& f) {
    return std::unexpected(
        CliError(std::move(prefix) + f.text, 1, timed_out(f) ? FailureCause::timed_out : FailureCause::other));
  };
  if (auto st = write_client_frame(pipe, request, retry.reply_wait); !st) return failed("request failed: ", st.error());
  auto reply = read_server_frame(pipe, retry.reply_wait);
  if (!reply) return failed("response failed: ", reply.error());
  if (!*reply) return fail("server closed without responding");
  if (auto* ok = std::get_if<wire::server::Ok>(&**reply)) return std::move(ok->data);
  if (auto* err = std::get_if<wire::server::Err>(&**reply)) return fail(std::move(err->message));
  if (std::holds_alternative<wire::server::HandshakeAck>(**reply)) return fail("unexpected handshake reply to a query");
  return fail("unexpected write-handshake reply to a query");
}

std::string make_write_nonce(std::uint64_t unix_ns, std::uint64_t counter, std::uint32_t pid) {
  return fmt::format("{:x}-{:x}-{}", unix_ns, counter, pid);
}

std::expected<void, CliError> send_write_op(const wire::WriteOp& op, const BusyRetry& retry) {
  const std::string pipe_name = os::windows_pipe_name(write_role);
  const auto denied = [&](int os_code) {
    return std::unexpected(CliError(
        fmt::format("write-API pipe access denied ({}): {}\n  This pipe is meant to be reachable without elevation — "
                    "this usually means the current process isn't running in an interactive desktop session.",
                    pipe_name, os_error_text(os_code)),
        5, FailureCause::access_denied));
  };
  auto pipe = open_with_busy_retry(write_role, retry);
  if (!pipe) {
    const auto& e = pipe.error();
    if (e.untrusted_server) return std::unexpected(classify_pipe_open_error("write-API", pipe_name, e));
    switch (e.kind) {
      case os::PipeConnectError::access_denied:
        return denied(e.os_code);
      case os::PipeConnectError::busy:
        return std::unexpected(CliError(fmt::format("write-API pipe busy ({}): every server instance is serving "
                                                    "another client (retried for 2s) — try again",
                                                    pipe_name),
                                        1, FailureCause::busy));
      default:
        return std::unexpected(CliError(
            fmt::format("write-API pipe unreachable ({}): {}\n  This needs the separate quarnel-engine-service daemon "
                        "(not the in-process engine) — the write API only exists on the daemon build. `quarnel service "
                        "status` to check.",
                        pipe_name, os_error_text(e.os_code)),
            2, FailureCause::unreachable));
    }
  }
  const auto fail = [](std::string text) { return std::unexpected(CliError(std::move(text))); };
  const auto failed = [](std::string prefix, const FrameFailure& f) {
    return std::unexpected(
        CliError(std::move(prefix) + f.text, 1, timed_out(f) ? FailureCause::timed_out : FailureCause::other));
  };

  auto handshake = exchange_handshake(*pipe, write_proto, retry.reply_wait);
  switch (handshake.outcome) {
    case Handshake::Outcome::refused:
      return denied(EACCES);
    case Handshake::Outcome::write_failed:
      return failed("write-API handshake failed: ", handshake.failure);
    case Handshake::Outcome::read_failed:
      return failed("write-API handshake read failed: ", handshake.failure);
    case Handshake::Outcome::closed:
      return fail("daemon closed the connection during the write-API handshake");
    case Handshake::Outcome::reply:
      break;
  }
  auto& ack = handshake.reply;
  std::string token;
  if (auto* hs = std::get_if<wire::server::WriteHandshakeAck>(&*ack))
    token = std::move(hs->session_token);
  else if (auto* err = std::get_if<wire::server::Err>(&*ack))
    return fail("write-API handshake refused: " + err->message);
  else
    return fail("unexpected write-API handshake reply: " + debug_server_msg(*ack));

  const std::uint64_t counter = write_nonce_counter.fetch_add(1, std::memory_order_relaxed);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  wire::client::Write write;
  write.envelope.auth = std::move(token);
  write.envelope.seq = 1;  // every write travels on a fresh connection with a fresh token
  write.envelope.nonce = make_write_nonce(static_cast<std::uint64_t>(ns), counter, static_cast<std::uint32_t>(::getpid()));
  write.envelope.op = op;
  if (auto st = write_client_frame(*pipe, write, retry.reply_wait); !st) return failed("write request failed: ", st.error());
  auto reply = read_server_frame(*pipe, retry.reply_wait);
  if (!reply) return failed("write response failed: ", reply.error());
  if (!*reply) return fail("daemon closed the connection during the write");
  if (std::holds_alternative<wire::server::Ok>(**reply)) return {};
  if (auto* err = std::get_if<wire::server::Err>(&**reply)) return fail(std::move(err->message));
  return fail("unexpected write reply: " + debug_server_msg(**reply));
}

}  // namespace quarnel::transport
