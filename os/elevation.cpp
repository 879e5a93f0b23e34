#include "os/elevation.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace quarnel::os {
namespace {

// -1: no override; 0 or 1: the forced answer.
std::atomic<std::int8_t> g_override{-1};

}  // namespace

bool is_elevated_probe() { return ::geteuid() == 0; }

bool is_elevated() {
  if (const auto forced = g_override.load(std::memory_order_acquire); forced >= 0) return forced == 1;
  // Concurrent first readers run the probe once and all see its answer.
  static const bool answer = is_elevated_probe();
  return answer;
}

void set_elevated_for_testing(std::optional<bool> elevated) {
  g_override.store(elevated ? static_cast<std::int8_t>(*elevated) : std::int8_t{-1}, std::memory_order_release);
}

}  // namespace quarnel::os
