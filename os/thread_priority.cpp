#include "os/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quarnel::os {

namespace {

constexpr int kRaisedNice = -10;

}  // namespace

PacketThreadStanding raise_packet_thread() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  if (setpriority(PRIO_PROCESS, tid, kRaisedNice) == 0) return PacketThreadStanding::Raised;
  return PacketThreadStanding::Normal;
}

std::size_t cpus_available() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : static_cast<std::size_t>(n);
}

}  // namespace quarnel::os
