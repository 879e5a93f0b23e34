// Threat feeds: the `FeedConfig` record with its JSON form, the five
// `FeedFormat` values and their names on each surface, the two built-in
// feeds, the presets the user interface shows, and the two helpers that give
// `tls_skip_verify` and `misp_tlp_gte` their meaning.
//
// A feed format has three spellings: the stored name used by the JSON form
// (the first format is stored as "feodro_csv", a spelling that existing
// custom-feed stores carry and that must therefore stay), the engine
// configuration's name and the desktop commands' name. Only the stored names
// read as a `FeedFormat`; the other two are translated by their surfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/typed_read.h"

namespace quarnel::intelligence {

enum class FeedFormat : std::uint8_t {
  FeodoCsv = 0,         // "feodro_csv": GET, CSV of addresses
  ThreatFoxJson = 1,    // "threat_fox_json": POST query to the ThreatFox API
  PlainIpList = 2,      // "plain_ip_list": GET, one address per line
  PlainDomainList = 3,  // "plain_domain_list": GET, one domain per line
  MispJson = 4,         // "misp_json": POST restSearch to a MISP server
};

// The stored (JSON) name of a format.
std::string_view feed_format_stored_name(FeedFormat format);

struct FeedConfig {
  std::string name;
  std::string url;
  FeedFormat format = FeedFormat::FeodoCsv;
  std::optional<std::string> auth_token;
  std::uint8_t default_confidence = 0;
  bool tls_skip_verify = false;
  std::optional<std::string> misp_tlp_gte;
  std::optional<std::uint64_t> ttl_secs;
  bool misp_push_sightings = false;

  bool operator==(const FeedConfig&) const = default;
};

const common::RecordSpec<FeedConfig>& record_spec(common::Tag<FeedConfig>);
const common::EnumSpec<FeedFormat>& enum_spec(common::Tag<FeedFormat>);

// The JSON form: all nine keys in declaration order, absent values as null,
// the format as its stored name. The token is written as held: the
// custom-feed store protects it before writing.
std::string feed_config_to_json(const FeedConfig& feed);
// Reads the JSON form; the reader's error text on failure.
common::Result<FeedConfig> feed_config_from_json(std::string_view text);

// The two built-in feeds, in the order the start-up lists them.
inline constexpr std::string_view kFeodoTrackerFeedName = "abuse.ch Feodo Tracker";
inline constexpr std::string_view kThreatFoxFeedName = "abuse.ch ThreatFox";
FeedConfig feodo_tracker_feed();
FeedConfig threatfox_feed();

// True for a URL whose host is a private or loopback address literal
// (brackets of an IPv6 literal removed) or the name "localhost" in any case;
// false for everything else, unparsable URLs included.
bool feed_url_is_local(std::string_view url);

// TLP labels ranked: white and clear 0, green 1, amber 2, red 3, anything
// else (amber+strict too) 0; letter case ignored.
std::uint8_t tlp_order(std::string_view label);

struct FeedPreset {
  std::string id;
  std::string name;
  std::string format;
  std::string url;
  bool operator==(const FeedPreset&) const = default;
};

// The preset shown for a feed source name (the built-in providers by name,
// else a slug of the name with the format "custom").
FeedPreset feed_preset_for_source(std::string_view source);

}  // namespace quarnel::intelligence
