// NodePool: fixed-size blocks for the nodes of one flow-table shard.
//
// A new flow allocated its map node from the general heap under the shard's
// write lock; after an eviction had returned 2,500 nodes of mixed ages, heap
// allocation there cost as much as the rest of the insert and held the lock
// meanwhile. The pool hands out blocks of the node size from chunks of 256
// and takes them back onto a free list, so an insert after the first few
// thousand flows of a shard reuses a freed node in a few instructions, and
// an eviction gives its nodes back without touching the heap. Chunks are
// kept until the shard goes: the table is bounded, so is the pool.
//
// The pool has its own small lock because node handles extracted by the
// pruner are destroyed after the shard lock is released; it is otherwise
// taken only under the shard's write lock and is uncontended.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace quarnel::core {

class NodePool {
 public:
  static constexpr std::size_t kBlocksPerChunk = 256;

  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  // Whether a request of `bytes` (one object) is served here: the first such
  // request of at least `kMinBlock` bytes fixes the block size.
  bool serves(std::size_t bytes) noexcept {
    if (bytes < kMinBlock) return false;
    std::size_t block = block_.load(std::memory_order_relaxed);
    if (block == 0 && block_.compare_exchange_strong(block, bytes, std::memory_order_relaxed)) return true;
    return bytes == block;
  }

  void* allocate() {
    std::lock_guard lock(mu_);
    if (!free_) grow();
    FreeBlock* b = free_;
    free_ = b->next;
    return b;
  }

  void deallocate(void* p) noexcept {
    std::lock_guard lock(mu_);
    auto* b = static_cast<FreeBlock*>(p);
    b->next = free_;
    free_ = b;
  }

 private:
  static constexpr std::size_t kMinBlock = 64;
  struct FreeBlock {
    FreeBlock* next;
  };

  void grow() {
    const std::size_t block = block_.load(std::memory_order_relaxed);
    const std::size_t stride = (block + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                               alignof(std::max_align_t);
    chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(stride * kBlocksPerChunk));
    std::byte* base = chunks_.back().get();
    for (std::size_t i = kBlocksPerChunk; i-- > 0;) {
      auto* b = reinterpret_cast<FreeBlock*>(base + i * stride);
      b->next = free_;
      free_ = b;
    }
  }

  std::mutex mu_;
  std::atomic<std::size_t> block_{0};
  FreeBlock* free_ = nullptr;
  std::vector<std::unique_ptr<std::byte[]>> chunks_;
};

// Allocator of a map whose nodes come from a NodePool; everything else (the
// bucket array) from the heap.
template <typename T>
class PoolAllocator {
 public:
  using value_type = T;

  explicit PoolAllocator(NodePool* pool) noexcept : pool_(pool) {}
  template <typename U>
  PoolAllocator(const PoolAllocator<U>& other) noexcept : pool_(other.pool()) {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    if (n == 1 && pool_->serves(sizeof(T))) return static_cast<T*>(pool_->allocate());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && pool_->serves(sizeof(T))) {
      pool_->deallocate(p);
      return;
    }
    ::operator delete(p);
  }

  NodePool* pool() const noexcept { return pool_; }
  template <typename U>
  bool operator==(const PoolAllocator<U>& other) const noexcept {
    return pool_ == other.pool();
  }

 private:
  NodePool* pool_;
};

}  // namespace quarnel::core
