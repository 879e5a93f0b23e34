// Byte buffers for secret material, and the operating system's randomness.
//
// Private keys, seeds and shared secrets live in SecureBytes, a vector whose
// allocator overwrites memory with zeros before giving it back, so every copy
// the library makes is wiped whatever path the caller takes (moves transfer
// the buffer, reallocation wipes the old one). Fixed-size secrets on the stack
// are wiped with `wipe` by the code that holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/pq/pq_error.h"

namespace quarnel::crypto::pq {

// Overwrites memory with zeros in a way the optimiser cannot drop.
void wipe(void* data, std::size_t size);

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline SecureBytes secure_copy(ByteView b) { return SecureBytes(b.begin(), b.end()); }

// Fills `out` from getrandom(2); fails only when the kernel source fails.
PqResult<void> fill_random(std::span<std::uint8_t> out);

// Equality without an early exit, for secrets and MACs.
bool ct_equal(ByteView a, ByteView b);

}  // namespace quarnel::crypto::pq
