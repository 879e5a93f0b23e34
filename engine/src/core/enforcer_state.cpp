#include "core/enforcer_state.h"

#include <algorithm>
#include <memory>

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

void EnforcerState::set_capture_switches(const config::CaptureSwitches& switches) noexcept {
  terminate_on_block_.store(switches.terminate_on_block, std::memory_order_relaxed);
  capture_all_ip_.store(switches.capture_all_ip, std::memory_order_relaxed);
  capture_loopback_.store(switches.capture_loopback, std::memory_order_relaxed);
}

config::CaptureSwitches EnforcerState::capture_switches() const noexcept {
  return config::CaptureSwitches{terminate_on_block_.load(std::memory_order_relaxed),
                                 capture_all_ip_.load(std::memory_order_relaxed),
                                 capture_loopback_.load(std::memory_order_relaxed)};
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
  auto sorted = std::make_shared<std::vector<std::string>>(cleaned);
  std::sort(sorted->begin(), sorted->end());
  sorted->erase(std::unique(sorted->begin(), sorted->end()), sorted->end());
  auto guard = allowlist_.lock();
  if (guard.poisoned()) return;
  *guard = std::move(cleaned);
  allowlist_published_.store(std::move(sorted));
}

namespace {

// Byte order of the ASCII-folded texts, the order of the published list.
bool folded_less(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(common::ascii_lower(a[i]));
    const auto y = static_cast<unsigned char>(common::ascii_lower(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool has_ascii_upper(std::string_view s) noexcept {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

bool EnforcerState::bypass_allowlist_contains_folded(std::string_view name) const {
  if (allowlist_.is_poisoned()) return false;
  const auto& names = allowlist_published_.read();
  const auto it = std::lower_bound(names.begin(), names.end(), name,
                                   [](const std::string& a, std::string_view b) { return folded_less(a, b); });
  return it != names.end() && common::eq_ignore_case(*it, name);
}

bool EnforcerState::bypass_allowlist_contains(std::string_view name) const {
  // The stored names are lower case, so an exact match has no upper-case letter.
  return !has_ascii_upper(name) && bypass_allowlist_contains_folded(name);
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

}  // namespace quarnel::core
