#include "interception/windivert_settings.h"

#include <atomic>

#include "interception/windivert_loader.h"
#include "os/shared_library.h"

namespace quarnel::interception {

namespace {
std::atomic<bool> g_deep_inspection{true};
std::atomic<bool> g_terminate_on_block{false};
std::atomic<bool> g_capture_all_ip{false};
std::atomic<bool> g_capture_loopback{false};
}  // namespace

void set_capture_switches(const config::CaptureSwitches& switches) noexcept {
  g_terminate_on_block.store(switches.terminate_on_block, std::memory_order_relaxed);
  g_capture_all_ip.store(switches.capture_all_ip, std::memory_order_relaxed);
  g_capture_loopback.store(switches.capture_loopback, std::memory_order_relaxed);
}

config::CaptureSwitches capture_switches() noexcept {
  return config::CaptureSwitches{g_terminate_on_block.load(std::memory_order_relaxed),
                                 g_capture_all_ip.load(std::memory_order_relaxed),
                                 g_capture_loopback.load(std::memory_order_relaxed)};
}

void set_deep_inspection_permitted(bool on) noexcept { g_deep_inspection.store(on, std::memory_order_relaxed); }
bool deep_inspection_permitted() noexcept { return g_deep_inspection.load(std::memory_order_relaxed); }

bool windivert_available() {
  if (!deep_inspection_permitted()) return false;
  const auto path = locate_windivert_dll({});
  if (path.empty()) return false;
  // The digest first: an unverified file is never mapped.
  auto digest = sha256_file_hex(path);
  if (!digest || !windivert_digest_allowed(*digest)) return false;
  auto lib = os::SharedLibrary::open(path);
  return lib.has_value();  // unloaded again as `lib` goes
}

WinDivertSettings make_windivert_enforce_config(std::string dll_override, std::string filter, std::int16_t priority,
                                                bool fail_closed, bool terminate_on_block) {
  WinDivertSettings s;
  s.dll_path = locate_windivert_dll(dll_override);
  s.filter = std::move(filter);
  s.priority = priority;
  s.fail_closed = fail_closed;
  s.terminate_on_block = terminate_on_block;
  return s;
}

WinDivertSettings make_windivert_sniff_config(std::string dll_override, std::string filter) {
  WinDivertSettings s;
  s.dll_path = locate_windivert_dll(dll_override);
  s.filter = std::move(filter);
  s.priority = kSniffPriority;
  return s;
}

}  // namespace quarnel::interception
