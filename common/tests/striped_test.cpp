#include "common/striped.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace quarnel::common {
namespace {

TEST(StripedTest, EachThreadKeepsOneStripeOfItsOwn) {
  const std::size_t mine = thread_stripe();
  EXPECT_EQ(thread_stripe(), mine);
  std::vector<std::size_t> others(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < others.size(); ++t)
    threads.emplace_back([&others, t] {
      others[t] = thread_stripe();
      if (thread_stripe() != others[t]) others[t] = SIZE_MAX;
    });
  for (auto& th : threads) th.join();
  std::set<std::size_t> distinct(others.begin(), others.end());
  distinct.insert(mine);
  EXPECT_EQ(distinct.size(), others.size() + 1);
  EXPECT_EQ(distinct.count(SIZE_MAX), 0u);
}

TEST(StripedTest, CounterSumsTheAddsOfEveryThread) {
  StripedCounter<4> counter;  // fewer stripes than threads: some share one
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&counter, t] {
      for (int i = 0; i < 10'000; ++i) counter.add(t % 2 == 0 ? 1 : 3);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter.load(), 3u * 10'000 + 3u * 30'000);
}

TEST(StripedTest, ReadersShareAndExcludeWriters) {
  StripedSharedMutex<4> mu;
  std::shared_lock a(mu);
  // Another thread's read hold (on its own stripe) coexists with this one;
  // a writer is refused while either is held.
  std::atomic<bool> other_read{false}, write_refused{false};
  std::thread([&] {
    std::shared_lock b(mu, std::try_to_lock);
    other_read = b.owns_lock();
    write_refused = !mu.try_lock();
  }).join();
  EXPECT_TRUE(other_read);
  EXPECT_TRUE(write_refused);
  a.unlock();
  std::unique_lock w(mu, std::try_to_lock);
  ASSERT_TRUE(w.owns_lock());
  std::atomic<bool> read_refused{false}, second_write_refused{false};
  std::thread([&] {
    read_refused = !mu.try_lock_shared();
    second_write_refused = !mu.try_lock();
  }).join();
  EXPECT_TRUE(read_refused);
  EXPECT_TRUE(second_write_refused);
  w.unlock();
  // A refused try_lock left no stripe behind locked.
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// Readers on many stripes check what the writers keep equal.
TEST(StripedTest, WritersAreExclusiveAgainstReadersOnEveryStripe) {
  StripedSharedMutex<4> mu;
  long a = 0, b = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2'000; ++i) {
        if ((i + t) % 3 != 0) {
          std::shared_lock r(mu);
          if (a != b) torn = true;
        } else {
          std::unique_lock w(mu);
          ++a;
          for (int k = 0; k < 50; ++k) std::atomic_signal_fence(std::memory_order_seq_cst);
          ++b;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(a, b);
  long writes = 0;
  for (int t = 0; t < 6; ++t)
    for (int i = 0; i < 2'000; ++i) writes += (i + t) % 3 != 0 ? 0 : 1;
  EXPECT_EQ(a, writes);
}

}  // namespace
}  // namespace quarnel::common
