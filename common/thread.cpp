#include "common/thread.h"

#include <pthread.h>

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

std::string current_thread_name() {
  char buf[16] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace quarnel::common
