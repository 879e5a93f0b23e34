// Bounded multi-producer, multi-consumer channel.
//
// The engine's queues (packet pump, monitor events, forwarders) are bounded so
// that memory stays flat under load; whoever must never block (the packet path)
// uses try_send and gets the item back when the queue is full, and decides
// itself whether to drop and count it. The channel closes when the last Sender
// is gone, so receivers drain what is left and then see the end; when the last
// Receiver is gone, sends fail at once instead of filling a queue nobody reads.
//
//   auto [tx, rx] = make_channel<Item>(512);
//   tx.send(item);                                    // blocks while full
//   if (auto r = tx.try_send(item); !r) drop(r.error().item);
//   while (auto item = rx.recv()) handle(*item);      // nullopt: closed and empty
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <utility>

namespace quarnel::common {

enum class SendFailure { Full, Closed };

// What a failed send hands back: why, and the item itself.
template <typename T>
struct Rejected {
  SendFailure reason;
  T item;
};

enum class RecvStatus { Item, Timeout, Closed };

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;

  bool closed_for_send() const { return receivers == 0; }
  bool closed_for_recv() const { return senders == 0; }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Blocks while the channel is full. Fails only when every receiver is gone.
  std::expected<void, Rejected<T>> send(T item) {
    if (!state_) return std::unexpected(Rejected<T>{SendFailure::Closed, std::move(item)});
    std::unique_lock lock(state_->mu);
    state_->not_full.wait(lock, [&] { return state_->closed_for_send() || state_->items.size() < state_->capacity; });
    if (state_->closed_for_send()) return std::unexpected(Rejected<T>{SendFailure::Closed, std::move(item)});
    state_->items.push_back(std::move(item));
    lock.unlock();
    state_->not_empty.notify_one();
    return {};
  }

  // Never blocks: a full or closed channel hands the item back.
  std::expected<void, Rejected<T>> try_send(T item) {
    if (!state_) return std::unexpected(Rejected<T>{SendFailure::Closed, std::move(item)});
    std::unique_lock lock(state_->mu);
    if (state_->closed_for_send()) return std::unexpected(Rejected<T>{SendFailure::Closed, std::move(item)});
    if (state_->items.size() >= state_->capacity) return std::unexpected(Rejected<T>{SendFailure::Full, std::move(item)});
    state_->items.push_back(std::move(item));
    lock.unlock();
    state_->not_empty.notify_one();
    return {};
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->closed_for_send();
  }
  std::size_t capacity() const { return state_ ? state_->capacity : 0; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : state_(o.state_) { attach(); }
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Receiver() { detach(); }

  // Blocks for the next item; nullopt once every sender is gone and the queue is drained.
  std::optional<T> recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    state_->not_empty.wait(lock, [&] { return !state_->items.empty() || state_->closed_for_recv(); });
    return pop(lock);
  }

  // Waits until the deadline; `status` tells an item, a time-out and the end apart.
  template <typename Clock, typename Duration>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Duration> deadline, RecvStatus* status = nullptr) {
    RecvStatus st = RecvStatus::Closed;
    std::optional<T> out;
    if (state_) {
      std::unique_lock lock(state_->mu);
      const bool ready = state_->not_empty.wait_until(
          lock, deadline, [&] { return !state_->items.empty() || state_->closed_for_recv(); });
      if (!ready) {
        st = RecvStatus::Timeout;
      } else {
        out = pop(lock);
        st = out ? RecvStatus::Item : RecvStatus::Closed;
      }
    }
    if (status) *status = st;
    return out;
  }

  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, RecvStatus* status = nullptr) {
    return recv_until(std::chrono::steady_clock::now() + timeout, status);
  }

  // Waits like recv() for at least one item, then moves up to `max` queued
  // items, in order, to the end of `out` under one lock: a consumer that
  // drains bursts pays one lock and one wake-up of the senders per batch
  // instead of per item, and reusing `out` keeps its storage. Returns how
  // many were taken; 0 once every sender is gone and the queue is drained.
  std::size_t recv_batch(std::vector<T>& out, std::size_t max) {
    if (!state_ || max == 0) return 0;
    std::unique_lock lock(state_->mu);
    state_->not_empty.wait(lock, [&] { return !state_->items.empty() || state_->closed_for_recv(); });
    std::size_t n = 0;
    for (; n < max && !state_->items.empty(); ++n) {
      out.push_back(std::move(state_->items.front()));
      state_->items.pop_front();
    }
    lock.unlock();
    if (n == 1)
      state_->not_full.notify_one();
    else if (n > 1)
      state_->not_full.notify_all();
    return n;
  }

  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mu);
    return pop(lock);
  }

  // True once every sender is gone and nothing is left to read.
  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->items.empty() && state_->closed_for_recv();
  }
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }
  explicit operator bool() const { return state_ != nullptr; }

  // Releases this end now. When it was the last receiver, sends fail from
  // here on and the items still queued are handed back (so the caller can
  // count what it drops); otherwise nothing is.
  std::deque<T> close() {
    std::deque<T> left;
    if (!state_) return left;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->receivers == 0;
      if (last) left.swap(state_->items);
    }
    if (last) state_->not_full.notify_all();
    state_.reset();
    return left;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }

  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->items.front()));
    state_->items.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return out;
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }
  void detach() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->receivers == 0;
      if (last) state_->items.clear();  // nobody will read them
    }
    if (last) state_->not_full.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A capacity of 0 is taken as 1: a rendezvous channel is never what callers mean.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quarnel::common
