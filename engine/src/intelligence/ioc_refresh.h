// Rebuilding the indicator registry from all feeds, and the desktop's feed
// task that does it on a schedule (60 s after its start, then hourly). The
// engine start-up's initial load and periodic refresh are its own tasks
// (bootstrap/ioc_feed_tasks.h), which call refresh_ioc_registry through
// their refresher interface.
//
// A refresh fetches every feed at once, each on a thread of its own, then
// takes the results in feed order: each feed arrives as one compact store,
// which becomes its last good list, and once all have arrived the stores
// and the operator indicators are filed into fresh indexes (expired entries
// left out) that are swapped in at once, so lookups see the old registry
// until the new one is complete. A feed whose fetch fails keeps the store it
// delivered last time (a transient outage or an error page does not erase
// its indicators).
// Refreshes of one registry run one at a time, whoever starts them (the
// engine's periodic task, the desktop task and the refresh command may
// overlap); later ones wait their turn.
//
// Time comes from the registry's clock, and the tasks take their wait as a
// function, so tests run them on a manual clock without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/poison_lock.h"
#include "intelligence/ioc_registry.h"

namespace quarnel::intelligence {

struct RefreshOutcome {
  std::uint64_t total_entries = 0;
  // Entries each feed delivered this time, 0 for a failed fetch; no key for
  // a feed whose task failed abnormally. Ordered by name.
  std::map<std::string, std::uint64_t> per_feed;
};

Task<RefreshOutcome> refresh_ioc_registry(IocRegistry registry);

// ---- what the desktop shows ----------------------------------------------------

struct IntelStats {
  std::uint32_t entry_count = 0;
  std::uint64_t last_updated = 0;  // Unix milliseconds
  bool operator==(const IntelStats&) const = default;
};
// {"entry_count":N,"last_updated":N}
std::string intel_stats_json(const IntelStats& stats);

struct FeedStatus {
  FeedPreset preset;
  std::uint64_t last_refresh = 0;  // Unix milliseconds
  std::uint32_t entry_count = 0;
  bool operator==(const FeedStatus&) const = default;
};
// {"id","name","format","url","entry_count","last_refresh"}
std::string feed_status_json(const FeedStatus& status);

// The part of the desktop's shared state the feed tasks write. The desktop
// implements it over its own state (each call one short critical section);
// IntelStatusBoard is a plain implementation.
class IntelStatusSink {
 public:
  virtual ~IntelStatusSink() = default;
  virtual void store_intel_stats(const IntelStats& stats) = 0;
  virtual void replace_feed_statuses(std::vector<FeedStatus> statuses) = 0;
};

class IntelStatusBoard final : public IntelStatusSink {
 public:
  void store_intel_stats(const IntelStats& stats) override;
  void replace_feed_statuses(std::vector<FeedStatus> statuses) override;
  IntelStats intel_stats() const;
  std::vector<FeedStatus> feed_statuses() const;

 private:
  struct Board {
    IntelStats stats;
    std::vector<FeedStatus> statuses;
  };
  mutable common::PoisonMutex<Board> board_;
};

// The desktop framework's emission to every window: event name and JSON payload.
using EventEmitter = std::function<common::Result<void>(std::string_view event, std::string payload)>;

// Sends "intel-feed-refreshed" with the stats as payload.
common::Result<void> emit_intel_feed_refreshed(const EventEmitter& emit, const IntelStats& stats);

// Stores the refresh time and count (limited to 32 bits) and emits the event;
// a failed emission is dropped.
void record_intel_refresh(IntelStatusSink& state, const EventEmitter& emit, std::uint64_t total_entries,
                          const common::Clock& clock);

// Replaces the feed statuses with one per key of `per_feed`.
void update_feed_statuses(IntelStatusSink& state, const std::map<std::string, std::uint64_t>& per_feed,
                          const common::Clock& clock);

// ---- the tasks ---------------------------------------------------------------------

struct FeedTaskOptions {
  // Waits the delay; true when the token fired first. Unset: a timer raced
  // against the token.
  std::function<Task<bool>(std::chrono::nanoseconds delay, const common::CancellationToken& token)> wait;
  common::CancellationToken cancel;
  // Schedules are kept on this clock's monotonic time; unset: the registry's.
  std::shared_ptr<const common::Clock> clock;
};

inline constexpr std::chrono::seconds kDesktopFirstRefreshDelay{60};
// Feeds fetched (and parsed) at once during one refresh.
inline constexpr std::size_t kConcurrentFeedFetches = 2;
inline constexpr std::chrono::seconds kDesktopRefreshPeriod{3600};

// The desktop's feed task. Disabled: logs why and returns. Enabled: never
// returns (only the cancellation token, which the desktop never fires
// before the runtime stops, ends it).
Task<void> run_ioc_feed_task(EventEmitter emit, IocRegistry registry, std::shared_ptr<IntelStatusSink> state,
                             bool enabled, bool settings_enabled, FeedTaskOptions options);
// Default options: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
Task<void> run_ioc_feed_task(EventEmitter emit, IocRegistry registry, std::shared_ptr<IntelStatusSink> state,
                             bool enabled, bool settings_enabled);

}  // namespace quarnel::intelligence
