// Locks that hold the value they guard and remember a holder which left by
// an exception.
//
// A shared value sits inside its lock, from the platform layer up, so it
// cannot be reached without the lock. Several tables of the packet path must
// also go on working after a holder failed half-way through an update: the
// flow-table shards are taken over with an ERROR line, the allow-list reads
// as empty, the status update is skipped. The wrappers mark themselves
// poisoned when a write guard is destroyed during stack unwinding. Each guard
// tells its taker whether the lock was poisoned when it was taken; what to do
// about it is the caller's choice.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quarnel::common {

namespace detail {

// Marks `flag` when the scope that made it ends by an exception.
class UnwindMarker {
 public:
  explicit UnwindMarker(std::atomic<bool>& flag) : flag_(&flag), exceptions_(std::uncaught_exceptions()) {}
  UnwindMarker(UnwindMarker&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), exceptions_(o.exceptions_) {}
  UnwindMarker& operator=(UnwindMarker&&) = delete;
  ~UnwindMarker() {
    if (flag_ && std::uncaught_exceptions() > exceptions_) flag_->store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool>* flag_;
  int exceptions_;
};

}  // namespace detail

// A value behind a mutex with a poison flag.
template <typename T>
class PoisonMutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    bool poisoned() const { return poisoned_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex& m) : lock_(m.mu_), marker_(m.poisoned_), value_(&m.value_),
                            poisoned_(m.poisoned_.load(std::memory_order_acquire)) {}
    // Declared before the marker: the marker runs first, so the flag is set
    // before another holder can get in.
    std::unique_lock<std::mutex> lock_;
    detail::UnwindMarker marker_;
    T* value_;
    bool poisoned_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  Guard lock() { return Guard(*this); }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }
  // Marks the lock as left by a failed holder (tests of the recovery paths).
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// A value behind a reader/writer lock with a poison flag; only writers poison.
// `Mutex` is the lock type (std::shared_mutex unless the holder wants
// another that meets the SharedMutex requirements).
template <typename T, typename Mutex = std::shared_mutex>
class PoisonSharedMutex {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    bool poisoned() const { return poisoned_; }

   private:
    friend class PoisonSharedMutex;
    ReadGuard(const PoisonSharedMutex& m)
        : lock_(m.mu_), value_(&m.value_), poisoned_(m.poisoned_.load(std::memory_order_acquire)) {}
    std::shared_lock<Mutex> lock_;
    const T* value_;
    bool poisoned_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    bool poisoned() const { return poisoned_; }

   private:
    friend class PoisonSharedMutex;
    WriteGuard(PoisonSharedMutex& m) : lock_(m.mu_), marker_(m.poisoned_), value_(&m.value_),
                                       poisoned_(m.poisoned_.load(std::memory_order_acquire)) {}
    std::unique_lock<Mutex> lock_;
    detail::UnwindMarker marker_;
    T* value_;
    bool poisoned_;
  };

  PoisonSharedMutex() = default;
  // Constructs the protected value from `args`.
  template <typename... Args>
  explicit PoisonSharedMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  ReadGuard read() const { return ReadGuard(*this); }
  WriteGuard write() { return WriteGuard(*this); }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  mutable Mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace quarnel::common
