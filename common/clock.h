// Clock: wall and monotonic time behind one interface, so that code whose
// behaviour depends on time can be driven by a manual clock in tests instead
// of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace quarnel::common {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since the Unix epoch.
  virtual std::int64_t wall_ns() const = 0;
  // Nanoseconds on a clock that never goes back; its origin is arbitrary.
  virtual std::int64_t mono_ns() const = 0;

  std::int64_t wall_ms() const { return wall_ns() / 1'000'000; }
  std::int64_t mono_ms() const { return mono_ns() / 1'000'000; }
};

class SystemClock final : public Clock {
 public:
  std::int64_t wall_ns() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
  }
  std::int64_t mono_ns() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
  }
};

// The process-wide system clock, for code that is handed no other.
std::shared_ptr<const Clock> system_clock();

// A clock that moves only when told to. Safe to read from many threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_ns = 1'700'000'000'000'000'000, std::int64_t mono_ns = 1'000'000'000)
      : wall_(wall_ns), mono_(mono_ns) {}

  std::int64_t wall_ns() const override { return wall_.load(std::memory_order_acquire); }
  std::int64_t mono_ns() const override { return mono_.load(std::memory_order_acquire); }

  // Moves both clocks forward together.
  void advance(std::chrono::nanoseconds d) {
    wall_.fetch_add(d.count(), std::memory_order_acq_rel);
    mono_.fetch_add(d.count(), std::memory_order_acq_rel);
  }
  // Sets the wall clock alone (a system clock change); monotonic time is unaffected.
  void set_wall_ns(std::int64_t ns) { wall_.store(ns, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> wall_;
  std::atomic<std::int64_t> mono_;
};

}  // namespace quarnel::common
