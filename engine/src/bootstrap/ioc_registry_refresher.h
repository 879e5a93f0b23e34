// The start-up's road to the threat-intelligence registry: the two built-in
// feeds and the configuration's custom feeds in one registry, which the
// engine's feed tasks refresh through `IocFeedRefresher`.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "bootstrap/ioc_feed_tasks.h"
#include "config/startup_feeds.h"
#include "intelligence/feed_config.h"
#include "intelligence/ioc_registry.h"

namespace quarnel::bootstrap {

// A custom feed of the configuration as the registry takes it: no time to
// live, no TLP floor, no sightings pushed.
intelligence::FeedConfig feed_from_config(const config::StartupCustomFeed& custom);

// The feed list in start-up order: Feodo Tracker, ThreatFox, then the custom
// feeds in configuration order.
intelligence::FeedList startup_feed_list(const std::vector<config::StartupCustomFeed>& custom);

class RegistryRefresher final : public IocFeedRefresher {
 public:
  // `abort` is the flag the registry's fetches watch (its options' `fetch.abort`).
  RegistryRefresher(intelligence::IocRegistry registry, std::shared_ptr<std::atomic<bool>> abort)
      : registry_(std::move(registry)), abort_(std::move(abort)) {}
  Task<IocRefreshSummary> refresh() override;
  void close() override {
    if (abort_) abort_->store(true);
  }
  // For the lookups of the packet path and the desktop.
  const intelligence::IocRegistry& registry() const { return registry_; }

 private:
  intelligence::IocRegistry registry_;
  std::shared_ptr<std::atomic<bool>> abort_;
};

std::shared_ptr<RegistryRefresher> make_ioc_registry_refresher(const std::vector<config::StartupCustomFeed>& custom);

}  // namespace quarnel::bootstrap
