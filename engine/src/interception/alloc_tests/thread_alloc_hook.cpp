#include "thread_alloc_hook.h"

#include <cstddef>
#include <cstdlib>
#include <new>

// The replacements live in a file of their own so that the compiler never
// inlines a replaced delete next to a replaced new and takes malloc/free for
// a mismatch.

namespace {

thread_local std::uint64_t t_allocations = 0;

void* counted_alloc(std::size_t n, std::size_t align) {
  ++t_allocations;
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

void counted_free(void* p) noexcept { std::free(p); }

}  // namespace

#include "bench/alloc_replace.inc"

namespace quarnel::interception::testing {

std::uint64_t this_thread_allocations() noexcept { return t_allocations; }

}  // namespace quarnel::interception::testing
