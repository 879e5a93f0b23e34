#include "common/adaptive_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace quarnel::common {
namespace {

TEST(AdaptiveSharedMutexTest, ReadersShareAndExcludeWriters) {
  AdaptiveSharedMutex mu;
  std::shared_lock a(mu);
  std::shared_lock b(mu, std::try_to_lock);
  EXPECT_TRUE(b.owns_lock());
  EXPECT_FALSE(mu.try_lock());
  a.unlock();
  b.unlock();
  std::unique_lock w(mu, std::try_to_lock);
  ASSERT_TRUE(w.owns_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
}

// Writers that hold the lock long enough to make others give up spinning
// and block, beside readers that check what the writers keep equal.
TEST(AdaptiveSharedMutexTest, WritersAreExclusiveUnderContention) {
  AdaptiveSharedMutex mu;
  long a = 0, b = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2'000; ++i) {
        if ((i + t) % 3 == 0) {
          std::shared_lock r(mu);
          if (a != b) torn = true;
        } else {
          std::unique_lock w(mu);
          ++a;
          for (int k = 0; k < (i % 50 == 0 ? 20'000 : 10); ++k) std::atomic_signal_fence(std::memory_order_seq_cst);
          ++b;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::unique_lock w(mu);
  EXPECT_FALSE(torn);
  EXPECT_EQ(a, b);
  long writes = 0;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 2'000; ++i) writes += (i + t) % 3 == 0 ? 0 : 1;
  EXPECT_EQ(a, writes);
}

}  // namespace
}  // namespace quarnel::common
