// ChildTasks: child operations of one coroutine, raced, waited for with a
// deadline, and cancelled for real when the parent no longer wants them.
//
// The query handler (budget), the upstream race (first good answer wins) and
// the server (first IPv4 listener to end, or the engine's token) all need the
// same thing: start several operations, learn of each as it finishes, stop
// waiting at a deadline or on an outside event, and cancel whatever is still
// running. Asio's parallel_group waits for cancelled operations to unwind
// before it completes; here the parent returns at once and the children
// unwind on their own, so a slow or stubborn child can never hold an answer
// back past its budget.
//
// Everything runs on the parent's executor, which must be a strand (or a
// single-threaded context): children, their completions and the wake-up timer
// then share the state below without locks. Each child gets its own
// cancellation signal; `cancel_unfinished` emits terminal cancellation to the
// children still running, and the parent holds a `CancelOnExit` so that its
// own cancellation or an exception reaches them too. Included by .cpp files
// only (it pulls in Asio).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarnel::dns::detail {

namespace asio = boost::asio;

template <typename T>
class ChildTasks : public std::enable_shared_from_this<ChildTasks<T>> {
 public:
  struct Slot {
    asio::cancellation_signal signal;
    bool running = false;
    bool finished = false;
    std::optional<T> value;        // set when the child returned
    std::exception_ptr fault;      // set when it threw
  };

  // What woke the parent.
  struct Next {
    enum Kind { Finished, Deadline, Woken, AllDone, Cancelled } kind;
    std::size_t index = 0;  // for Finished
  };

  static std::shared_ptr<ChildTasks> create(asio::any_io_executor strand, std::size_t capacity) {
    return std::shared_ptr<ChildTasks>(new ChildTasks(std::move(strand), capacity));
  }

  const asio::any_io_executor& executor() const { return executor_; }

  // Starts child `index` on the strand. Call from the strand.
  void spawn(std::size_t index, asio::awaitable<T> op) {
    Slot& s = slots_.at(index);
    s.running = true;
    ++running_;
    auto self = this->shared_from_this();
    asio::co_spawn(executor_, std::move(op),
                   asio::bind_cancellation_slot(s.signal.slot(), [self, index](std::exception_ptr e, T v) {
                     self->finish(index, e, std::move(v));
                   }));
  }

  // Waits for the next finished child (in completion order), the deadline,
  // or a `wake`. When the parent itself is cancelled this throws
  // operation_aborted, or returns Cancelled in a parent that turned
  // throw_if_cancelled off in order to clean up first.
  // (No default deadline on the coroutine: see scripts/check-coroutines.)
  asio::awaitable<Next> next() { return next(std::chrono::steady_clock::time_point::max()); }
  asio::awaitable<Next> next(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (!done_.empty()) {
        std::size_t i = done_.front();
        done_.pop_front();
        co_return Next{Next::Finished, i};
      }
      if (woken_) {
        woken_ = false;
        co_return Next{Next::Woken};
      }
      if (running_ == 0) co_return Next{Next::AllDone};
      if (std::chrono::steady_clock::now() >= deadline) co_return Next{Next::Deadline};
      timer_.expires_at(deadline);
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return Next{Next::Cancelled};
    }
  }

  // Waits until every child has finished, whatever the parent's own
  // cancellation state (for a parent with throw_if_cancelled off).
  asio::awaitable<void> drain() {
    while (running_ > 0) {
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    done_.clear();
  }

  // Wakes the parent from `next` for a reason of its own. Call from the strand.
  void wake() {
    woken_ = true;
    timer_.cancel();
  }
  // The same from any thread.
  void wake_from_anywhere() {
    auto self = this->shared_from_this();
    asio::post(executor_, [self] { self->wake(); });
  }

  Slot& slot(std::size_t index) { return slots_.at(index); }
  std::size_t running() const { return running_; }

  // Terminal cancellation to every child still running. Their late results
  // are still recorded (and ignored by a parent that has moved on).
  void cancel_unfinished() {
    for (Slot& s : slots_)
      if (s.running && !s.finished) s.signal.emit(asio::cancellation_type::terminal);
  }

  // Held by the parent: cancels the unfinished children however the parent ends.
  class CancelOnExit {
   public:
    explicit CancelOnExit(std::shared_ptr<ChildTasks> set) : set_(std::move(set)) {}
    CancelOnExit(const CancelOnExit&) = delete;
    CancelOnExit& operator=(const CancelOnExit&) = delete;
    ~CancelOnExit() { set_->cancel_unfinished(); }

   private:
    std::shared_ptr<ChildTasks> set_;
  };

 private:
  ChildTasks(asio::any_io_executor strand, std::size_t capacity)
      : executor_(std::move(strand)), timer_(executor_), slots_(capacity) {}

  void finish(std::size_t index, std::exception_ptr e, T v) {
    Slot& s = slots_[index];
    s.finished = true;
    if (e) {
      s.fault = e;
    } else {
      s.value = std::move(v);
    }
    --running_;
    done_.push_back(index);
    timer_.cancel();
  }

  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  std::vector<Slot> slots_;  // never resized: the signals must not move
  std::deque<std::size_t> done_;
  std::size_t running_ = 0;
  bool woken_ = false;
};

}  // namespace quarnel::dns::detail
