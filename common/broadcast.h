// Broadcast channel: every receiver sees every item sent after it subscribed.
//
// Senders never block. The channel keeps the last `capacity` items; a receiver
// that falls further behind loses the oldest ones and is told how many it
// missed (RecvLag), then goes on from the oldest item still kept. This is the
// shape the user-interface event fan-out needs: a slow window must not slow
// the engine. The channel closes when the last sender is gone.
//
//   auto tx = BroadcastSender<Event>(1024);
//   auto rx = tx.subscribe();
//   tx.send(ev);                       // returns how many receivers exist
//   auto r = rx.recv();                // r.item, or r.lagged > 0, or r.closed
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quarnel::common {

template <typename T>
struct BroadcastRecv {
  std::optional<T> item;     // set when an item was received
  std::uint64_t lagged = 0;  // > 0: this many items were lost; the next recv continues
  bool closed = false;       // every sender is gone and everything was read
  bool timed_out = false;
};

namespace detail {

template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<T>> ring;
  std::uint64_t next_seq = 0;  // sequence number of the next item sent
  std::size_t senders = 0;
  std::size_t receivers = 0;

  std::uint64_t oldest_kept() const { return next_seq > ring.size() ? next_seq - ring.size() : 0; }
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    state_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : state_(std::move(o.state_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->cv.notify_all();
  }

  // Keeps the item for current receivers; returns how many there are (0: nobody listens).
  std::size_t send(T item) {
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mu);
      receivers = state_->receivers;
      if (receivers == 0) return 0;  // nobody subscribed: the item would be unreachable
      state_->ring[state_->next_seq % state_->ring.size()] = std::move(item);
      ++state_->next_seq;
    }
    state_->cv.notify_all();
    return receivers;
  }

  // A receiver that sees items sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& o) : state_(o.state_), next_(o.next_) { attach(); }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->receivers;
  }

  BroadcastRecv<T> recv() { return recv_impl(std::nullopt); }

  BroadcastRecv<T> recv_until(std::chrono::steady_clock::time_point deadline) { return recv_impl(deadline); }

  template <typename Rep, typename Period>
  BroadcastRecv<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_impl(std::chrono::steady_clock::now() + timeout);
  }

  // Never blocks: an empty result with neither flag means nothing new yet.
  BroadcastRecv<T> try_recv() {
    std::unique_lock lock(state_->mu);
    return take(lock);
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    next_ = state_->next_seq;
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }

  BroadcastRecv<T> take(std::unique_lock<std::mutex>&) {
    BroadcastRecv<T> out;
    auto& s = *state_;
    const std::uint64_t oldest = s.oldest_kept();
    if (next_ < oldest) {
      out.lagged = oldest - next_;
      next_ = oldest;
      return out;
    }
    if (next_ < s.next_seq) {
      out.item = *s.ring[next_ % s.ring.size()];
      ++next_;
      return out;
    }
    out.closed = s.senders == 0;
    return out;
  }

  BroadcastRecv<T> recv_impl(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(state_->mu);
    auto ready = [&] { return next_ < state_->next_seq || state_->senders == 0; };
    if (deadline) {
      if (!state_->cv.wait_until(lock, *deadline, ready)) {
        BroadcastRecv<T> out;
        out.timed_out = true;
        return out;
      }
    } else {
      state_->cv.wait(lock, ready);
    }
    return take(lock);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

}  // namespace quarnel::common
