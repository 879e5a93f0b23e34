#include "core/enforcer_state.h"

#include "common/ascii.h"
#include "common/utf8.h"

namespace quarnel::core {

std::string_view wfp_narration_text(std::uint8_t raw) noexcept {
  switch (raw) {
    case 1: return "live";
    case 2: return "recovering";
    default: return "absent";
  }
}

WfpEnforcerStatus EnforcerState::status_snapshot() {
  auto guard = status_.lock();
  if (guard.poisoned()) return WfpEnforcerStatus{};
  return *guard;
}

void EnforcerState::replace_bypass_allowlist(const std::vector<std::string>& names) {
  std::vector<std::string> cleaned;
  cleaned.reserve(names.size());
  for (const auto& n : names) cleaned.push_back(common::ascii_lowercase(common::trim_unicode_space(n)));
  auto guard = allowlist_.lock();
  if (guard.poisoned()) return;
  *guard = std::move(cleaned);
}

bool EnforcerState::bypass_allowlist_contains(std::string_view name) {
  auto guard = allowlist_.lock();
  if (guard.poisoned()) return false;
  for (const auto& n : *guard)
    if (n == name) return true;
  return false;
}

void EnforcerState::notify_wfp_enforcer() {
  {
    std::lock_guard lock(signal_mu_);
    ++generation_;
    wfp_requested_generation.store(generation_, std::memory_order_release);
  }
  signal_cv_.notify_all();
}

std::uint64_t EnforcerState::wait_for_reconcile(std::uint64_t last_seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(signal_mu_);
  if (generation_ == last_seen) signal_cv_.wait_for(lock, timeout, [&] { return generation_ != last_seen; });
  return generation_;
}

bool EnforcerState::wfp_in_sync(RuleSnapshotId snapshot) const noexcept {
  return wfp_enforcing.load(std::memory_order_acquire) && snapshot != nullptr &&
         wfp_synced_rules.load(std::memory_order_acquire) == snapshot &&
         wfp_synced_generation.load(std::memory_order_acquire) ==
             wfp_requested_generation.load(std::memory_order_acquire);
}

EnforcerState& enforcer_state() {
  static EnforcerState state;
  return state;
}

}  // namespace quarnel::core
