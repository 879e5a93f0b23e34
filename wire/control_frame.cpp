#include "wire/control_frame.h"

#include <array>
#include <utility>

#include "common/json_read.h"

namespace quarnel::wire {

namespace {

FrameError io_error(const common::Error& e) { return FrameError{FrameError::Kind::io, e.message, e.os_code}; }

// Reads exactly `size` bytes; gives how many arrived before the stream ended.
FrameResult<std::size_t> read_full(ByteReader& in, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    auto n = in.read_some(data + got, size - got);
    if (!n) return std::unexpected(io_error(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

FrameResult<void> write_full(ByteWriter& out, const char* data, std::size_t size) {
  while (size > 0) {
    auto n = out.write_some(data, size);
    if (!n) return std::unexpected(io_error(n.error()));
    if (*n == 0) return std::unexpected(FrameError{FrameError::Kind::io, "failed to write whole buffer", 0});
    data += *n;
    size -= *n;
  }
  return {};
}

}  // namespace

FrameResult<std::optional<std::string>> read_frame(ByteReader& in, std::size_t limit) {
  std::array<char, 4> prefix{};
  auto got = read_full(in, prefix.data(), prefix.size());
  if (!got) return std::unexpected(std::move(got.error()));
  if (*got < prefix.size()) return std::nullopt;
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) length |= std::uint32_t{static_cast<unsigned char>(prefix[i])} << (8 * i);
  if (length > limit) return std::unexpected(FrameError{FrameError::Kind::invalid_data, "inbound frame too large", 0});
  std::string payload(length, '\0');
  auto body = read_full(in, payload.data(), payload.size());
  if (!body) return std::unexpected(std::move(body.error()));
  if (*body < payload.size()) return std::unexpected(FrameError{FrameError::Kind::io, "failed to fill whole buffer", 0});
  return std::optional<std::string>(std::move(payload));
}

FrameResult<void> write_frame(ByteWriter& out, std::string_view payload, std::size_t limit) {
  if (payload.size() > limit)
    return std::unexpected(FrameError{FrameError::Kind::invalid_data, "outbound frame too large", 0});
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::array<char, 4> prefix{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                                   static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  if (auto st = write_full(out, prefix.data(), prefix.size()); !st) return st;
  return write_full(out, payload.data(), payload.size());
}

namespace {

// One message of either direction: nullopt when the stream ended first.
template <typename Msg>
FrameResult<std::optional<Msg>> read_msg_frame(ByteReader& in, std::size_t limit,
                                               common::ReadResult<Msg> (*decode)(std::string_view)) {
  auto payload = read_frame(in, limit);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) return std::nullopt;
  auto msg = decode(**payload);
  if (!msg) return std::unexpected(FrameError{FrameError::Kind::other, common::json_error_text(msg.error()), 0});
  return std::optional<Msg>(std::move(*msg));
}

template <typename Msg>
FrameResult<void> write_msg_frame(ByteWriter& out, const Msg& msg, std::size_t limit,
                                  common::Result<std::string> (*encode)(const Msg&)) {
  auto text = encode(msg);
  if (!text) return std::unexpected(FrameError{FrameError::Kind::other, text.error().message, 0});
  return write_frame(out, *text, limit);
}

}  // namespace

FrameResult<std::optional<ClientMsg>> read_client_frame(ByteReader& in) {
  return read_msg_frame(in, max_request_payload, &decode_client_msg);
}

FrameResult<void> write_server_frame(ByteWriter& out, const ServerMsg& msg) {
  return write_msg_frame(out, msg, max_reply_payload, &encode_server_msg);
}

FrameResult<void> write_client_frame(ByteWriter& out, const ClientMsg& msg) {
  return write_msg_frame(out, msg, max_reply_payload, &encode_client_msg);
}

FrameResult<std::optional<ServerMsg>> read_server_frame(ByteReader& in) {
  return read_msg_frame(in, max_reply_payload, &decode_server_msg);
}

}  // namespace quarnel::wire
