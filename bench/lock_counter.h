// Lock acquisitions counted for benchmarks: every mutex and reader/writer
// lock the program takes through pthreads (std::mutex, std::shared_mutex and
// what is built on them) adds one, so a benchmark can report locks per item
// (the pump must take none per packet). Linking lock_counter.cpp puts
// counting wrappers in front of the pthread lock functions.
#pragma once

#include <cstdint>

namespace quarnel::bench {

// Successful lock acquisitions since the program started, all threads.
std::uint64_t lock_count() noexcept;

}  // namespace quarnel::bench
