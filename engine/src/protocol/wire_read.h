// Big-endian reads over payload bytes. Callers check bounds first; these
// helpers only spell the byte order once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarnel::protocol {

using Span = std::span<const std::uint8_t>;

inline std::uint16_t be16(Span b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t be24(Span b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 16 | static_cast<std::uint32_t>(b[at + 1]) << 8 | b[at + 2];
}

}  // namespace quarnel::protocol
