// Counts the heap allocations made on threads named "quarnel-dns-udp" (the
// DNS server's UDP receive threads) through any global operator new of the
// program, so a test can tell what the receive loop itself allocates while
// the runtime's threads do as they please.
#pragma once

#include <cstdint>

namespace quarnel::dns::testing {

std::uint64_t receive_thread_allocations() noexcept;

}  // namespace quarnel::dns::testing
