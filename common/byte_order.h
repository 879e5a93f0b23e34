// Big- and little-endian integers in byte views.
//
// Readers take an offset the caller has already checked against the view's
// size (see `fits`), so a parser states its bounds once and spells the byte
// order through these helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"

namespace quarnel::common {

inline std::uint16_t be16(ByteView b, std::size_t at) noexcept {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t be24(ByteView b, std::size_t at) noexcept {
  return (std::uint32_t{b[at]} << 16) | (std::uint32_t{b[at + 1]} << 8) | std::uint32_t{b[at + 2]};
}
inline std::uint32_t be32(ByteView b, std::size_t at) noexcept {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}
inline std::uint16_t le16(ByteView b, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t le32(ByteView b, std::size_t at) noexcept {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

// Write `v` big-endian at an offset the caller has checked.
inline void store_be16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) noexcept {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void store_be32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) noexcept {
  store_be16(b, at, static_cast<std::uint16_t>(v >> 16));
  store_be16(b, at + 2, static_cast<std::uint16_t>(v));
}

// True when [at, at + len) lies inside a view of `size` bytes, without
// overflowing on hostile lengths.
constexpr bool fits(std::size_t size, std::size_t at, std::size_t len) noexcept { return at <= size && len <= size - at; }

}  // namespace quarnel::common
