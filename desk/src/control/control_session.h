// One session of the read-only control pipe over a connected stream.
//
// A handshake first (protocol 1 only), then up to 10,000 answered requests.
// The session ends quietly when the client closes, a read or write fails or
// is cancelled (the watchdog), or a request cannot be decoded. A reply larger
// than a frame may carry (8 MiB, a rule list of huge rules) is answered with
// err "reply exceeds the 8388608-byte frame limit" and a warn line, said once
// per process, and the session goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/byte_stream.h"
#include "control/control_protocol.h"
#include "wire/control_msg.h"

namespace quarnel::control {

inline constexpr std::uint64_t kRequestBudget = 10'000;
inline constexpr std::string_view kLogTarget = "control-pipe";

// The answer to one request after the handshake: each reply record written
// once by its declaration, keys sorted.
wire::ServerMsg answer_control_request(ControlPipeState& state, const wire::ClientMsg& request);

// "status", "rules", ...: the request's name for log lines.
std::string_view control_request_name(const wire::ClientMsg& request);

// Runs one session. `touch` is called at the start, after the handshake
// answer and after every reply, so the watchdog sees the exchanges.
void handle_control_pipe_session(ControlPipeState& state, common::ByteReader& in, common::ByteWriter& out,
                                 const std::function<void()>& touch);

// Writes one err frame (best effort: the session ends after it anyway).
void write_control_err(common::ByteWriter& out, std::string message);

}  // namespace quarnel::control
