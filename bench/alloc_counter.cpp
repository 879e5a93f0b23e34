#include "bench/alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "common/striped.h"

// Replacements of the global allocation functions. They live in a file of
// their own so the compiler never inlines a replaced delete next to a
// replaced new and takes malloc/free for a mismatch.

namespace {

// The all-threads count is striped, each thread adding to a cache line of
// its own: one shared counter made every allocation of a multi-threaded
// benchmark fight over a single line, so the counting itself stopped the
// threads from scaling. Reads sum the stripes.
constinit quarnel::common::StripedCounter<64> g_allocations;
thread_local std::uint64_t t_allocations = 0;

void* counted_alloc(std::size_t n, std::size_t align) {
  g_allocations.add();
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

void counted_free(void* p) noexcept { std::free(p); }

}  // namespace

namespace quarnel::bench {

std::uint64_t allocation_count() noexcept { return g_allocations.load(); }
std::uint64_t thread_allocation_count() noexcept { return t_allocations; }

}  // namespace quarnel::bench

#include "bench/alloc_replace.inc"
