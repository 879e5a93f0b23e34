#include "bridge/intelligence/intel_bridge.h"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace quarnel::bridge {

intelligence::IocRegistry publish_indicator_registry(IndicatorRegistryCell& cell,
                                                     const IntelStorePaths& paths,
                                                     intelligence::IocRegistryOptions options) {
  (void)cell.set(intelligence::new_ioc_registry(
      {intelligence::feodo_tracker_feed(), intelligence::threatfox_feed()}, std::move(options)));
  const intelligence::IocRegistry registry = *cell.get();
  restore_custom_intel(registry, paths);
  return registry;
}

state::IntelStats to_shell_intel_stats(const intelligence::IntelStats& stats) {
  return state::IntelStats{stats.last_updated, stats.entry_count};
}

std::vector<state::ThreatFeedPreset> to_threat_feed_presets(std::vector<intelligence::FeedStatus> statuses) {
  std::vector<state::ThreatFeedPreset> feeds;
  feeds.reserve(statuses.size());
  for (auto& s : statuses)
    feeds.push_back({std::move(s.preset.id), std::move(s.preset.name), std::move(s.preset.format),
                     std::move(s.preset.url), s.entry_count, s.last_refresh});
  return feeds;
}

void ShellIntelStatus::store_intel_stats(const intelligence::IntelStats& stats) {
  auto guard = shell_->lock();
  if (guard.poisoned()) return;
  guard->intel = to_shell_intel_stats(stats);
}

void ShellIntelStatus::replace_feed_statuses(std::vector<intelligence::FeedStatus> statuses) {
  auto feeds = to_threat_feed_presets(std::move(statuses));
  auto guard = shell_->lock();
  if (guard.poisoned()) return;
  guard->threat_feeds = std::move(feeds);
}

intelligence::EventEmitter ui_event_emitter(std::shared_ptr<state::UiEventSink> ui) {
  return [ui = std::move(ui)](std::string_view event, std::string payload) -> common::Result<void> {
    if (!ui) return common::fail("no user interface to emit to");
    return ui->emit(event, payload);
  };
}

intelligence::Task<void> run_intel_refresh(intelligence::EventEmitter emit, intelligence::IocRegistry registry,
                                           std::shared_ptr<intelligence::IntelStatusSink> state,
                                           std::shared_ptr<const common::Clock> clock) {
  auto outcome = co_await intelligence::refresh_ioc_registry(registry);
  intelligence::record_intel_refresh(*state, emit, outcome.total_entries, *clock);
  intelligence::update_feed_statuses(*state, outcome.per_feed, *clock);
}

void run_intel_refresh_blocking(intelligence::EventEmitter emit, intelligence::IocRegistry registry,
                                std::shared_ptr<intelligence::IntelStatusSink> state,
                                std::shared_ptr<const common::Clock> clock) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, run_intel_refresh(std::move(emit), std::move(registry), std::move(state), std::move(clock)),
                        boost::asio::detached);
  io.run();
}

}  // namespace quarnel::bridge
