// Which operator-configured indicator feeds the engine start-up keeps.
//
// "config.toml" takes any text as a custom feed's `format`, so a typo there
// must not refuse the whole file; instead the start-up drops that one feed
// with a warning and keeps the rest. This module does that selection and maps
// each kept format name to the feed format of the threat-intelligence
// subsystem. The two built-in feeds (Feodo Tracker, then ThreatFox) belong to
// that subsystem and go in front of this list there.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config_sections.h"

namespace quarnel::config {

// In the order, and with the numbers, of the threat-intelligence feed formats.
enum class CustomFeedFormat : std::uint8_t {
  FeodoCsv = 0,       // "feodo_csv"
  ThreatfoxJson = 1,  // "threatfox_json"
  PlainIp = 2,        // "plain_ip"
  PlainDomain = 3,    // "plain_domain"
  MispJson = 4,       // "misp_json"
};

// Exact, case-sensitive match against the five names; none for anything else.
std::optional<CustomFeedFormat> custom_feed_format_from_name(std::string_view name);

struct StartupCustomFeed {
  CustomFeedConfig feed;
  CustomFeedFormat format;
  bool operator==(const StartupCustomFeed&) const = default;
};

// The custom feeds to add after the built-in ones, in file order. Each feed
// whose format is unknown is left out with the warn line
// "Unknown threat_intel feed format '<format>' — skipping" under the
// start-up's target "quarnel_engine::bootstrap".
std::vector<StartupCustomFeed> startup_custom_feeds(const ThreatIntelConfig& cfg);

}  // namespace quarnel::config
