// Process-wide state shared between the WFP application enforcer thread and
// the rest of the engine.
//
// The enforcer runs on its own thread and talks to everyone else only through
// these values: a status record for the status command, the bypass allow-list
// that the settings bridge writes, a reconcile signal that wakes the enforcer
// when rules or settings change, and single-word values (read without locks)
// that tell the packet path whether the kernel currently enforces the rule
// snapshot it is looking at. Three independent mutexes (status, allow-list,
// signal); nobody holds two at once. A mismatch in the lock-free values can
// only make the packet path evaluate a rule WFP already enforces, never skip
// one it does not.
//
// The engine start-up owns one instance (or takes the one the desktop's
// settings go to) and hands it to every component by reference: the packet
// filter, the WFP enforcer thread and its bypass builder take it explicitly,
// with no default, so two engines in one process, as in tests, never see each
// other's state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/published.h"
#include "common/poison_lock.h"
#include "config/capture_filter.h"

namespace quarnel::core {

// What the status command reports, in its field order.
struct WfpEnforcerStatus {
  bool active = false;
  std::uint64_t app_count = 0;
  std::vector<std::string> blocked_paths;  // sorted ascending by bytes
  std::uint64_t filter_count = 0;
  std::vector<std::string> capabilities;
  std::optional<std::string> last_error;

  bool operator==(const WfpEnforcerStatus&) const = default;
};

enum class WfpNarrationState : std::uint8_t { Absent = 0, Live = 1, Recovering = 2 };

// "live" for 1, "recovering" for 2, "absent" for every other byte.
std::string_view wfp_narration_text(std::uint8_t raw) noexcept;

// Identity of a rule-list snapshot: the address of the shared list itself.
using RuleSnapshotId = const void*;

inline constexpr std::uint64_t kNoSyncedGeneration = std::numeric_limits<std::uint64_t>::max();

class EnforcerState {
 public:
  using StatusGuard = common::PoisonMutex<WfpEnforcerStatus>::Guard;
  using AllowlistGuard = common::PoisonMutex<std::vector<std::string>>::Guard;

  // The status record; the guard tells whether a previous holder failed.
  StatusGuard lock_wfp_enforcer_status() { return status_.lock(); }
  // The status to report: the initial values when the lock is poisoned.
  WfpEnforcerStatus status_snapshot();

  // Lower-case executable file names exempt from bypass prevention. Writers
  // go through replace_bypass_allowlist, which also publishes the copy the
  // packet path reads; the guard is for readers (and marks the list
  // poisoned when its holder fails).
  AllowlistGuard lock_bypass_allowlist() { return allowlist_.lock(); }
  // Replaces the allow-list with `names`, each trimmed and ASCII lower-cased;
  // a poisoned lock leaves the list unchanged.
  void replace_bypass_allowlist(const std::vector<std::string>& names);
  // Whether the list holds exactly `name`; a poisoned list holds nothing.
  bool bypass_allowlist_contains(std::string_view name) const;
  // Whether the list holds `name` with ASCII letters folded to lower case:
  // the packet path's test, with no lock and no lower-cased copy.
  bool bypass_allowlist_contains_folded(std::string_view name) const;

  // The reconcile signal: generation under its mutex.
  std::unique_lock<std::mutex> lock_reconcile_signal() { return std::unique_lock(signal_mu_); }
  std::uint64_t generation(const std::unique_lock<std::mutex>&) const { return generation_; }
  // Bumps the generation, publishes it as wfp_requested_generation and wakes
  // every waiter.
  void notify_wfp_enforcer();
  // The enforcer's wait: returns the current generation at once when it
  // differs from `last_seen`, else after a notification or the time-out.
  std::uint64_t wait_for_reconcile(std::uint64_t last_seen, std::chrono::milliseconds timeout);

  // Whether WFP enforces exactly the rules of `snapshot` right now.
  bool wfp_in_sync(RuleSnapshotId snapshot) const noexcept;

  // Single-word publications, each with one writer.
  std::atomic<bool> wfp_enforcing{false};
  std::atomic<RuleSnapshotId> wfp_synced_rules{nullptr};
  std::atomic<std::uint64_t> wfp_synced_generation{kNoSyncedGeneration};
  std::atomic<std::uint64_t> wfp_requested_generation{0};
  std::atomic<std::uint8_t> wfp_narration_state{static_cast<std::uint8_t>(WfpNarrationState::Absent)};

  // Engine-side copies of operator settings, written by the settings bridge.
  std::atomic<bool> bypass_prevention_enabled{false};
  std::atomic<bool> persistent_blocks_enabled{false};
  // The operator's deep-inspection switch (on at start): while it is off the
  // engine's pump never diverts.
  std::atomic<bool> deep_inspection_permitted{true};

  // The operator's terminate-on-block, capture-all-IP and capture-loopback
  // switches (all off at start) as the desktop last pushed them; the engine
  // start-up reads them when it starts. Each switch is one atomic value: a
  // reader may see a mix of old and new switches for a moment, never a torn
  // one.
  void set_capture_switches(const config::CaptureSwitches& switches) noexcept;
  config::CaptureSwitches capture_switches() const noexcept;

  // Index of the interface whose system DNS is redirected to the local proxy,
  // 0 when none: written by the DNS redirect and its roam watcher, read by
  // the bypass-prevention builder.
  std::atomic<std::uint32_t> dns_redirect_interface_index{0};

 private:
  common::PoisonMutex<WfpEnforcerStatus> status_;
  common::PoisonMutex<std::vector<std::string>> allowlist_;
  // The same names sorted, replaced whole on every change.
  common::Published<std::vector<std::string>> allowlist_published_;
  std::mutex signal_mu_;
  std::condition_variable signal_cv_;
  std::uint64_t generation_ = 0;
  std::atomic<bool> terminate_on_block_{false};
  std::atomic<bool> capture_all_ip_{false};
  std::atomic<bool> capture_loopback_{false};
};

}  // namespace quarnel::core
