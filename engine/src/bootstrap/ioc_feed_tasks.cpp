#include "bootstrap/ioc_feed_tasks.h"

#include <fmt/format.h>

#include "bootstrap/listener_self_test.h"
#include "common/log.h"

namespace quarnel::bootstrap {

std::string per_feed_debug_text(const std::map<std::string, std::uint64_t>& per_feed) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, count] : per_feed) {
    if (!first) out += ", ";
    first = false;
    fmt::format_to(std::back_inserter(out), "{:?}: {}", name, count);
  }
  out += "}";
  return out;
}

Task<void> load_initial_ioc_feeds(std::shared_ptr<IocFeedRefresher> feeds, common::CancellationToken cancel,
                                  TaskTiming timing) {
  PeriodicTicker delay(kInitialIocLoadDelay, kInitialIocLoadDelay, std::move(timing));
  if (co_await delay.next(cancel)) co_return;
  const IocRefreshSummary summary = co_await feeds->refresh();
  LOG_INFO(kBootstrapLogTarget, "Initial IOC feed load complete total_entries={} per_feed={}", summary.total_entries,
           per_feed_debug_text(summary.per_feed));
}

Task<void> run_ioc_refresh(std::shared_ptr<IocFeedRefresher> feeds, std::uint64_t period_secs,
                           common::CancellationToken cancel, TaskTiming timing) {
  const auto period = period_from_secs(period_secs);
  PeriodicTicker ticks(period, period, std::move(timing));
  while (!co_await ticks.next(cancel)) {
    const IocRefreshSummary summary = co_await feeds->refresh();
    LOG_INFO(kBootstrapLogTarget, "IOC feed periodic refresh complete total_entries={}", summary.total_entries);
  }
}

}  // namespace quarnel::bootstrap
