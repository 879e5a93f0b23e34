// The processor's spin-wait hint, for loops that poll a value another core
// is about to change: it eases the pipeline and the sibling hyper-thread
// while the loop waits, and costs nothing where there is no such hint.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quarnel::common {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace quarnel::common
