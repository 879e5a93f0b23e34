#include "dns/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <thread>

#include "test_support.h"

// The coroutine lambdas below take what they use as parameters, since a
// coroutine lambda's captures die with the lambda object before the
// coroutine ends; the parameters keep the names of the test's locals they
// are handed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow=compatible-local"

namespace quarnel::dns {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using detail::AsyncMutex;
using testing::run_task;

// These tests order their coroutines by what the mutex reports (held, how
// many wait), never by timers: on a loaded machine a timer says nothing
// about what the other coroutines have done meanwhile.

// Lets the other coroutines of this context run once.
Task<void> yield() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// Lets the others run until `ready` holds; false when it never does.
Task<bool> until(std::function<bool()> ready) {
  for (int turn = 0; turn < 100'000; ++turn) {
    if (ready()) co_return true;
    co_await yield();
  }
  co_return ready();
}

// Opened by the test; a coroutine waiting on it goes on then (or when it is
// cancelled).
class Gate {
 public:
  explicit Gate(asio::any_io_executor executor) : timer_(executor, std::chrono::steady_clock::time_point::max()) {}
  Task<void> wait() {
    if (!open_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void open() {
    open_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool open_ = false;
};

// Takes the lock, notes its name and holds it until `release` opens.
Task<void> take(AsyncMutex& m, std::vector<std::string>& order, std::string name, Gate* release) {
  auto guard = co_await m.lock();
  if (!guard) co_return;
  order.push_back(name);
  if (release != nullptr) co_await release->wait();
}

// Arrives at the lock once someone holds it and `queued` others wait for it.
Task<void> take_when(AsyncMutex& m, std::vector<std::string>& order, std::string name, std::size_t queued) {
  co_await until([&m, queued] { return m.locked() && m.waiting() == queued; });
  co_await take(m, order, std::move(name), nullptr);
}

TEST(AsyncMutex, WaitersAreServedInOrderOfArrival) {
  AsyncMutex m;
  std::vector<std::string> order;
  bool all_queued = false;
  run_task([](AsyncMutex& m, std::vector<std::string>& order, bool& all_queued) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    Gate release_a(co_await asio::this_coro::executor);
    auto release_when_queued = [](AsyncMutex& m, Gate& release, bool& all_queued) -> Task<void> {
      all_queued = co_await until([&m] { return m.waiting() == 3; });
      release.open();
    };
    // Started in the opposite order to the one they arrive in.
    co_await (take_when(m, order, "d", 2) && take_when(m, order, "c", 1) && take_when(m, order, "b", 0) &&
              take(m, order, "a", &release_a) && release_when_queued(m, release_a, all_queued));
    co_return true;
  }(m, order, all_queued));
  EXPECT_TRUE(all_queued);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(m.locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndTheLockPassesOn) {
  AsyncMutex m;
  std::vector<std::string> order;
  std::size_t waiting_after_cancel = 0;
  bool both_queued = false;
  run_task([](AsyncMutex& m, std::vector<std::string>& order, std::size_t& waiting_after_cancel,
              bool& both_queued) -> Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    Gate release_a(executor);
    Gate give_up_b(executor);
    auto cancelled_b = [](AsyncMutex& m, std::vector<std::string>& order, Gate& give_up) -> Task<void> {
      co_await (take_when(m, order, "b", 0) || give_up.wait());
    };
    // With b and c queued behind a, b gives up; then a lets go.
    auto check = [](AsyncMutex& m, Gate& give_up_b, Gate& release_a, std::size_t& waiting_after_cancel,
                    bool& both_queued) -> Task<void> {
      both_queued = co_await until([&m] { return m.waiting() == 2; });
      give_up_b.open();
      co_await until([&m] { return m.waiting() == 1; });
      waiting_after_cancel = m.waiting();
      release_a.open();
    };
    co_await (take(m, order, "a", &release_a) && cancelled_b(m, order, give_up_b) && take_when(m, order, "c", 1) &&
              check(m, give_up_b, release_a, waiting_after_cancel, both_queued));
    co_return true;
  }(m, order, waiting_after_cancel, both_queued));
  EXPECT_TRUE(both_queued);
  EXPECT_EQ(waiting_after_cancel, 1u);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(m.locked());
  EXPECT_EQ(m.waiting(), 0u);
}

TEST(AsyncMutex, WaiterOnAnotherThreadIsWoken) {
  AsyncMutex m;
  std::atomic<bool> held{false};
  std::atomic<bool> saw_waiter{false};
  // The holder lets go only once the other thread's waiter is queued, so the
  // lock can reach it only by the wake-up across threads.
  std::thread holder([&] {
    run_task([](AsyncMutex& m, std::atomic<bool>& held, std::atomic<bool>& saw_waiter) -> Task<bool> {
      auto guard = co_await m.lock();
      held = true;
      asio::steady_timer poll(co_await asio::this_coro::executor);
      for (int i = 0; i < 30'000 && m.waiting() == 0; ++i) {
        poll.expires_after(1ms);
        co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      saw_waiter = m.waiting() == 1;
      co_return true;
    }(m, held, saw_waiter));
  });
  while (!held) std::this_thread::yield();
  const bool got = run_task([](AsyncMutex& m) -> Task<bool> {
    auto guard = co_await m.lock();
    co_return guard.has_value();
  }(m));
  holder.join();
  EXPECT_TRUE(saw_waiter);
  EXPECT_TRUE(got);
  EXPECT_FALSE(m.locked());
}

}  // namespace
}  // namespace quarnel::dns

#pragma GCC diagnostic pop
