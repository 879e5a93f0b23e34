// Control-pipe frames: a little-endian u32 payload length, then the payload
// (one JSON text). Both pipes and both directions use the same frame.
//
// The stream is reached through two small interfaces so that the named-pipe
// layer, a socket or a test buffer can stand behind them. The reader refuses
// an oversized length before reading the payload, so the announced length
// also bounds what one request can make the reader allocate; the writer
// builds the whole reply in memory first, so an oversized reply is refused
// before a byte is written and the stream stays at a frame boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_stream.h"
#include "common/result.h"
#include "wire/control_msg.h"

namespace quarnel::wire {

// The desktop side's limits: requests it reads, replies it writes.
inline constexpr std::size_t max_request_payload = 65'536;
inline constexpr std::size_t max_reply_payload = 8'388'608;

// The stream interfaces live in common so that the pipe layer in os/ can
// implement them without depending on the wire records.
using common::ByteReader;
using common::ByteWriter;

struct FrameError {
  enum class Kind : std::uint8_t { invalid_data, other, io };
  Kind kind = Kind::other;
  std::string message;
  int os_code = 0;

  bool operator==(const FrameError&) const = default;
};

template <typename T>
using FrameResult = std::expected<T, FrameError>;

// One frame's payload, or nullopt when the stream ended before a complete
// length field. A length above `limit` is invalid data "inbound frame too
// large", with the payload left unread.
FrameResult<std::optional<std::string>> read_frame(ByteReader& in, std::size_t limit);
// Writes one frame; a payload above `limit` is invalid data "outbound frame
// too large" and nothing is written.
FrameResult<void> write_frame(ByteWriter& out, std::string_view payload, std::size_t limit);

// The desktop side: one request (nullopt: closed) and one reply.
FrameResult<std::optional<ClientMsg>> read_client_frame(ByteReader& in);
FrameResult<void> write_server_frame(ByteWriter& out, const ServerMsg& msg);

// The command-line client's side, which holds both directions to the reply
// limit: one request out, one reply in (nullopt: the server closed before a
// new frame began).
FrameResult<void> write_client_frame(ByteWriter& out, const ClientMsg& msg);
FrameResult<std::optional<ServerMsg>> read_server_frame(ByteReader& in);

}  // namespace quarnel::wire
