// The scheduling standing of the threads a packet waits on.
//
// Every diverted packet is held until the capture threads and the pump have
// handled it, so a thread of that chain that is ready to run but waits for
// a CPU holds up every packet queued behind it. On a loaded machine the
// scheduler hands a CPU to whatever ran longest ago, and a compiler or a
// browser holds it for a slice of several milliseconds before a woken packet
// thread gets it; traced, those waits were the pipeline's millisecond
// stops. The packet threads therefore ask for the standing a driver's
// worker threads have on Windows (above normal): a raised nice level, which
// gives a woken packet thread the CPU ahead of ordinary work, where the
// process may set one. They sleep whenever they have no packet, so they take
// the CPU only for work that is waiting for them. (A fixed real-time class
// was tried and not kept: the kernel caps real-time threads' share of a CPU
// and stops them outright for the rest of a period when they exceed it,
// which is a stop of its own, and it measured no better on a loaded
// machine.)
//
// The pipeline's own polling before it sleeps pays only when each of its
// threads can have a CPU to itself; `cpus_available` tells how many the
// process may run on.
#pragma once

#include <cstddef>

namespace quarnel::os {

enum class PacketThreadStanding : unsigned char {
  Raised,  // a raised nice level
  Normal,  // not allowed
};

// Raises the calling thread as far as the process is allowed (see above).
PacketThreadStanding raise_packet_thread();

// CPUs the calling thread may run on (its affinity), at least 1.
std::size_t cpus_available() noexcept;

}  // namespace quarnel::os
