#include "bootstrap/capture_overrides.h"

#include <atomic>

namespace quarnel::bootstrap {

namespace {
std::atomic<bool> g_terminate_on_block{false};
std::atomic<bool> g_capture_all_ip{false};
std::atomic<bool> g_capture_loopback{false};
}  // namespace

void set_capture_override_switches(const config::CaptureSwitches& s) {
  g_terminate_on_block.store(s.terminate_on_block, std::memory_order_relaxed);
  g_capture_all_ip.store(s.capture_all_ip, std::memory_order_relaxed);
  g_capture_loopback.store(s.capture_loopback, std::memory_order_relaxed);
}

config::CaptureSwitches capture_override_switches() {
  return {g_terminate_on_block.load(std::memory_order_relaxed), g_capture_all_ip.load(std::memory_order_relaxed),
          g_capture_loopback.load(std::memory_order_relaxed)};
}

}  // namespace quarnel::bootstrap
