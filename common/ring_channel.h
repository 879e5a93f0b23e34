// Bounded ring channel: a fixed array of slots between producer threads and
// one consumer thread, with no lock on the way of an item.
//
// The packet hand-off between a capture back end and the pump, and the
// verdicts coming back, ran through common/channel.h: a mutex, two condition
// variables and a deque node per item, and each packet's bytes in a fresh
// vector. Here every slot is made once with the channel and keeps its value
// between uses, so a producer that fills a slot in place (`send_with`) and a
// consumer that reads it in place (`recv_batch_with`) reuse the slot's
// buffers: after the first lap a packet of a size seen before costs no
// allocation. Slots carry sequence numbers (the bounded queue of Dmitry
// Vyukov): producers claim a slot with one compare-exchange, the consumer
// takes ready slots in order without any. A channel made for a single
// producer (`make_single_producer_ring_channel`) claims with a plain store:
// on x86 a locked instruction is a full barrier that waits for the
// producer's earlier stores (the item just copied in) to drain, which in a
// hand-off benchmark halved the rate.
//
// Waiting is only for the two edges: a consumer with nothing to read and a
// producer facing a full ring sleep on a futex word, and the other side
// makes the wake-up system call only when it sees a sleeper registered. A
// consumer takes whole runs of ready slots at a time (a batch), so a burst
// costs one wake-up, not one per packet. A producer that has a run of items
// at hand sends them through a `Burst`, which publishes each at once but
// wakes the consumer only once, when the run ends: a consumer that keeps
// up and would otherwise wake, take one item and sleep again for every item
// of the run then wakes once for all of them. The consumer likewise takes
// what is ready without waiting (`try_recv_batch_with`) and wakes waiting
// producers once per batch.
//
// Semantics follow common/channel.h: `send` waits while the ring is full,
// `try_send` never waits and hands the item back; the channel ends for the
// consumer when the last sender is gone (what is queued is still read), and
// for senders when the receiver is gone. All slots are made with the
// channel, so its capacity is memory taken at once. Linux only: sleeping
// uses futex(2).
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/cpu_relax.h"

namespace quarnel::common {

namespace ring_detail {

// Sleeps while `*word == expected`, until woken or `deadline_ns`
// (CLOCK_MONOTONIC, as std::chrono::steady_clock; < 0: no deadline).
inline void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::int64_t deadline_ns) {
  timespec ts{};
  timespec* tsp = nullptr;
  if (deadline_ns >= 0) {
    ts.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000);
    tsp = &ts;
  }
  // Absolute monotonic deadline: FUTEX_WAIT_BITSET with every bit.
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, tsp,
            nullptr, FUTEX_BITSET_MATCH_ANY);
}

inline void futex_wake_all(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr,
            nullptr, 0);
}

// One side's sleepers. A sleeper raises `armed` and sleeps on `word`; the
// first state change after that disarms it, moves `word` and makes the one
// wake-up call, so a burst of items costs one system call, not one per item
// while the sleeper is still waking. Before sleeping a waiter polls for a
// short while, which keeps a consumer that keeps up out of the kernel.
struct alignas(64) WaitPoint {
  std::atomic<std::uint32_t> armed{0};
  std::atomic<std::uint32_t> word{0};

  // After the state change a sleeper waits for (made before this call).
  void notify() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (armed.load(std::memory_order_relaxed) == 0 || armed.exchange(0, std::memory_order_acq_rel) == 0) return;
    word.fetch_add(1, std::memory_order_release);
    futex_wake_all(word);
  }

  // Waits until `ready()` or the deadline; false on time-out. `polls` is
  // how often `ready()` is looked at before the thread goes to sleep.
  template <typename Ready>
  bool wait(Ready&& ready, std::int64_t deadline_ns, unsigned polls = kPolls) {
    for (unsigned i = 0; i < polls; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    for (;;) {
      if (ready()) return true;
      const std::uint32_t seen = word.load(std::memory_order_acquire);
      armed.store(1, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (ready()) return true;
      futex_wait(word, seen, deadline_ns);
      if (deadline_ns >= 0 && now_ns() >= deadline_ns) return ready();
    }
  }

  static constexpr unsigned kPolls = 256;
  static std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
};

template <typename T>
struct RingState {
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> seq{0};
    T value{};
  };

  // At least two slots: with one, "published at position p" and "free for
  // position p + 1" would be the same sequence number. A capacity of one
  // item is then kept by comparing positions.
  RingState(std::size_t capacity, bool single_producer, std::shared_ptr<WaitPoint> consumer_wait)
      : limit(capacity == 0 ? 1 : capacity),
        cap(limit < 2 ? 2 : limit),
        one_producer(single_producer),
        mask(std::has_single_bit(cap) ? cap - 1 : 0),
        readable_point(consumer_wait ? std::move(consumer_wait) : std::make_shared<WaitPoint>()),
        readable(*readable_point) {
    slots = std::make_unique<Slot[]>(cap);
    for (std::size_t i = 0; i < cap; ++i) slots[i].seq.store(i, std::memory_order_relaxed);
  }

  std::size_t capacity() const noexcept { return limit; }
  // Every hand-off finds its slot here, several times per item on each
  // side; a division by a capacity known only at run time costs tens of
  // cycles each time, a mask one.
  Slot& slot_at(std::uint64_t pos) noexcept { return slots[mask != 0 ? pos & mask : pos % cap]; }
  bool over_limit(std::uint64_t pos) const noexcept {
    return limit < cap && pos - consumed.load(std::memory_order_acquire) >= limit;
  }

  // Producer side: claims the next slot, or nullptr when the ring is full.
  Slot* claim(std::uint64_t& pos) {
    pos = tail.load(std::memory_order_relaxed);
    if (one_producer) {
      // Nobody else moves `tail`: a plain store claims the slot. A locked
      // compare-exchange is a full barrier, which waits for every store the
      // producer made before (the last item's copy) to drain.
      Slot& s = slot_at(pos);
      if (s.seq.load(std::memory_order_acquire) != pos || over_limit(pos)) return nullptr;
      tail.store(pos + 1, std::memory_order_relaxed);
      return &s;
    }
    for (;;) {
      Slot& s = slot_at(pos);
      const std::uint64_t seq = s.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::int64_t>(seq - pos);
      if (diff == 0) {
        if (over_limit(pos)) return nullptr;
        if (tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) return &s;
      } else if (diff < 0) {
        return nullptr;  // the slot a lap behind is still unread: full
      } else {
        pos = tail.load(std::memory_order_relaxed);
      }
    }
  }
  // Makes the slot readable; waking the consumer is the caller's (once per
  // item or once per burst).
  void publish(Slot& s, std::uint64_t pos) { s.seq.store(pos + 1, std::memory_order_release); }

  // Consumer side (one thread).
  Slot* peek() {
    Slot& s = slot_at(head);
    return s.seq.load(std::memory_order_acquire) == head + 1 ? &s : nullptr;
  }
  void release(Slot& s) {
    s.seq.store(head + cap, std::memory_order_release);
    ++head;
    if (limit < cap) consumed.store(head, std::memory_order_release);
  }

  bool has_item() { return peek() != nullptr; }
  bool ended_for_recv() const { return senders.load(std::memory_order_acquire) == 0; }
  bool ended_for_send() const { return !receiver.load(std::memory_order_acquire); }

  const std::size_t limit;  // items the channel holds at most
  const std::size_t cap;    // slots
  const bool one_producer;  // made by make_single_producer_ring_channel
  const std::uint64_t mask;  // cap - 1 when cap is a power of two, else 0
  std::unique_ptr<Slot[]> slots;
  std::atomic<std::uint64_t> consumed{0};  // `head` for producers, kept only when limit < cap
  alignas(64) std::atomic<std::uint64_t> tail{0};
  alignas(64) std::uint64_t head = 0;  // the consumer's own
  // The consumer sleeps here. Two channels with one consumer thread can
  // share it, so that thread sleeps until either has something for it.
  std::shared_ptr<WaitPoint> readable_point;
  WaitPoint& readable;
  WaitPoint writable;  // producers facing a full ring sleep here
  std::atomic<std::size_t> senders{0};
  std::atomic<bool> receiver{false};
  // Counted by producers, read by anyone (tests, statistics).
  std::atomic<std::uint64_t> rejected_full{0};
};

template <typename D>
std::int64_t deadline_ns(std::chrono::time_point<std::chrono::steady_clock, D> t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace ring_detail

template <typename T>
class RingReceiver;

template <typename T>
class RingSender {
  using State = ring_detail::RingState<T>;

 public:
  RingSender() = default;
  // A sender of a single-producer channel cannot be copied: a second
  // producer would claim the same slots (a fault of the program, so it ends).
  RingSender(const RingSender& o) : state_(o.state_) {
    if (state_ && state_->one_producer) std::terminate();
    attach();
  }
  RingSender(RingSender&& o) noexcept : state_(std::move(o.state_)) {}
  RingSender& operator=(RingSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~RingSender() { detach(); }

  // Waits while the ring is full, then lets `fill(T&)` write the slot in
  // place (the slot holds whatever an earlier item left: overwrite every
  // field). False, with `fill` not called, once the receiver is gone.
  template <typename Fill>
  bool send_with(Fill&& fill) {
    bool unannounced = false;
    const bool sent = put(std::forward<Fill>(fill), true, unannounced);
    if (sent) state_->readable.notify();
    return sent;
  }

  // Never waits: false, with `fill` not called, when the ring is full (the
  // refusal is counted) or the receiver is gone.
  template <typename Fill>
  bool try_send_with(Fill&& fill) {
    bool unannounced = false;
    const bool sent = put(std::forward<Fill>(fill), false, unannounced);
    if (sent) state_->readable.notify();
    return sent;
  }

  // A run of sends through one sender that wakes the receiver once, when
  // the run ends (`flush` or the end of the Burst), instead of at every
  // item. Each item is published (readable) as soon as it is filled; only
  // the wake-up waits. A send that has to wait for room wakes the receiver
  // first, since the room can only come from it. One thread uses a Burst.
  class Burst {
   public:
    explicit Burst(RingSender& sender) : sender_(sender) {}
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;
    ~Burst() { flush(); }

    template <typename Fill>
    bool send_with(Fill&& fill) {
      return note(sender_.put(std::forward<Fill>(fill), true, unannounced_));
    }
    template <typename Fill>
    bool try_send_with(Fill&& fill) {
      return note(sender_.put(std::forward<Fill>(fill), false, unannounced_));
    }
    std::expected<void, Rejected<T>> try_send(T item) {
      if (try_send_with([&](T& slot) { slot = std::move(item); })) return {};
      const bool closed = sender_.is_closed();
      return std::unexpected(Rejected<T>{closed ? SendFailure::Closed : SendFailure::Full, std::move(item)});
    }
    // Wakes the receiver for what was sent since the last wake-up.
    void flush() {
      if (!unannounced_) return;
      unannounced_ = false;
      sender_.state_->readable.notify();
    }
    // Items published and not yet announced, for tests.
    bool unannounced() const noexcept { return unannounced_; }

   private:
    bool note(bool sent) {
      unannounced_ |= sent;
      return sent;
    }
    RingSender& sender_;
    bool unannounced_ = false;
  };
  Burst burst() { return Burst(*this); }

  // As common::Sender: the item moves into the slot.
  std::expected<void, Rejected<T>> send(T item) {
    if (send_with([&](T& slot) { slot = std::move(item); })) return {};
    return std::unexpected(Rejected<T>{SendFailure::Closed, std::move(item)});
  }
  std::expected<void, Rejected<T>> try_send(T item) {
    if (try_send_with([&](T& slot) { slot = std::move(item); })) return {};
    const bool closed = !state_ || state_->ended_for_send();
    return std::unexpected(Rejected<T>{closed ? SendFailure::Closed : SendFailure::Full, std::move(item)});
  }

  bool is_closed() const { return !state_ || state_->ended_for_send(); }
  // Whether the receiver has settled down to sleep until it is woken (for
  // tests of who wakes it when).
  bool receiver_asleep() const {
    return state_ && state_->readable.armed.load(std::memory_order_acquire) != 0;
  }
  std::size_t capacity() const { return state_ ? state_->capacity() : 0; }
  // try_send refusals because the ring was full, over all senders.
  std::uint64_t rejected_full() const { return state_ ? state_->rejected_full.load(std::memory_order_relaxed) : 0; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<RingSender<U>, RingReceiver<U>> make_ring_channel(std::size_t);
  template <typename U>
  friend std::pair<RingSender<U>, RingReceiver<U>> make_single_producer_ring_channel(
      std::size_t, std::shared_ptr<ring_detail::WaitPoint>);
  explicit RingSender(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }

  // Claims a slot (waiting for room when `wait`), fills and publishes it
  // without waking the receiver. `unannounced` tells whether items published
  // earlier still owe the receiver a wake-up: a wait for room pays it first
  // (the receiver may sleep on them, and only it makes room).
  template <typename Fill>
  bool put(Fill&& fill, bool wait, bool& unannounced) {
    if (!state_ || state_->ended_for_send()) return false;
    State& st = *state_;
    std::uint64_t pos = 0;
    typename State::Slot* slot = nullptr;
    for (;;) {
      slot = st.claim(pos);
      if (slot) break;
      if (!wait) {
        st.rejected_full.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      if (unannounced) {
        unannounced = false;
        st.readable.notify();
      }
      st.writable.wait([&] { return st.ended_for_send() || !full(st); }, -1);
      if (st.ended_for_send()) return false;
    }
    std::forward<Fill>(fill)(slot->value);
    st.publish(*slot, pos);
    return true;
  }

  static bool full(State& st) {
    const std::uint64_t pos = st.tail.load(std::memory_order_relaxed);
    const std::uint64_t seq = st.slot_at(pos).seq.load(std::memory_order_acquire);
    return static_cast<std::int64_t>(seq - pos) < 0 || st.over_limit(pos);
  }
  void attach() {
    if (state_) state_->senders.fetch_add(1, std::memory_order_acq_rel);
  }
  void detach() {
    if (!state_) return;
    if (state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->readable.notify();
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

// The one consumer's end; it can be moved, not copied.
template <typename T>
class RingReceiver {
  using State = ring_detail::RingState<T>;

 public:
  RingReceiver() = default;
  RingReceiver(const RingReceiver&) = delete;
  RingReceiver(RingReceiver&& o) noexcept : state_(std::move(o.state_)), polls_(o.polls_) {}
  RingReceiver& operator=(RingReceiver&& o) noexcept {
    if (this != &o) {
      detach();
      state_ = std::move(o.state_);
      polls_ = o.polls_;
    }
    return *this;
  }
  ~RingReceiver() { detach(); }

  // Waits for at least one item, then calls `use(T&)` on up to `max` ready
  // items in order, each in its slot; a slot is given back to the senders
  // once `use` returns. Returns how many were used; 0 once every sender is
  // gone and the ring is drained.
  template <typename Use>
  std::size_t recv_batch_with(std::size_t max, Use&& use) {
    return recv_batch_with(max, std::forward<Use>(use), [] { return false; });
  }

  // As recv_batch_with, but the wait also ends when `early()` holds (0 is
  // then returned with nothing used unless items are ready too): the one
  // consumer can be handed other work than items. Whoever makes `early()`
  // true calls the waker's wake() afterwards.
  template <typename Use, typename Early>
  std::size_t recv_batch_with(std::size_t max, Use&& use, Early&& early) {
    if (!state_ || max == 0) return 0;
    State& st = *state_;
    st.readable.wait([&] { return st.has_item() || st.ended_for_recv() || early(); }, -1, polls_);
    return try_recv_batch_with(max, std::forward<Use>(use));
  }

  // Calls `use(T&)` on up to `max` items that are ready now, in order, each
  // in its slot, without waiting; waiting senders are woken once for the
  // whole batch. Returns how many were used.
  template <typename Use>
  std::size_t try_recv_batch_with(std::size_t max, Use&& use) {
    if (!state_) return 0;
    State& st = *state_;
    std::size_t n = 0;
    for (; n < max; ++n) {
      auto* slot = st.peek();
      if (!slot) break;
      use(slot->value);
      st.release(*slot);
    }
    if (n != 0) st.writable.notify();
    return n;
  }

  // Whether an item can be read now (for a consumer that polls a while
  // before it waits).
  bool ready() const { return state_ && state_->has_item(); }
  // How often a wait looks for an item before it sleeps (256 unless set):
  // looking saves the producer a wake-up when the next item is moments
  // away, and costs a CPU another thread may be waiting for.
  void set_wait_polls(unsigned polls) noexcept { polls_ = polls; }

  // Whether every sender is gone (items may still be queued).
  bool senders_gone() const { return !state_ || state_->ended_for_recv(); }

  // Where this channel's consumer sleeps: a channel made with it
  // (`make_single_producer_ring_channel(capacity, wait_point())`) wakes the
  // same sleeper, and `wait_either` waits on both at once.
  std::shared_ptr<ring_detail::WaitPoint> wait_point() const { return state_ ? state_->readable_point : nullptr; }

  // Wakes the consumer from a wait of recv_batch_with(max, use, early) so it
  // looks at `early()` again; a wake-up system call only when it sleeps.
  class Waker {
   public:
    Waker() = default;
    void wake() const {
      if (state_) state_->readable.notify();
    }

   private:
    friend class RingReceiver;
    explicit Waker(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };
  Waker waker() const { return Waker(state_); }

  // As common::Receiver: items move out of their slots.
  std::size_t recv_batch(std::vector<T>& out, std::size_t max) {
    return recv_batch_with(max, [&](T& v) { out.push_back(std::move(v)); });
  }
  std::optional<T> recv() {
    std::optional<T> out;
    recv_batch_with(1, [&](T& v) { out.emplace(std::move(v)); });
    return out;
  }
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    State& st = *state_;
    auto* slot = st.peek();
    if (!slot) return std::nullopt;
    std::optional<T> out(std::move(slot->value));
    st.release(*slot);
    st.writable.notify();
    return out;
  }
  template <typename Clock, typename Duration>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Duration> deadline, RecvStatus* status = nullptr) {
    static_assert(std::is_same_v<Clock, std::chrono::steady_clock>, "ring deadlines are on the steady clock");
    RecvStatus result = RecvStatus::Closed;
    std::optional<T> out;
    if (state_) {
      State& st = *state_;
      const bool ready = st.readable.wait([&] { return st.has_item() || st.ended_for_recv(); },
                                          ring_detail::deadline_ns(deadline), polls_);
      if (!ready) {
        result = RecvStatus::Timeout;
      } else if ((out = try_recv())) {
        result = RecvStatus::Item;
      }
    }
    if (status) *status = result;
    return out;
  }
  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, RecvStatus* status = nullptr) {
    return recv_until(std::chrono::steady_clock::now() + timeout, status);
  }

  // True once every sender is gone and nothing is left to read.
  bool is_finished() const { return !state_ || (!state_->has_item() && state_->ended_for_recv()); }
  // Items claimed by senders and not yet read (one being written counts).
  std::size_t size() const {
    if (!state_) return 0;
    return static_cast<std::size_t>(state_->tail.load(std::memory_order_acquire) - state_->head);
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<RingSender<U>, RingReceiver<U>> make_ring_channel(std::size_t);
  template <typename U>
  friend std::pair<RingSender<U>, RingReceiver<U>> make_single_producer_ring_channel(
      std::size_t, std::shared_ptr<ring_detail::WaitPoint>);
  explicit RingReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {
    state_->receiver.store(true, std::memory_order_release);
  }
  void detach() {
    if (!state_) return;
    state_->receiver.store(false, std::memory_order_release);
    state_->writable.notify();
    state_.reset();
  }

  std::shared_ptr<State> state_;
  unsigned polls_ = ring_detail::WaitPoint::kPolls;
};

// A capacity of 0 is taken as 1.
template <typename T>
std::pair<RingSender<T>, RingReceiver<T>> make_ring_channel(std::size_t capacity) {
  auto state = std::make_shared<ring_detail::RingState<T>>(capacity, false, nullptr);
  return {RingSender<T>(state), RingReceiver<T>(state)};
}

// The same for a channel with one producer for its whole life: its sender
// can be moved but not copied, and claims a slot without a locked
// instruction.
// With `consumer_wait` (another channel's `wait_point()`), its consumer
// sleeps where that channel's does: the two must have the same consumer
// thread, which then waits for either with `wait_either`.
template <typename T>
std::pair<RingSender<T>, RingReceiver<T>> make_single_producer_ring_channel(
    std::size_t capacity, std::shared_ptr<ring_detail::WaitPoint> consumer_wait = nullptr) {
  auto state = std::make_shared<ring_detail::RingState<T>>(capacity, true, std::move(consumer_wait));
  return {RingSender<T>(state), RingReceiver<T>(state)};
}

// For the one consumer of two channels that share a wait point: sleeps
// until `b` has an item or has lost its last sender, or the same of `a`
// when `want_a` (a consumer with no room for `a`'s items waits for `b`
// alone), or until `deadline` (none when nullopt), after looking `polls`
// times. False on time-out.
template <typename A, typename B>
bool wait_either(const RingReceiver<A>& a, bool want_a, const RingReceiver<B>& b,
                 std::optional<std::chrono::steady_clock::time_point> deadline, unsigned polls) {
  const auto point = b.wait_point();
  if (!point) return true;
  return point->wait(
      [&] { return (want_a && (a.ready() || a.senders_gone())) || b.ready() || b.senders_gone(); },
      deadline ? ring_detail::deadline_ns(*deadline) : -1, polls);
}

}  // namespace quarnel::common
