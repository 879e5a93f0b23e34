// The ":authority" of the first request on a cleartext HTTP/2 connection.
//
// Only the first HEADERS frame is examined, and only as much HPACK as it
// takes to read one field: no dynamic table is kept (an authority sent
// through a dynamic-table index is not found), so the cost per payload stays
// bounded: at most 16 frames, 128 field representations and 8,192-byte
// strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quarnel::protocol {

std::optional<std::string> http2_authority(std::span<const std::uint8_t> payload);

// RFC 7541 5.1 integer with an N-bit prefix at `pos`: (value, position after it).
std::optional<std::pair<std::uint32_t, std::size_t>> hpack_read_integer(std::span<const std::uint8_t> data,
                                                                        std::size_t pos, unsigned prefix_bits);
// RFC 7541 5.2 string literal at `pos`: (text with invalid UTF-8 as U+FFFD, position after it).
std::optional<std::pair<std::string, std::size_t>> hpack_read_string(std::span<const std::uint8_t> data,
                                                                     std::size_t pos);
std::optional<std::vector<std::uint8_t>> hpack_huffman_decode(std::span<const std::uint8_t> coded);

}  // namespace quarnel::protocol
