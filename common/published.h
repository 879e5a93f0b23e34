// An immutable value replaced whole, readable on hot paths without a lock.
//
// `std::atomic<std::shared_ptr>` is correct but every load takes a spin bit
// in the pointer and bumps the shared reference count: threads that read the
// same value for every packet all write the same two cache lines and stop
// scaling. `Published` adds a version number that moves on every store, and
// `read()` keeps, per thread, the last value it loaded with its version: a
// read whose version is unchanged is one atomic load of a word that is only
// written by stores, and touches nothing shared for writing.
//
// The reference `read()` returns stays valid until the same thread reads
// more than `kThreadSlots` other published values, or reads this one again
// after a store (the thread then drops its copy). Hot-path code reads a value
// once per operation and does not keep the reference across operations. A
// thread keeps the last value it read alive until it reads again or ends.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace quarnel::common {

namespace published_detail {

inline constexpr std::size_t kThreadSlots = 16;

// One thread's copies: owner id, the version it loaded, the value.
struct Slot {
  std::uint64_t owner = 0;  // 0: free
  std::uint64_t version = 0;
  std::uint64_t last_use = 0;
  std::shared_ptr<const void> value;
};

struct ThreadSlots {
  std::array<Slot, kThreadSlots> slots;
  std::uint64_t clock = 0;
};

inline ThreadSlots& thread_slots() {
  thread_local ThreadSlots slots;
  return slots;
}

// Ids are never reused, so a thread's copy can never be taken for the value
// of a later object at the same address.
inline std::uint64_t next_owner_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace published_detail

template <typename T>
class Published {
 public:
  Published() : Published(std::make_shared<const T>()) {}
  explicit Published(std::shared_ptr<const T> value) : ptr_(std::move(value)) {}

  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // A shared copy of the current value (takes the spin bit; not for loops).
  std::shared_ptr<const T> load() const { return ptr_.load(std::memory_order_acquire); }

  void store(std::shared_ptr<const T> value) {
    ptr_.store(std::move(value), std::memory_order_release);
    // After the pointer: a reader that sees the new version loads at least
    // the new pointer.
    version_.fetch_add(1, std::memory_order_acq_rel);
  }

  // Moves on every store.
  std::uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }

  // The current value through this thread's copy (see the file comment for
  // how long the reference stays valid).
  const T& read() const { return *static_cast<const T*>(read_slot().value.get()); }

  // The same, with the version the copy was loaded at.
  std::pair<const T*, std::uint64_t> read_versioned() const {
    const auto& s = read_slot();
    return {static_cast<const T*>(s.value.get()), s.version};
  }

 private:
  const published_detail::Slot& read_slot() const {
    auto& ts = published_detail::thread_slots();
    const std::uint64_t v = version();
    published_detail::Slot* victim = &ts.slots[0];
    for (auto& s : ts.slots) {
      if (s.owner == id_) {
        s.last_use = ++ts.clock;
        if (s.version != v) {
          s.value = ptr_.load(std::memory_order_acquire);
          s.version = v;
        }
        return s;
      }
      if (s.last_use < victim->last_use) victim = &s;
    }
    victim->owner = id_;
    victim->version = v;
    victim->last_use = ++ts.clock;
    victim->value = ptr_.load(std::memory_order_acquire);
    return *victim;
  }

  std::atomic<std::shared_ptr<const T>> ptr_;
  std::atomic<std::uint64_t> version_{0};
  const std::uint64_t id_ = published_detail::next_owner_id();
};

}  // namespace quarnel::common
