// Heap allocations counted for benchmarks: every form of global operator new
// of the program adds one, so a benchmark can report allocations per item
// (the packet and DNS hot paths must reach 0 on their cached paths).
#pragma once

#include <cstdint>

namespace quarnel::bench {

// Allocations through operator new since the program started, all threads.
std::uint64_t allocation_count() noexcept;
// The same, made by the calling thread only (what a multi-threaded
// benchmark's own loop allocated, whatever the other threads do meanwhile).
std::uint64_t thread_allocation_count() noexcept;

}  // namespace quarnel::bench
