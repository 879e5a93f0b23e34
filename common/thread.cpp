#include "common/thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace quarnel::common {
namespace {
// A plain flag: read from signal handlers too.
thread_local bool g_named = false;
}  // namespace

std::string set_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
  g_named = true;
  return cut;
}

bool current_thread_named() noexcept { return g_named; }

namespace {

// Room for a fault handler that formats and writes a report on fixed
// buffers, with a guard page below it.
constexpr std::size_t kSignalStackBytes = 64 * 1024;

struct SignalStack {
  void* mapping = nullptr;
  std::size_t mapped = 0;
  ~SignalStack() {
    if (mapping == nullptr) return;
    // The stack goes with the thread: the kernel must stop using it first.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mapping, mapped);
  }
};
thread_local SignalStack g_signal_stack;

}  // namespace

void ensure_signal_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;  // has one
  const long page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
  const long minimum = ::sysconf(_SC_MINSIGSTKSZ);
  std::size_t size = std::max<std::size_t>(kSignalStackBytes, minimum > 0 ? static_cast<std::size_t>(minimum) * 4 : 0);
  size = (size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) * static_cast<std::size_t>(page);
  const std::size_t mapped = size + static_cast<std::size_t>(page);
  void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) return;  // no alternate stack: faults are still caught, overflows not
  // The lowest page guards against the handler itself running off the end.
  ::mprotect(mapping, static_cast<std::size_t>(page), PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapping, mapped);
    return;
  }
  g_signal_stack.mapping = mapping;
  g_signal_stack.mapped = mapped;
}

std::string current_thread_name() {
  char buf[16] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace quarnel::common
