// Finishing a 64-bit hash: the finaliser of splitmix64, which makes every
// input bit reach every output bit, so keys that differ only in a few bits
// (addresses, ports, packed bytes) spread over the low bits that pick a
// table slot.
#pragma once

#include <cstdint>

namespace quarnel::common {

constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

}  // namespace quarnel::common
