#include "transport/pipe_transport.h"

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

std::expected<os::PipeStream, PipeOpenError> open_with_busy_retry(std::string_view role, const BusyRetry& retry) {
  const auto path = os::pipe_path(role);
  const auto deadline = Clock::now() + retry.window;
  for (;;) {
    auto stream = os::connect_pipe(path);
    if (stream) return check_server(std::move(*stream));
    if (stream.error().kind != os::PipeConnectError::busy || Clock::now() >= deadline)
      return std::unexpected(from_connect(stream.error()));
    std::this_thread::sleep_for(retry.pause);
  }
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
                      5);
    case os::PipeConnectError::busy:
      return CliError(fmt::format("{} pipe busy ({}): every server instance is serving another client (retried for "
                                  "2s) — try again",
                                  label, pipe_name));
    default:
      return CliError(fmt::format("{} pipe unreachable ({}): {}\n  Is the Quarnel firewall running? (start the app, or "
                                  "`quarnel service start`)",
                                  label, pipe_name, os_error_text(error.os_code)),
                      2);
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

std::expected<void, std::string> write_client_frame(os::PipeStream& pipe, const wire::ClientMsg& msg) {
  if (auto st = wire::write_client_frame(pipe, msg); !st) return std::unexpected(st.error().message);
  return {};
}

std::expected<std::optional<wire::ServerMsg>, std::string> read_server_frame(os::PipeStream& pipe) {
  auto reply = wire::read_server_frame(pipe);
  if (!reply) return std::unexpected(reply.error().message);
  return std::move(*reply);
}

std::string debug_server_msg(const wire::ServerMsg& msg) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, wire::server::HandshakeAck>)
          return fmt::format("HandshakeAck {{ proto: {}, app_version: {} }}", m.proto, debug_quoted(m.app_version));
        else if constexpr (std::is_same_v<T, wire::server::WriteHandshakeAck>)
          return fmt::format("WriteHandshakeAck {{ proto: {}, session_token: {} }}", m.proto, debug_quoted(m.session_token));
        else if constexpr (std::is_same_v<T, wire::server::Ok>)
          return fmt::format("Ok {{ data: {} }}",
                             m.data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        else
          return fmt::format("Err {{ message: {} }}", debug_quoted(m.message));
      },
      msg);
}

std::expected<nlohmann::json, CliError> query_control_pipe(const wire::ClientMsg& request, const BusyRetry& retry) {
  auto pipe = open_control_pipe(retry);
  if (!pipe) return std::unexpected(classify_pipe_open_error("control", os::windows_pipe_name(control_role), pipe.error()));
  // The stream closes when `pipe` goes, on every path out.
  const auto fail = [](std::string text) { return std::unexpected(CliError(std::move(text))); };

  if (auto st = write_client_frame(*pipe, wire::client::Handshake{control_proto}); !st)
    return fail("handshake write failed: " + st.error());
  auto ack = read_server_frame(*pipe);
  if (!ack) return fail("handshake read failed: " + ack.error());
  if (!*ack) return fail("server closed during handshake");
  if (auto* hs = std::get_if<wire::server::HandshakeAck>(&**ack)) {
    if (hs->proto != control_proto)
      return fail(fmt::format("protocol mismatch: server proto {}, CLI proto {} — upgrade the older component", hs->proto,
                              control_proto));
  } else if (std::holds_alternative<wire::server::WriteHandshakeAck>(**ack)) {
    return fail("unexpected write-handshake reply to a proto:1 handshake");
  } else if (std::holds_alternative<wire::server::Ok>(**ack)) {
    return fail("unexpected reply to handshake");
  } else {
    return fail("handshake rejected: " + std::get<wire::server::Err>(**ack).message);
  }

  if (auto st = write_client_frame(*pipe, request); !st) return fail("request failed: " + st.error());
  auto reply = read_server_frame(*pipe);
  if (!reply) return fail("response failed: " + reply.error());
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
  auto pipe = open_with_busy_retry(write_role, retry);
  if (!pipe) {
    const auto& e = pipe.error();
    if (e.untrusted_server) return std::unexpected(classify_pipe_open_error("write-API", pipe_name, e));
    switch (e.kind) {
      case os::PipeConnectError::access_denied:
        return std::unexpected(CliError(
            fmt::format("write-API pipe access denied ({}): {}\n  This pipe is meant to be reachable without elevation — "
                        "this usually means the current process isn't running in an interactive desktop session.",
                        pipe_name, os_error_text(e.os_code)),
            5));
      case os::PipeConnectError::busy:
        return std::unexpected(CliError(fmt::format(
            "write-API pipe busy ({}): every server instance is serving another client (retried for 2s) — try again",
            pipe_name)));
      default:
        return std::unexpected(CliError(
            fmt::format("write-API pipe unreachable ({}): {}\n  This needs the separate quarnel-engine-service daemon (not "
                        "the in-process engine) — the write API only exists on the daemon build. `quarnel service "
                        "status` to check.",
                        pipe_name, os_error_text(e.os_code)),
            2));
    }
  }
  const auto fail = [](std::string text) { return std::unexpected(CliError(std::move(text))); };

  if (auto st = write_client_frame(*pipe, wire::client::Handshake{write_proto}); !st)
    return fail("write-API handshake failed: " + st.error());
  auto ack = read_server_frame(*pipe);
  if (!ack) return fail("write-API handshake read failed: " + ack.error());
  if (!*ack) return fail("daemon closed the connection during the write-API handshake");
  std::string token;
  if (auto* hs = std::get_if<wire::server::WriteHandshakeAck>(&**ack))
    token = std::move(hs->session_token);
  else if (auto* err = std::get_if<wire::server::Err>(&**ack))
    return fail("write-API handshake refused: " + err->message);
  else
    return fail("unexpected write-API handshake reply: " + debug_server_msg(**ack));

  const std::uint64_t counter = write_nonce_counter.fetch_add(1, std::memory_order_relaxed);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  wire::client::Write write;
  write.envelope.auth = std::move(token);
  write.envelope.seq = 1;  // every write travels on a fresh connection with a fresh token
  write.envelope.nonce = make_write_nonce(static_cast<std::uint64_t>(ns), counter, static_cast<std::uint32_t>(::getpid()));
  write.envelope.op = op;
  if (auto st = write_client_frame(*pipe, write); !st) return fail("write request failed: " + st.error());
  auto reply = read_server_frame(*pipe);
  if (!reply) return fail("write response failed: " + reply.error());
  if (!*reply) return fail("daemon closed the connection during the write");
  if (std::holds_alternative<wire::server::Ok>(**reply)) return {};
  if (auto* err = std::get_if<wire::server::Err>(&**reply)) return fail(std::move(err->message));
  return fail("unexpected write reply: " + debug_server_msg(**reply));
}

}  // namespace quarnel::transport
