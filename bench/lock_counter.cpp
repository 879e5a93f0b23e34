// The program's own definitions of the pthread lock functions come before
// the C library's, for every caller outside the C library (libstdc++'s lock
// types call them from inline code); each counts a successful acquisition
// and hands on to the C library's function of the same name.
#include "bench/lock_counter.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

namespace {

std::atomic<std::uint64_t> g_locks{0};

template <typename Fn>
Fn next_of(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

int counted(int rc) {
  if (rc == 0) g_locks.fetch_add(1, std::memory_order_relaxed);
  return rc;
}

using MutexFn = int (*)(pthread_mutex_t*);
using RwFn = int (*)(pthread_rwlock_t*);

}  // namespace

extern "C" {

int pthread_mutex_lock(pthread_mutex_t* m) {
  static const MutexFn next = next_of<MutexFn>("pthread_mutex_lock");
  return counted(next(m));
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
  static const MutexFn next = next_of<MutexFn>("pthread_mutex_trylock");
  return counted(next(m));
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  static const RwFn next = next_of<RwFn>("pthread_rwlock_rdlock");
  return counted(next(l));
}
int pthread_rwlock_tryrdlock(pthread_rwlock_t* l) {
  static const RwFn next = next_of<RwFn>("pthread_rwlock_tryrdlock");
  return counted(next(l));
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  static const RwFn next = next_of<RwFn>("pthread_rwlock_wrlock");
  return counted(next(l));
}
int pthread_rwlock_trywrlock(pthread_rwlock_t* l) {
  static const RwFn next = next_of<RwFn>("pthread_rwlock_trywrlock");
  return counted(next(l));
}

}  // extern "C"

namespace quarnel::bench {

std::uint64_t lock_count() noexcept { return g_locks.load(std::memory_order_relaxed); }

}  // namespace quarnel::bench
