// Packet buffers handed back by the enforcing back end for the receive thread to
// fill again, so that in steady state a diverted packet's bytes are copied
// into memory that already exists instead of a fresh allocation.
//
// One producer (the back end, once an order is carried out) and one
// consumer (the receive thread): a fixed ring of slots with two atomic
// indexes, no lock. A buffer given back while the ring is full is freed, and
// so is one that grew past `kPooledCapacityMax` (an oversized segment), so
// the pool's memory stays bounded. Buffers are reserved to hold a full-size
// Ethernet frame when pooled, so one that served a small packet can take a
// large one without growing. The two indexes sit on cache lines of their
// own, and each side keeps the last value it read of the other's index, so
// a take or a give reads the other thread's line only when its copy says the
// ring is empty (or full): one line crossing per lap, not two per buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quarnel::interception {

class PacketBufferPool {
 public:
  static constexpr std::size_t kPooledCapacity = 2'048;
  static constexpr std::size_t kPooledCapacityMax = 16'384;

  explicit PacketBufferPool(std::size_t slots = 1'024);
  PacketBufferPool(const PacketBufferPool&) = delete;
  PacketBufferPool& operator=(const PacketBufferPool&) = delete;

  // Consumer: a buffer holding a copy of `bytes`, reusing a pooled one when
  // there is one.
  std::vector<std::uint8_t> take(std::span<const std::uint8_t> bytes);
  // Producer: hands a buffer back (its contents are discarded).
  void give(std::vector<std::uint8_t>&& buffer);

  std::size_t pooled() const noexcept;  // buffers waiting, for tests

 private:
  // The slot of a position: masked when the count is a power of two (the
  // usual case), which spares both threads a division per buffer.
  std::vector<std::uint8_t>& slot(std::size_t pos) noexcept {
    return slots_[mask_ != 0 ? pos & mask_ : pos % slots_.size()];
  }

  std::vector<std::vector<std::uint8_t>> slots_;
  std::size_t mask_ = 0;
  alignas(64) std::atomic<std::size_t> head_{0};  // next slot to take (consumer)
  std::size_t tail_seen_ = 0;                     // the consumer's copy of tail_
  alignas(64) std::atomic<std::size_t> tail_{0};  // next slot to fill (producer)
  std::size_t head_seen_ = 0;                     // the producer's copy of head_
};

}  // namespace quarnel::interception
