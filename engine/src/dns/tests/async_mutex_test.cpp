#include "dns/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "test_support.h"

namespace quarnel::dns {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using detail::AsyncMutex;
using testing::run_task;

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Takes the lock, notes its name, holds it for `hold`.
Task<void> take(AsyncMutex& m, std::vector<std::string>& order, std::string name, std::chrono::milliseconds hold) {
  auto guard = co_await m.lock();
  if (!guard) co_return;
  order.push_back(name);
  co_await sleep_for(hold);
}

TEST(AsyncMutex, WaitersAreServedInOrderOfArrival) {
  AsyncMutex m;
  std::vector<std::string> order;
  run_task([](AsyncMutex& m, std::vector<std::string>& order) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    co_await (take(m, order, "a", 30ms) && take(m, order, "b", 10ms) && take(m, order, "c", 10ms) &&
              take(m, order, "d", 0ms));
    co_return true;
  }(m, order));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndTheLockPassesOn) {
  AsyncMutex m;
  std::vector<std::string> order;
  run_task([](AsyncMutex& m, std::vector<std::string>& order) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto cancelled_b = [](AsyncMutex& m, std::vector<std::string>& order) -> Task<void> {
      // Gives up after 50 ms, while "a" still holds the lock.
      co_await (take(m, order, "b", 0ms) || sleep_for(50ms));
    };
    auto c = [](AsyncMutex& m, std::vector<std::string>& order) -> Task<void> {
      co_await sleep_for(20ms);  // queues behind b
      co_await take(m, order, "c", 0ms);
    };
    auto check = [](AsyncMutex& m) -> Task<std::size_t> {
      co_await sleep_for(150ms);  // b gone, c waiting
      co_return m.waiting();
    };
    const std::size_t waiting =
        co_await ((take(m, order, "a", 300ms) && cancelled_b(m, order) && c(m, order)) && check(m));
    EXPECT_EQ(waiting, 1u);
    co_return true;
  }(m, order));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(m.locked());
  EXPECT_EQ(m.waiting(), 0u);
}

TEST(AsyncMutex, WaiterOnAnotherThreadIsWoken) {
  AsyncMutex m;
  std::atomic<bool> held{false};
  std::thread holder([&] {
    run_task([](AsyncMutex& m, std::atomic<bool>& held) -> Task<bool> {
      auto guard = co_await m.lock();
      held = true;
      co_await sleep_for(50ms);
      co_return true;
    }(m, held));
  });
  while (!held) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  const bool got = run_task([](AsyncMutex& m) -> Task<bool> {
    auto guard = co_await m.lock();
    co_return guard.has_value();
  }(m));
  holder.join();
  EXPECT_TRUE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(m.locked());
}

}  // namespace
}  // namespace quarnel::dns
