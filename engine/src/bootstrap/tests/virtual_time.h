// Virtual time for the engine's periodic tasks: a manual clock and a sleep
// that moves it instead of waiting. Each sleep records its delay and lets the
// test act first (look at what the last pass did, add flows, change the mode,
// cancel the token); a token cancelled then interrupts the sleep before its
// end, as a real one would, otherwise the clock moves by the whole delay.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bootstrap/periodic.h"
#include "common/clock.h"

namespace quarnel::bootstrap::testing {

struct VirtualTime {
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::vector<std::chrono::nanoseconds> sleeps;
  // Called at the start of the n-th sleep (0-based), before the clock moves.
  std::function<void(std::size_t)> on_sleep = [](std::size_t) {};

  TaskTiming timing() {
    return TaskTiming{clock, [this](std::chrono::nanoseconds d, const common::CancellationToken& token) -> Task<bool> {
                        sleeps.push_back(d);
                        on_sleep(sleeps.size() - 1);
                        if (token.is_cancelled()) co_return true;
                        clock->advance(d);
                        co_return false;
                      }};
  }
};

// Runs a task body to its end on a fresh context.
inline void run_to_end(Task<void> task) {
  boost::asio::io_context ctx;
  std::exception_ptr fault;
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { fault = e; });
  ctx.run();
  if (fault) std::rethrow_exception(fault);
}

}  // namespace quarnel::bootstrap::testing
