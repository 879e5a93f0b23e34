#include "receive_alloc_hook.h"

#include <sys/prctl.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

// The replacements live in a file of their own so that the compiler never
// inlines a replaced delete next to a replaced new and takes malloc/free for
// a mismatch.

namespace {

std::atomic<std::uint64_t> g_receive_allocations{0};

bool on_receive_thread() noexcept {
  char name[16] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return false;
  return std::strcmp(name, "quarnel-dns-udp") == 0;
}

void* counted_alloc(std::size_t n, std::size_t align) {
  if (on_receive_thread()) g_receive_allocations.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

void counted_free(void* p) noexcept { std::free(p); }

}  // namespace

#include "bench/alloc_replace.inc"

namespace quarnel::dns::testing {

std::uint64_t receive_thread_allocations() noexcept { return g_receive_allocations.load(); }

}  // namespace quarnel::dns::testing
