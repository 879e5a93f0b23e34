// Packing of fixed-width unsigned fields, least significant bit first.
//
// Every lattice encoding in FIPS 203 and 204 is a run of b-bit fields laid
// out little-endian across bytes; one pair of loops serves all the widths
// (1, 4, 6, 10, 12, 13, 20 bits) instead of a hand-unrolled routine per width.
// Neither loop branches on the values, so both are fit for secret data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarnel::crypto::pq {

// Packs the low `bits` bits of each value; out must hold values.size()*bits/8 bytes.
template <typename T>
void pack_bits(std::span<const T> values, unsigned bits, std::uint8_t* out) {
  std::uint64_t acc = 0;
  unsigned have = 0;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (T v : values) {
    acc |= (static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)) & mask) << have;
    have += bits;
    while (have >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
  if (have > 0) *out = static_cast<std::uint8_t>(acc);
}

// Reads values.size() fields of `bits` bits from in.
template <typename T>
void unpack_bits(const std::uint8_t* in, unsigned bits, std::span<T> values) {
  std::uint64_t acc = 0;
  unsigned have = 0;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (T& v : values) {
    while (have < bits) {
      acc |= static_cast<std::uint64_t>(*in++) << have;
      have += 8;
    }
    v = static_cast<T>(acc & mask);
    acc >>= bits;
    have -= bits;
  }
}

}  // namespace quarnel::crypto::pq
