#include "common/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quarnel::common {
namespace {
using namespace std::chrono_literals;

TEST(Cancellation, ParentCancelsChildrenButNotTheOtherWay) {
  CancellationToken root;
  auto a = root.child();
  auto b = root.child();
  auto grandchild = a.child();
  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  root.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());  // born cancelled
}

TEST(Cancellation, CallbacksRunOnceAndRegistrationsUnregister) {
  CancellationToken root;
  auto child = root.child();
  int ran = 0, dropped = 0;
  auto keep = child.on_cancel([&] { ++ran; });
  { auto gone = child.on_cancel([&] { ++dropped; }); }
  root.cancel();
  root.cancel();
  child.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto r = child.on_cancel([&] { ++late; });  // already cancelled: runs now
  EXPECT_EQ(late, 1);
}

TEST(Cancellation, WaitReturnsOnCancelOrDeadline) {
  CancellationToken token;
  EXPECT_FALSE(token.wait_for(10ms));
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  // A deadline far beyond the cancel, however loaded the machine: the wait
  // ends on the cancel, well before it.
  constexpr auto kDeadline = 60s;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(token.wait_for(kDeadline));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline / 2);
  canceller.join();
}

TEST(Cancellation, CallbackMayUseTheTokenAndUnregisteringWaitsForARunningCallback) {
  CancellationToken token;
  std::atomic<bool> in_callback{false}, finished{false};
  auto reg = std::make_unique<CancelRegistration>(token.on_cancel([&] {
    in_callback = true;
    EXPECT_TRUE(token.is_cancelled());
    std::this_thread::sleep_for(30ms);
    finished = true;
  }));
  std::thread t([&] { token.cancel(); });
  while (!in_callback) std::this_thread::yield();
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished);
  t.join();
}

}  // namespace
}  // namespace quarnel::common
