// The client side of the firewall's pipes.
//
// `quarnel` reaches the firewall only through three local pipes: the
// read-only control pipe of the desktop application (handshake protocol 1),
// the engine service's authenticated write pipe (protocol 2 with a session
// token) and the engine service's telemetry feed. Every call here opens its
// own connection, does one exchange and closes it, so nothing outlives a call
// but the write-nonce counter.
//
// Failures become `CliError`s whose codes are the client's exit statuses:
// 2 when a pipe is unreachable (the firewall is not running), 5 when access
// is denied, 1 for everything else. Messages keep the Windows pipe names,
// which are what the operator's documentation speaks of.
//
// Before a byte is exchanged the client checks who serves the pipe: root (the
// firewall's own account) or the user running the client. A pipe created
// first by any other local process is refused, so it can neither feed the
// operator forged state nor collect a write session.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "os/pipe.h"
#include "wire/control_frame.h"
#include "wire/control_msg.h"

namespace quarnel::transport {

// Why an exchange failed, where a caller acts on more than the exit code:
// a watch keeps waiting through a silent server, and `version` tells a busy
// or refusing firewall from an absent one.
enum class FailureCause : std::uint8_t { other, unreachable, access_denied, busy, timed_out };

struct CliError {
  std::string message;
  std::uint8_t code = 1;  // 1 other, 2 pipe unreachable, 5 pipe access denied
  FailureCause cause = FailureCause::other;

  CliError() = default;
  // A plain text: code 1.
  explicit CliError(std::string text, std::uint8_t exit_code = 1)
      : message(std::move(text)), code(exit_code), cause(cause_of_code(exit_code)) {}
  CliError(std::string text, std::uint8_t exit_code, FailureCause why)
      : message(std::move(text)), code(exit_code), cause(why) {}
  bool operator==(const CliError&) const = default;

 private:
  static FailureCause cause_of_code(std::uint8_t exit_code) {
    return exit_code == 2 ? FailureCause::unreachable
                          : exit_code == 5 ? FailureCause::access_denied : FailureCause::other;
  }
};

// Pipe roles: \\.\pipe\quarnel-<role>.
inline constexpr std::string_view control_role = "control";
inline constexpr std::string_view write_role = "control-rw";
inline constexpr std::string_view telemetry_role = "engine";

// The client's protocol on the control pipe and its version text.
inline constexpr std::uint32_t control_proto = 1;
inline constexpr std::uint32_t write_proto = 2;
// The desktop application's answer to a handshake when all its workers are
// taken.
inline constexpr std::string_view busy_reply = "server busy; retry";

// How long a busy pipe is retried and how often, and how long the client
// waits for each frame of a reply. A server that accepts a connection and
// then stays silent must not hold a script (or a watch) for good: after
// `reply_wait` the exchange fails with code 1 and the "timed out" cause.
struct BusyRetry {
  std::chrono::milliseconds window{2000};
  std::chrono::milliseconds pause{20};
  std::chrono::milliseconds reply_wait{5000};
};

// Why a pipe did not open: the operating system's answer, or a server that
// is neither root nor this user.
struct PipeOpenError {
  os::PipeConnectError kind = os::PipeConnectError::other;
  int os_code = 0;
  bool untrusted_server = false;
  uid_t server_uid = 0;
};

// The system's text for an error code as the client shows it:
// "<message> (os error <code>)".
std::string os_error_text(int os_code);

std::expected<os::PipeStream, PipeOpenError> open_control_pipe(const BusyRetry& retry = {});
std::expected<os::PipeStream, CliError> open_telemetry_pipe();
CliError classify_pipe_open_error(std::string_view label, std::string_view pipe_name, const PipeOpenError& error);

// A failed frame: the text the exchanges quote and the system's error code
// (0 when the failure is not the system's).
struct FrameFailure {
  std::string text;
  int os_code = 0;
};

// Frames in the client's direction (both capped at 8 MiB), each bounded by
// the time limit: a reply frame that has not wholly arrived after `wait`
// fails with ETIMEDOUT.
std::expected<void, FrameFailure> write_client_frame(os::PipeStream& pipe, const wire::ClientMsg& msg,
                                                     std::chrono::milliseconds wait = BusyRetry{}.reply_wait);
// A reply, nullopt when the server ended the stream before a new frame.
std::expected<std::optional<wire::ServerMsg>, FrameFailure> read_server_frame(
    os::PipeStream& pipe, std::chrono::milliseconds wait = BusyRetry{}.reply_wait);

// What the desktop application said to the protocol 1 handshake. The
// version probe accepts any acknowledgement; the queries check its protocol.
struct ControlSession {
  os::PipeStream pipe;
  wire::ServerMsg reply;
};
// Opens the control pipe and exchanges the handshake. A server answering
// "server busy; retry" is tried again like a busy open, within the same
// window; a server that drops the connection before reading the handshake
// refused this user, which is the access-denied outcome (code 5). Any other
// reply is handed back for the caller to judge.
std::expected<ControlSession, CliError> open_control_session(const BusyRetry& retry = {});

// Handshake with protocol 1, one request, one reply: the reply's data.
std::expected<nlohmann::json, CliError> query_control_pipe(const wire::ClientMsg& request,
                                                           const BusyRetry& retry = {});

// Handshake with protocol 2, one write carrying the session token: success
// or the daemon's refusal.
std::expected<void, CliError> send_write_op(const wire::WriteOp& op, const BusyRetry& retry = {});

// "HandshakeAck { proto: 1, app_version: \"1.0.3\" }": how a reply is named
// in the texts of unexpected replies. A session token shows as <redacted>.
std::string debug_server_msg(const wire::ServerMsg& msg);

// The nonce of a write: nanoseconds since 1970 and the process counter in
// lower-case hexadecimal, then the process id in decimal, joined by "-".
std::string make_write_nonce(std::uint64_t unix_ns, std::uint64_t counter, std::uint32_t pid);

}  // namespace quarnel::transport
