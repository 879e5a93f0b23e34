#include "bench/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// Replacements of the global allocation functions. They live in a file of
// their own so the compiler never inlines a replaced delete next to a
// replaced new and takes malloc/free for a mismatch.

namespace {

// The all-threads count is kept in cells of a cache line each, a thread
// adding to its own: one shared counter made every allocation of a
// multi-threaded benchmark fight over a single cache line, so the counting
// itself stopped the threads from scaling. Reads sum the cells.
struct alignas(64) Cell {
  std::atomic<std::uint64_t> count{0};
};
constexpr std::size_t kCells = 64;
Cell g_cells[kCells];
std::atomic<std::size_t> g_next_cell{0};
thread_local std::uint64_t t_allocations = 0;

std::atomic<std::uint64_t>& own_cell() {
  thread_local std::atomic<std::uint64_t>& cell =
      g_cells[g_next_cell.fetch_add(1, std::memory_order_relaxed) % kCells].count;
  return cell;
}

void* counted_alloc(std::size_t n, std::size_t align) {
  own_cell().fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  if (n == 0) n = 1;
  void* p = nullptr;
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n);
  } else {
    const std::size_t rounded = (n + align - 1) / align * align;
    p = std::aligned_alloc(align, rounded);
  }
  return p;
}

}  // namespace

namespace quarnel::bench {

std::uint64_t allocation_count() noexcept {
  std::uint64_t sum = 0;
  for (const Cell& c : g_cells) sum += c.count.load(std::memory_order_relaxed);
  return sum;
}
std::uint64_t thread_allocation_count() noexcept { return t_allocations; }

}  // namespace quarnel::bench

void* operator new(std::size_t n) {
  if (void* p = counted_alloc(n, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted_alloc(n, 0)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = counted_alloc(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = counted_alloc(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n, 0); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
