// The stall guard of the control pipe's sessions.
//
// Each worker registers its connection under the next connection number
// (the first is 1) and touches it at every completed exchange. A pass (the
// "control-pipe-stall-watchdog" thread runs one every 5 seconds) cancels the
// blocked I/O of every connection without a completed exchange for more than
// 30 seconds, so an idle client cannot hold a worker slot, and ends every
// session older than 60 seconds, logging "ended connection N (session longer
// than 60s)": the stall limit alone lets a client that trickles each request
// a byte at a time keep its slot for good, and sixteen such clients (a stuck
// tool) would keep the operator out. `quarnel` asks one question per
// connection and never comes near the bound.
//
// Time is read from the injected clock, so tests run passes on a manual one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "common/clock.h"
#include "common/poison_lock.h"
#include "os/pipe.h"

namespace quarnel::control {

inline constexpr std::chrono::seconds kWatchdogPeriod{5};
inline constexpr std::chrono::seconds kStallLimit{30};
inline constexpr std::chrono::seconds kSessionLimit{60};

class SessionWatchdog {
 public:
  explicit SessionWatchdog(std::shared_ptr<const common::Clock> clock) : clock_(std::move(clock)) {}

  // Registers a connection's stream (which must outlive its registration)
  // and gives its number.
  std::uint64_t open(os::PipeStream& stream);
  // Sets connection `number`'s last exchange to now (when registered).
  void touch(std::uint64_t number);
  void close(std::uint64_t number);
  // One pass at the clock's current time.
  void pass();
  // Ends the I/O of every registered connection (the server stops).
  void shutdown_all();

 private:
  struct Session {
    os::PipeStream* stream;
    std::int64_t last_exchange_ns;
    std::int64_t started_ns;
  };

  std::shared_ptr<const common::Clock> clock_;
  std::atomic<std::uint64_t> next_number_{1};
  common::PoisonMutex<std::map<std::uint64_t, Session>> sessions_;
};

}  // namespace quarnel::control
