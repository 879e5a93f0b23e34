// Bounds-checked walking of TLS records and hello messages, shared by the
// fingerprints and the field extractors so both read the same structure the
// same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "protocol/wire_read.h"

namespace quarnel::protocol::tls {

// Length of the first record when the payload starts with a whole handshake
// record: content type 22, major version 3, every byte present.
inline std::optional<std::size_t> whole_record_length(Span p) {
  if (p.size() < 5 || p[0] != 22 || p[1] != 3) return std::nullopt;
  const std::size_t len = be16(p, 3);
  if (p.size() < len + 5) return std::nullopt;
  return len;
}

// The body of a handshake message of `type` that lies wholly inside the first
// record (a hello continued in a second record gives nothing).
inline std::optional<Span> handshake_body_in_first_record(Span p, std::uint8_t type) {
  if (p.size() <= 4) return std::nullopt;
  const auto r = whole_record_length(p);
  if (!r || *r < 4 || p[5] != type) return std::nullopt;
  const std::size_t h = be24(p, 6);
  if (*r < h + 4) return std::nullopt;
  return p.subspan(9, h);
}

// [start, end) of the extensions block of a ClientHello body of `h` bytes;
// nullopt when session id, suites, compression methods or the block run past `h`.
inline std::optional<std::pair<std::size_t, std::size_t>> client_hello_extensions(Span b, std::size_t h) {
  std::size_t off = 34;
  if (off + 1 > h) return std::nullopt;
  off += 1 + b[off];  // session id
  if (off + 2 > h) return std::nullopt;
  off += 2 + be16(b, off);  // cipher suites
  if (off + 1 > h) return std::nullopt;
  off += 1 + b[off];  // compression methods
  if (off + 2 > h) return std::nullopt;
  const std::size_t end = off + 2 + be16(b, off);
  if (end > h) return std::nullopt;
  return std::pair{off + 2, end};
}

// Calls fn(type, data) for each extension in [off, end) until one runs past the end.
template <typename Fn>
void walk_extensions(Span b, std::size_t off, std::size_t end, Fn&& fn) {
  while (off + 4 <= end) {
    const std::uint16_t type = be16(b, off);
    const std::size_t len = be16(b, off + 2);
    if (off + 4 + len > end) return;
    fn(type, b.subspan(off + 4, len));
    off += 4 + len;
  }
}

// A ServerHello body with room for its fixed part (through the compression
// method); `session_id_len` places the cipher suite at 35 + it.
struct ServerHelloHead {
  Span body;
  std::size_t session_id_len;
};
inline std::optional<ServerHelloHead> server_hello_head(Span payload) {
  const auto body = handshake_body_in_first_record(payload, 2);
  if (!body || body->size() < 35) return std::nullopt;
  const std::size_t s = (*body)[34];
  if (body->size() < s + 38) return std::nullopt;
  return ServerHelloHead{*body, s};
}

}  // namespace quarnel::protocol::tls
