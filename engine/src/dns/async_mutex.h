// AsyncMutex: a mutex for coroutines, held across waits without blocking a
// thread, with its waiters served in order of arrival.
//
// The DNS-over-QUIC provider keeps its connection slot behind one: a query
// that finds the slot empty holds the lock through the whole establishment
// (handshakes of up to 5 s and the pauses between them), and the queries
// arriving meanwhile queue behind it and then reuse what it established.
// Waiters may sit on any executor (each must be a strand or a single
// thread); a waiter that is cancelled leaves the queue at once, and a lock
// handed to a waiter that was cancelled at that very moment is passed on.
// Included by .cpp files only (it pulls in Asio).
#pragma once

#include <chrono>
#include <deque>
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

namespace quarnel::dns::detail {

class AsyncMutex {
 public:
  // Ownership of the lock; unlocks when destroyed.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ != nullptr) m_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The lock, or none when the caller was cancelled while waiting.
  boost::asio::awaitable<std::optional<Guard>> lock() {
    namespace asio = boost::asio;
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mu_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
      queue_.push_back(w);
    }
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (w->granted) co_return Guard(this);
      }
      // Woken by the unlocker's post onto this strand, which cannot run
      // between the check above and the wait below.
      w->timer->expires_at(std::chrono::steady_clock::time_point::max());
      co_await w->timer->async_wait(asio::as_tuple(asio::use_awaitable));
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        bool owns = false;
        {
          std::lock_guard lock(mu_);
          owns = w->granted;
          if (!owns) {
            for (auto it = queue_.begin(); it != queue_.end(); ++it)
              if (*it == w) {
                queue_.erase(it);
                break;
              }
          }
        }
        if (owns) unlock();  // granted just now: pass it on
        co_return std::nullopt;
      }
    }
  }

  // The lock when it is free right now, without waiting.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(mu_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  // Whether someone holds the lock (for tests).
  bool locked() const {
    std::lock_guard lock(mu_);
    return locked_;
  }
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Waiter {
    explicit Waiter(boost::asio::any_io_executor ex)
        : executor(ex), timer(std::make_shared<boost::asio::steady_timer>(ex)) {}
    boost::asio::any_io_executor executor;
    std::shared_ptr<boost::asio::steady_timer> timer;
    bool granted = false;  // under mu_
  };

  void unlock() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    std::shared_ptr<Waiter> next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;  // the lock passes straight to it
    boost::asio::post(next->executor, [timer = next->timer] { timer->cancel(); });
  }

  mutable std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace quarnel::dns::detail
