#include "bootstrap/ioc_registry_refresher.h"

#include "intelligence/ioc_refresh.h"

namespace quarnel::bootstrap {

namespace {

intelligence::FeedFormat feed_format(config::CustomFeedFormat format) {
  switch (format) {
    case config::CustomFeedFormat::FeodoCsv:
      return intelligence::FeedFormat::FeodoCsv;
    case config::CustomFeedFormat::ThreatfoxJson:
      return intelligence::FeedFormat::ThreatFoxJson;
    case config::CustomFeedFormat::PlainIp:
      return intelligence::FeedFormat::PlainIpList;
    case config::CustomFeedFormat::PlainDomain:
      return intelligence::FeedFormat::PlainDomainList;
    case config::CustomFeedFormat::MispJson:
      return intelligence::FeedFormat::MispJson;
  }
  return intelligence::FeedFormat::PlainIpList;
}

}  // namespace

intelligence::FeedConfig feed_from_config(const config::StartupCustomFeed& custom) {
  intelligence::FeedConfig feed;
  feed.name = custom.feed.name;
  feed.url = custom.feed.url;
  feed.format = feed_format(custom.format);
  feed.auth_token = custom.feed.auth_token;
  feed.default_confidence = custom.feed.default_confidence;
  feed.tls_skip_verify = custom.feed.tls_skip_verify;
  return feed;
}

intelligence::FeedList startup_feed_list(const std::vector<config::StartupCustomFeed>& custom) {
  intelligence::FeedList feeds{intelligence::feodo_tracker_feed(), intelligence::threatfox_feed()};
  for (const auto& c : custom) feeds.push_back(feed_from_config(c));
  return feeds;
}

Task<IocRefreshSummary> RegistryRefresher::refresh() {
  auto outcome = co_await intelligence::refresh_ioc_registry(registry_);
  co_return IocRefreshSummary{outcome.total_entries, std::move(outcome.per_feed)};
}

std::shared_ptr<RegistryRefresher> make_ioc_registry_refresher(const std::vector<config::StartupCustomFeed>& custom) {
  auto abort = std::make_shared<std::atomic<bool>>(false);
  intelligence::IocRegistryOptions options;
  options.fetch.abort = abort;
  return std::make_shared<RegistryRefresher>(intelligence::new_ioc_registry(startup_feed_list(custom), std::move(options)),
                                             std::move(abort));
}

}  // namespace quarnel::bootstrap
