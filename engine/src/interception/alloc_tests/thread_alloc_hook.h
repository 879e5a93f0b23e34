// Counts the heap allocations made through any global operator new of the
// program on the calling thread, so a test can tell what one stretch of its
// own work allocated while other threads do as they please.
#pragma once

#include <cstdint>

namespace quarnel::interception::testing {

std::uint64_t this_thread_allocations() noexcept;

}  // namespace quarnel::interception::testing
