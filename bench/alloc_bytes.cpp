#include "bench/alloc_bytes.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// Replacements of the global allocation functions, in a file of their own so
// the compiler never pairs a replaced delete with a replaced new inline. The
// size of a block is what the allocator reports for it, so a free needs no
// size of its own.

namespace {

std::atomic<std::uint64_t> g_live{0};
std::atomic<std::uint64_t> g_peak{0};

void note_alloc(void* p) noexcept {
  if (p == nullptr) return;
  const std::uint64_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::uint64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* counted_alloc(std::size_t n, std::size_t align) noexcept {
  if (n == 0) n = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n);
  } else {
    const std::size_t rounded = (n + align - 1) / align * align;
    p = std::aligned_alloc(align, rounded);
  }
  note_alloc(p);
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

namespace quarnel::bench {

std::uint64_t live_heap_bytes() noexcept { return g_live.load(std::memory_order_relaxed); }
std::uint64_t peak_heap_bytes() noexcept { return g_peak.load(std::memory_order_relaxed); }
void reset_peak_heap_bytes() noexcept { g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace quarnel::bench

#include "bench/alloc_replace.inc"
