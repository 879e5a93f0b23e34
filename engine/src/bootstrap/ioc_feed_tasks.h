// The threat-feed tasks that the engine start-up starts.
//
// The first load of every indicator feed runs once, 90 seconds after the
// start (the network and the DNS server need the time), unless the engine
// stops before then. The periodic
// refresh ticks one full period after the start and every period after that,
// catching up missed ticks, and ends when the engine's token fires while it
// waits. Both only schedule: fetching, parsing and indexing belong to the
// threat-intelligence registry, which they reach through `IocFeedRefresher`
// (one refresh of every feed, never failing as a whole, yielding the totals).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

// Its inline coroutine overloads return Tasks by value.
#include <boost/asio/awaitable.hpp>

#include "bootstrap/periodic.h"
#include "common/cancel.h"

namespace quarnel::bootstrap {

inline constexpr std::chrono::seconds kInitialIocLoadDelay{90};

// What one refresh of the registry yields.
struct IocRefreshSummary {
  std::uint64_t total_entries = 0;
  std::map<std::string, std::uint64_t> per_feed;  // feed name -> its indicators
  bool operator==(const IocRefreshSummary&) const = default;
};

// One refresh of every feed of the registry, with its per-feed logging;
// never fails as a whole. The registry and its feed list sit behind it.
class IocFeedRefresher {
 public:
  virtual ~IocFeedRefresher() = default;
  virtual Task<IocRefreshSummary> refresh() = 0;
  // The engine is stopping: downloads in progress end at once and no more
  // start, so a refresh under way finishes quickly (every feed keeping what
  // it had). From any thread.
  virtual void close() {}
};

// {"feodo": 12, "threatfox": 3}: the per-feed map as the log shows it.
std::string per_feed_debug_text(const std::map<std::string, std::uint64_t>& per_feed);

// Waits 90 s (through `timing.sleep`), refreshes once and logs the totals;
// ends without a refresh when the engine's token fires during the wait, so a
// stopped engine never loads feeds afterwards.
Task<void> load_initial_ioc_feeds(std::shared_ptr<IocFeedRefresher> feeds, common::CancellationToken cancel,
                                  TaskTiming timing);
// Default timing: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<void> load_initial_ioc_feeds(std::shared_ptr<IocFeedRefresher> feeds, common::CancellationToken cancel) {
  return load_initial_ioc_feeds(std::move(feeds), std::move(cancel), TaskTiming{});
}

// Refreshes every `period_secs` (0 taken as one second) until cancelled.
Task<void> run_ioc_refresh(std::shared_ptr<IocFeedRefresher> feeds, std::uint64_t period_secs,
                           common::CancellationToken cancel, TaskTiming timing);
// Default timing: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<void> run_ioc_refresh(std::shared_ptr<IocFeedRefresher> feeds, std::uint64_t period_secs,
                                  common::CancellationToken cancel) {
  return run_ioc_refresh(std::move(feeds), period_secs, std::move(cancel), TaskTiming{});
}

}  // namespace quarnel::bootstrap
