// Whether the packet-divert driver can be used on this machine: the answer
// of `get_windivert_status`.
//
// Three probes feed it: where the divert library lies and whether it loads,
// the driver service's state as `sc query WinDivert` prints it, and the
// memory-integrity switch in the registry (which makes the system refuse
// unsigned kernel drivers). The output parser and the diagnosis text are pure
// functions over what the probes found, so every state can be tested from
// canned output.
//
// The page polls this status. A library load and a child process on every
// poll would block the dispatcher's thread, and with it every later command,
// for as long as they take, so the library probe and the service query are
// kept for kWinDivertProbeCacheMs and repeated only after that. The query
// itself is bounded (kScQueryTimeout, its output capped): a hung `sc` counts
// as a failed query instead of holding the thread. The registry read is a
// single value and runs on every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "core/conservation_cell.h"
#include "interception/capture_metrics.h"
#include "os/process.h"
#include "os/registry.h"

namespace quarnel::commands {

inline constexpr std::int64_t kWinDivertProbeCacheMs = 5'000;
inline constexpr std::chrono::milliseconds kScQueryTimeout{5'000};
inline constexpr std::size_t kScQueryMaxOutput = 64 * 1024;

inline constexpr std::string_view kHvciKey =
    "SYSTEM\\CurrentControlSet\\Control\\DeviceGuard\\Scenarios\\HypervisorEnforcedCodeIntegrity";

// The driver service's state word from the query's outcome: "query_failed"
// when `sc` could not be run, "not_installed", one of the seven state words,
// or "unknown".
std::string_view driver_service_state(const common::Result<os::ProcessOutput>& query);

// The memory-integrity switch; none when the value cannot be read.
std::optional<bool> read_memory_integrity(os::Registry& registry);

struct WinDivertDiagnosis {
  std::string_view dll_found_at;
  bool dll_found = false;
  bool dll_loadable = false;
  bool process_is_admin = false;
  std::string_view driver_service;
  std::optional<bool> hvci_enabled;
  // Deep inspection is switched on: only then is the library ever opened,
  // so only then does a library that did not load mean it failed to.
  bool deep_inspection = true;
};

// The one-line diagnosis: the first rule that matches, with the memory-
// integrity sentence appended where the driver may be refused for it.
std::string windivert_notes(const WinDivertDiagnosis& facts);

// What the two slow probes found, and the registry switch.
struct WinDivertProbeReading {
  std::string dll_found_at;
  bool dll_found = false;
  bool dll_loadable = false;
  std::string driver_service;
  std::optional<bool> hvci_enabled;
};

struct WinDivertProbeDeps {
  std::shared_ptr<os::ProcessRunner> runner;
  std::shared_ptr<os::Registry> registry;
  // The library's located path (empty: none) and whether it loads.
  std::function<std::filesystem::path()> locate_dll;
  std::function<bool()> dll_loadable;
  std::shared_ptr<const common::Clock> clock;
};

class WinDivertProbe {
 public:
  explicit WinDivertProbe(WinDivertProbeDeps deps);
  // The library probe and the service query as they stood at most
  // kWinDivertProbeCacheMs ago (run afresh when older), the registry now.
  // Concurrent callers wait for one probe instead of starting two.
  WinDivertProbeReading read();

 private:
  struct Slow {
    std::string dll_found_at;
    bool dll_found = false;
    bool dll_loadable = false;
    std::string driver_service;
  };
  Slow probe();

  WinDivertProbeDeps deps_;
  std::mutex mu_;
  std::optional<Slow> cached_;
  std::int64_t cached_at_ms_ = 0;
};

// What the status reads of this process without probing anything.
struct WinDivertRuntime {
  bool process_is_admin = false;
  interception::CaptureMetrics::Snapshot metrics;
  std::optional<core::ConservationSnapshot> conservation;
  // The narration state byte; none once this process started its client of
  // the engine service's telemetry pipe (the key is then left out).
  std::optional<std::uint8_t> narration = 0;
  // The process-wide deep-inspection switch.
  bool deep_inspection = true;
};

// The `WinDivertStatus` object, keys in their fixed order.
std::string windivert_status_json(const WinDivertProbeReading& probe, const WinDivertRuntime& runtime);

}  // namespace quarnel::commands
