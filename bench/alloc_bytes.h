// Heap bytes held by the program, for benchmarks that report memory: every
// form of global operator new and delete of the program is counted, with the
// highest figure reached since the last reset. A program links either this
// or alloc_counter.cpp, never both (each replaces the global allocation
// functions).
#pragma once

#include <cstdint>

namespace quarnel::bench {

// Bytes allocated through operator new and not yet freed, all threads.
std::uint64_t live_heap_bytes() noexcept;
// The highest live_heap_bytes() since the program started or the last reset.
std::uint64_t peak_heap_bytes() noexcept;
// Starts a new peak from the bytes live now.
void reset_peak_heap_bytes() noexcept;

}  // namespace quarnel::bench
