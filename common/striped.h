// Striped counters and locks: state that many threads touch on every item,
// spread over cache lines so that no two busy threads write the same line.
//
// An atomic add, or a reader-writer lock's read hold, writes the line it sits
// on. When several threads do that on one line for every query or packet, the
// line moves from core to core on each write, and that costs more than the
// work around it. Here each thread writes one stripe of its own, picked once
// per thread (`thread_stripe`, handed out in the order threads first ask, so
// up to `Stripes` threads started together never share one), and the rare
// reader of the total, or the rare writer of the guarded state, visits every
// stripe.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>

namespace quarnel::common {

// The calling thread's stripe number: 0 for the first thread that asks, 1 for
// the next, and so on; fixed for the thread's life.
std::size_t thread_stripe() noexcept;

// A counter many threads add to: a relaxed add on the caller's stripe; `load`
// sums the stripes (a total that is exact once the adders have stopped).
template <std::size_t Stripes = 16>
class StripedCounter {
 public:
  void add(std::uint64_t n = 1) noexcept {
    cells_[thread_stripe() % Stripes].value.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t load() const noexcept {
    std::uint64_t sum = 0;
    for (const Cell& c : cells_) sum += c.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) Cell {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Cell, Stripes> cells_;
};

// A reader-writer lock for state read on every item and written rarely: a
// reader holds only its own stripe's lock, a writer takes every stripe's, in
// order. It meets the SharedMutex requirements (std::shared_lock and
// std::unique_lock work with it), with one more: a read hold is released on
// the thread that took it, as the stripe is the thread's.
template <std::size_t Stripes = 16>
class StripedSharedMutex {
 public:
  StripedSharedMutex() = default;
  StripedSharedMutex(const StripedSharedMutex&) = delete;
  StripedSharedMutex& operator=(const StripedSharedMutex&) = delete;

  void lock() {
    for (Cell& c : cells_) c.mu.lock();
  }
  bool try_lock() {
    for (std::size_t i = 0; i < Stripes; ++i) {
      if (cells_[i].mu.try_lock()) continue;
      while (i-- > 0) cells_[i].mu.unlock();
      return false;
    }
    return true;
  }
  void unlock() {
    for (std::size_t i = Stripes; i-- > 0;) cells_[i].mu.unlock();
  }

  void lock_shared() { mine().lock_shared(); }
  bool try_lock_shared() { return mine().try_lock_shared(); }
  void unlock_shared() { mine().unlock_shared(); }

 private:
  struct alignas(64) Cell {
    std::shared_mutex mu;
  };
  std::shared_mutex& mine() noexcept { return cells_[thread_stripe() % Stripes].mu; }
  std::array<Cell, Stripes> cells_;
};

}  // namespace quarnel::common
