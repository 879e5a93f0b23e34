#include "config/startup_feeds.h"

#include <array>
#include <utility>

#include "common/log.h"

namespace quarnel::config {

namespace {
constexpr std::array<std::pair<std::string_view, CustomFeedFormat>, 5> kFormatNames{{
    {"feodo_csv", CustomFeedFormat::FeodoCsv},
    {"threatfox_json", CustomFeedFormat::ThreatfoxJson},
    {"plain_ip", CustomFeedFormat::PlainIp},
    {"plain_domain", CustomFeedFormat::PlainDomain},
    {"misp_json", CustomFeedFormat::MispJson},
}};
}  // namespace

std::optional<CustomFeedFormat> custom_feed_format_from_name(std::string_view name) {
  for (const auto& [text, format] : kFormatNames)
    if (text == name) return format;
  return std::nullopt;
}

std::vector<StartupCustomFeed> startup_custom_feeds(const ThreatIntelConfig& cfg) {
  std::vector<StartupCustomFeed> kept;
  kept.reserve(cfg.custom_feeds.size());
  for (const auto& feed : cfg.custom_feeds) {
    if (auto format = custom_feed_format_from_name(feed.format)) {
      kept.push_back({feed, *format});
    } else {
      LOG_WARN("quarnel_engine::bootstrap", "Unknown threat_intel feed format '{}' \u2014 skipping", feed.format);
    }
  }
  return kept;
}

}  // namespace quarnel::config
