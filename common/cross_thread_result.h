// CrossThreadResult: one value that another thread hands to a coroutine.
//
// The DNS bootstrap lookup and the threat-feed fetches run blocking work (the
// operating system's resolver, a libcurl transfer) on a thread of their own,
// and the DNS-over-HTTPS provider drives its transfers on its transfer
// thread; each hands one result back to the coroutine that
// waits for it, on that coroutine's strand. The coroutine waits with a
// deadline and may be cancelled; either way it abandons the slot, and a late
// result is then dropped by the other thread without ever touching the
// coroutine's executor again (which may be gone by then). Included by .cpp
// files only (it pulls in Asio).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarnel::common {

template <typename T>
class CrossThreadResult {
 public:
  enum class Outcome { Ready, TimedOut, Cancelled };

  // Made on the waiting coroutine's strand, with that strand.
  static std::shared_ptr<CrossThreadResult> create(boost::asio::any_io_executor strand) {
    return std::shared_ptr<CrossThreadResult>(new CrossThreadResult(std::move(strand)));
  }

  // From any thread. The first value counts; once the waiter has finished
  // waiting nothing happens.
  void deliver(T value) {
    std::lock_guard lock(mu_);
    if (finished_ || value_) return;
    value_ = std::move(value);
    // Posted while the waiter is still waiting, so its executor is alive;
    // the handler keeps the timer alive.
    boost::asio::post(*executor_, [timer = timer_] { timer->cancel(); });
  }

  // From the strand, once: waits until a value arrived, the deadline passed
  // or the caller was cancelled. Whatever the outcome, the slot lets go of
  // the waiter's executor and timer before it returns, so that the other
  // thread, which may hold the slot longest, never touches them again.
  boost::asio::awaitable<Outcome> wait(std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<boost::asio::steady_timer> timer = timer_;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (value_) co_return finish(Outcome::Ready);
        if (std::chrono::steady_clock::now() >= deadline) co_return finish(Outcome::TimedOut);
      }
      timer->expires_at(deadline);
      co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
      if (state.cancelled() != boost::asio::cancellation_type::none) {
        std::lock_guard lock(mu_);
        co_return finish(Outcome::Cancelled);
      }
    }
  }

  // The value, after `wait` returned Ready.
  T take() {
    std::lock_guard lock(mu_);
    return std::move(*value_);
  }

 private:
  explicit CrossThreadResult(boost::asio::any_io_executor strand)
      : executor_(std::move(strand)), timer_(std::make_shared<boost::asio::steady_timer>(*executor_)) {}

  // Under the lock.
  Outcome finish(Outcome outcome) {
    finished_ = true;
    executor_.reset();
    timer_.reset();
    return outcome;
  }

  std::mutex mu_;
  bool finished_ = false;
  std::optional<T> value_;
  std::optional<boost::asio::any_io_executor> executor_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace quarnel::common
