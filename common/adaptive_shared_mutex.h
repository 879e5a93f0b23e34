// AdaptiveSharedMutex: a reader-writer lock that tries for a short while
// before it sleeps.
//
// The flow-table shards are held for a microsecond or two at a time, by
// several packet threads at once. `std::shared_mutex` puts a thread that
// finds the lock taken to sleep in the kernel at once, and the wake-up costs
// its holder a system call and the sleeper a context switch, each many times
// the wait itself; under a few threads that turned most inserts into sleeps
// and took away the gain of more threads. This lock tries again a few times
// with growing pauses (about as long as a short hold) and only then blocks
// on the underlying `std::shared_mutex`, so long holds still cost no CPU.
// It meets the SharedMutex requirements and works with std::shared_lock and
// std::unique_lock.
#pragma once

#include <shared_mutex>

#include "common/cpu_relax.h"

namespace quarnel::common {

class AdaptiveSharedMutex {
 public:
  AdaptiveSharedMutex() = default;
  AdaptiveSharedMutex(const AdaptiveSharedMutex&) = delete;
  AdaptiveSharedMutex& operator=(const AdaptiveSharedMutex&) = delete;

  void lock() {
    if (spin([this] { return mu_.try_lock(); })) return;
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

  void lock_shared() {
    if (spin([this] { return mu_.try_lock_shared(); })) return;
    mu_.lock_shared();
  }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  // Tries with 1, 2, 4, ... 128 pauses between attempts: a few microseconds
  // in all.
  template <typename Try>
  static bool spin(Try&& attempt) {
    for (unsigned pauses = 1; pauses <= 128; pauses *= 2) {
      if (attempt()) return true;
      for (unsigned i = 0; i < pauses; ++i) cpu_relax();
    }
    return false;
  }

  std::shared_mutex mu_;
};

}  // namespace quarnel::common
