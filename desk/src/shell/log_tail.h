// The log tail: the last 500 log lines of this process, kept in memory for
// the user interface's log view.
//
// Every line a component logs goes to standard error (common/log.h) and, as
// one `LogTailEntry`, into this ring through a sink of the process logger.
// The ring keeps only entries at or above its own minimum level (trace 0 ..
// error 4, state::parse_log_level), which the set-up takes from the operator's
// `log_level` setting unless QUARNEL_LOG is set; standard error is not
// affected by it.
//
// A push is paid on every log line, so the ring is a fixed array of 500
// entries whose strings are assigned in place: once warm, a push copies three
// short texts into storage it already owns and allocates nothing. One mutex
// guards it; no writer formats or prints while holding it. A holder that
// fails half-way leaves the ring poisoned: later pushes are dropped and
// readers are told.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/poison_lock.h"
#include "state/status_records.h"

namespace quarnel::shell {

inline constexpr std::size_t kLogTailCapacity = 500;

class LogTail {
 public:
  LogTail();

  // Drops the entry when `level` (a name, parsed as state::parse_log_level)
  // is below the minimum level; otherwise appends it stamped with the wall
  // clock, the oldest entry going first when the ring is full.
  void push(std::string_view level, std::string_view target, std::string_view message);

  // The entries, oldest first; `poisoned` tells that an earlier holder failed
  // (the entries are then those it left).
  struct Snapshot {
    std::vector<state::LogTailEntry> entries;
    bool poisoned = false;
  };
  Snapshot snapshot();

  std::size_t size();

  std::uint8_t min_level() const noexcept { return min_level_.load(std::memory_order_relaxed); }
  void set_min_level(std::uint8_t level) noexcept { min_level_.store(level, std::memory_order_relaxed); }

  // For tests of the recovery path.
  void poison_for_testing();
  void clear_for_testing();

 private:
  struct Ring {
    std::vector<state::LogTailEntry> slots;  // kLogTailCapacity, assigned in place
    std::size_t head = 0;                    // index of the oldest entry
    std::size_t count = 0;
  };
  common::PoisonMutex<Ring> ring_;
  std::atomic<std::uint8_t> min_level_{0};
};

// The process's one tail, created on first use.
LogTail& log_tail();

// `log_tail_push` on the process's tail.
void log_tail_push(std::string_view level, std::string_view target, std::string_view message);

// Registers the sink that feeds every logged line into the process's tail;
// once per process (later calls do nothing).
void install_log_tail_sink();

// Whether QUARNEL_LOG, the log-filter variable, is set.
bool log_filter_env_set();

}  // namespace quarnel::shell
