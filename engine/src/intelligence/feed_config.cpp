#include "intelligence/feed_config.h"

#include "common/ascii.h"
#include "common/http/http_client.h"
#include "common/json_read.h"
#include "config/ip_address.h"
#include "core/address.h"

namespace quarnel::intelligence {

namespace {

constexpr std::string_view kFeodoTrackerUrl = "https://feodotracker.abuse.ch/downloads/ipblocklist.csv";
constexpr std::string_view kThreatFoxApiUrl = "https://threatfox-api.abuse.ch/api/v1/";
constexpr std::string_view kThreatFoxRecentUrl = "https://threatfox.abuse.ch/export/json/recent/";
constexpr std::string_view kCisaKevUrl =
    "https://www.cisa.gov/sites/default/files/feeds/known_exploited_vulnerabilities.csv";

}  // namespace

const common::EnumSpec<FeedFormat>& enum_spec(common::Tag<FeedFormat>) {
  static const common::EnumSpec<FeedFormat> spec{
      {"feodro_csv", FeedFormat::FeodoCsv},
      {"threat_fox_json", FeedFormat::ThreatFoxJson},
      {"plain_ip_list", FeedFormat::PlainIpList},
      {"plain_domain_list", FeedFormat::PlainDomainList},
      {"misp_json", FeedFormat::MispJson},
  };
  return spec;
}

std::string_view feed_format_stored_name(FeedFormat format) {
  return enum_spec(common::Tag<FeedFormat>{}).name_of(format);
}

const common::RecordSpec<FeedConfig>& record_spec(common::Tag<FeedConfig>) {
  using common::Presence;
  static const auto spec = common::RecordSpec<FeedConfig>("FeedConfig")
                               .field("name", &FeedConfig::name, Presence::required)
                               .field("url", &FeedConfig::url, Presence::required)
                               .field("format", &FeedConfig::format, Presence::required)
                               .field("auth_token", &FeedConfig::auth_token)
                               .field("default_confidence", &FeedConfig::default_confidence, Presence::required)
                               .field("tls_skip_verify", &FeedConfig::tls_skip_verify, Presence::required)
                               .field("misp_tlp_gte", &FeedConfig::misp_tlp_gte)
                               .field("ttl_secs", &FeedConfig::ttl_secs)
                               .field("misp_push_sightings", &FeedConfig::misp_push_sightings);
  return spec;
}

// The declaration above writes the form: its order is the key order.
std::string feed_config_to_json(const FeedConfig& feed) { return common::write_json(feed); }

common::Result<FeedConfig> feed_config_from_json(std::string_view text) { return common::read_json<FeedConfig>(text); }

FeedConfig feodo_tracker_feed() {
  FeedConfig f;
  f.name = kFeodoTrackerFeedName;
  f.url = kFeodoTrackerUrl;
  f.format = FeedFormat::FeodoCsv;
  f.default_confidence = 90;
  return f;
}

FeedConfig threatfox_feed() {
  FeedConfig f;
  f.name = kThreatFoxFeedName;
  f.url = kThreatFoxApiUrl;
  f.format = FeedFormat::ThreatFoxJson;
  f.default_confidence = 85;
  return f;
}

bool feed_url_is_local(std::string_view url) {
  auto parts = common::parse_url(std::string(url));
  if (!parts || parts->host.empty()) return false;
  std::string_view host = parts->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto address = config::parse_ip_address(host)) return core::is_private_address(*address);
  return common::eq_ignore_case(host, "localhost");
}

std::uint8_t tlp_order(std::string_view label) {
  const std::string lower = core::unicode_lower(label);
  if (lower == "white" || lower == "clear") return 0;
  if (lower == "green") return 1;
  if (lower == "amber") return 2;
  if (lower == "red") return 3;
  return 0;
}

FeedPreset feed_preset_for_source(std::string_view source) {
  if (source.find("Feodo") != std::string_view::npos)
    return {"feodo", "Feodo Tracker", "feodo_csv", std::string(kFeodoTrackerUrl)};
  if (source.find("ThreatFox") != std::string_view::npos)
    return {"threatfox", "ThreatFox", "threatfox_json", std::string(kThreatFoxRecentUrl)};
  if (source.find("CISA") != std::string_view::npos)
    return {"cisa_known_bad", "CISA Known-Bad", "ip_list", std::string(kCisaKevUrl)};
  // One "_" per character that is not an ASCII letter or digit, however
  // many bytes its UTF-8 form takes.
  std::string id;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const auto c = static_cast<unsigned char>(source[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      id += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      id += common::ascii_lower(static_cast<char>(c));
    } else if (c < 0x80 || c >= 0xC0) {
      id += '_';  // an ASCII character or the lead byte of a non-ASCII one
    }
  }
  return {std::move(id), std::string(source), "custom", ""};
}

}  // namespace quarnel::intelligence
