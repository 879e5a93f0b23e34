// Periodic ticks for the engine's background tasks.
//
// Every periodic engine task waits on the same kind of timer: a fixed
// schedule (first tick at once or after one period, then every period) whose
// missed ticks are delivered one after another until it has caught up (or,
// for the tasks whose rounds must not pile up, skipped: a late tick waits for
// the next multiple of the period), raced against the engine's cancellation
// token. When a tick is due and the token
// has fired too, which one wins is picked at random for each wait, so neither
// can starve the other.
//
// Time comes from an injected clock and every wait goes through an injected
// sleep, so tests run the tasks on virtual time: their sleep moves a manual
// clock (and may change the world or cancel the token) instead of waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/cancel.h"
#include "common/clock.h"
#include "dns/resolver.h"

namespace quarnel::bootstrap {

template <typename T>
using Task = dns::Task<T>;

// Waits `delay` or until the token fires; true when the token fired.
using TaskSleep = std::function<Task<bool>(std::chrono::nanoseconds delay, const common::CancellationToken& token)>;

// A steady timer raced against the token (the token's callback cancels the
// timer on the waiting coroutine's executor).
Task<bool> sleep_or_cancel(std::chrono::nanoseconds delay, const common::CancellationToken& token);

struct TaskTiming {
  std::shared_ptr<const common::Clock> clock = common::system_clock();
  TaskSleep sleep;  // unset: sleep_or_cancel
};

// What happens to ticks that fell due while a round was still running.
enum class MissedTicks : std::uint8_t { Burst, Skip };

class PeriodicTicker {
 public:
  // A period of 0 cannot make a schedule and is taken as one second.
  PeriodicTicker(std::chrono::nanoseconds period, std::chrono::nanoseconds first_delay, TaskTiming timing,
                 MissedTicks missed = MissedTicks::Burst);

  // Waits for the next tick of the schedule: false when it came, true when
  // the token fired first.
  Task<bool> next(const common::CancellationToken& token);

  std::chrono::nanoseconds period() const noexcept { return std::chrono::nanoseconds(period_ns_); }

 private:
  std::int64_t period_ns_;
  std::int64_t next_due_ns_;
  TaskTiming timing_;
  MissedTicks missed_;
};

// Seconds from configuration as a period (0 taken as one second).
std::chrono::nanoseconds period_from_secs(std::uint64_t secs);

}  // namespace quarnel::bootstrap
