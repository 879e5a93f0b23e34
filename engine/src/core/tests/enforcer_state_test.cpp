#include "core/enforcer_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace quarnel::core {
namespace {

TEST(EnforcerState, StatusStartsEmptyAndPoisonReadsAsInitial) {
  EnforcerState s;
  EXPECT_EQ(s.status_snapshot(), WfpEnforcerStatus{});
  {
    auto g = s.lock_wfp_enforcer_status();
    EXPECT_FALSE(g.poisoned());
    g->active = true;
    g->app_count = 2;
    g->blocked_paths = {"a", "b"};
  }
  EXPECT_TRUE(s.status_snapshot().active);
  // A holder that fails half-way poisons the lock; readers then see the initial values.
  try {
    auto g = s.lock_wfp_enforcer_status();
    g->filter_count = 9;
    throw std::runtime_error("enforcer failed mid-update");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(s.lock_wfp_enforcer_status().poisoned());
  EXPECT_EQ(s.status_snapshot(), WfpEnforcerStatus{});
}

TEST(EnforcerState, AllowlistIsCleanedAndPoisonMeansEmpty) {
  EnforcerState s;
  s.replace_bypass_allowlist({"  Chrome.EXE ", "firefox.exe", "\u3000Edge.exe\v"});
  EXPECT_TRUE(s.bypass_allowlist_contains("chrome.exe"));
  EXPECT_FALSE(s.bypass_allowlist_contains("Chrome.EXE"));
  EXPECT_TRUE(s.bypass_allowlist_contains("edge.exe"));  // Unicode white space trimmed
  // The packet path's test folds case itself, without a lower-cased copy.
  EXPECT_TRUE(s.bypass_allowlist_contains_folded("Chrome.EXE"));
  EXPECT_TRUE(s.bypass_allowlist_contains_folded("FIREFOX.exe"));
  EXPECT_FALSE(s.bypass_allowlist_contains_folded("chrome.ex"));
  EXPECT_FALSE(s.bypass_allowlist_contains_folded("chrome.exe "));
  EXPECT_FALSE(s.bypass_allowlist_contains_folded(""));
  try {
    auto g = s.lock_bypass_allowlist();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(s.bypass_allowlist_contains("chrome.exe"));
  EXPECT_FALSE(s.bypass_allowlist_contains_folded("chrome.exe"));
  s.replace_bypass_allowlist({"other.exe"});  // a poisoned list is left unchanged
  EXPECT_FALSE(s.bypass_allowlist_contains("other.exe"));
  EXPECT_FALSE(s.bypass_allowlist_contains_folded("other.exe"));
}

TEST(EnforcerState, TwoNotificationsSkipExactlyOneWait) {
  EnforcerState s;
  std::uint64_t seen = 0;
  s.notify_wfp_enforcer();
  s.notify_wfp_enforcer();
  EXPECT_EQ(s.wfp_requested_generation.load(), 2u);
  seen = s.wait_for_reconcile(seen, std::chrono::milliseconds(0));
  EXPECT_EQ(seen, 2u);
  // Nothing new: the next wait runs to its time-out and reports the same generation.
  EXPECT_EQ(s.wait_for_reconcile(seen, std::chrono::milliseconds(20)), 2u);
  std::jthread notifier([&] { s.notify_wfp_enforcer(); });
  EXPECT_EQ(s.wait_for_reconcile(seen, std::chrono::seconds(10)), 3u);
}

TEST(EnforcerState, SyncNeedsAllThreeValues) {
  EnforcerState s;
  int list_a = 0, list_b = 0;
  EXPECT_FALSE(s.wfp_in_sync(&list_a));
  s.wfp_enforcing = true;
  s.wfp_synced_rules = &list_a;
  EXPECT_FALSE(s.wfp_in_sync(&list_a));  // synced generation still all ones
  s.wfp_synced_generation = 0;
  EXPECT_TRUE(s.wfp_in_sync(&list_a));
  EXPECT_FALSE(s.wfp_in_sync(&list_b));  // another snapshot
  s.notify_wfp_enforcer();               // a push raises the requested generation
  EXPECT_FALSE(s.wfp_in_sync(&list_a));
  s.wfp_synced_generation = 1;
  EXPECT_TRUE(s.wfp_in_sync(&list_a));
  s.wfp_enforcing = false;
  EXPECT_FALSE(s.wfp_in_sync(&list_a));
}

TEST(EnforcerState, NarrationTexts) {
  EXPECT_EQ(wfp_narration_text(0), "absent");
  EXPECT_EQ(wfp_narration_text(1), "live");
  EXPECT_EQ(wfp_narration_text(2), "recovering");
  EXPECT_EQ(wfp_narration_text(7), "absent");
}

}  // namespace
}  // namespace quarnel::core
