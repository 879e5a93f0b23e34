#include "interception/packet_buffer_pool.h"

#include <bit>

namespace quarnel::interception {

PacketBufferPool::PacketBufferPool(std::size_t slots)
    : slots_(slots == 0 ? 1 : slots), mask_(std::has_single_bit(slots_.size()) ? slots_.size() - 1 : 0) {}

std::vector<std::uint8_t> PacketBufferPool::take(std::span<const std::uint8_t> bytes) {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_seen_) tail_seen_ = tail_.load(std::memory_order_acquire);
  if (head != tail_seen_) {
    std::vector<std::uint8_t> buf = std::move(slot(head));
    head_.store(head + 1, std::memory_order_release);
    buf.assign(bytes.begin(), bytes.end());
    return buf;
  }
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void PacketBufferPool::give(std::vector<std::uint8_t>&& buffer) {
  if (buffer.capacity() > kPooledCapacityMax) return;  // freed as it goes
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_seen_ >= slots_.size()) {
    head_seen_ = head_.load(std::memory_order_acquire);
    if (tail - head_seen_ >= slots_.size()) return;  // full: freed
  }
  if (buffer.capacity() < kPooledCapacity) buffer.reserve(kPooledCapacity);
  slot(tail) = std::move(buffer);
  tail_.store(tail + 1, std::memory_order_release);
}

std::size_t PacketBufferPool::pooled() const noexcept {
  return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
}

}  // namespace quarnel::interception
