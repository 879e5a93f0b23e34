// Fuzz target: threat-feed bodies. Every input goes through the five feed
// parsers (CSV, plain address and domain lists, the ThreatFox and MISP JSON
// answers) and the feed record reader. Checks that nothing reads out of
// bounds or recurses without limit, that every entry a parser keeps has
// exactly one indicator and comes back equal out of a compact store, and
// that a feed record that reads writes back to the same record.
//
//   mkdir -p build/fuzz/threat_feed_corpus
//   build/fuzz/threat_feed_fuzz -max_total_time=60 build/fuzz/threat_feed_corpus fuzz/corpus/threat_feed
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intelligence/feed_config.h"
#include "intelligence/feed_fetch.h"

namespace {

using namespace quarnel::intelligence;

void check_entries(const IocList& entries) {
  for (const auto& e : entries) {
    const int keys = e.ip.has_value() + e.domain.has_value() + e.ja4.has_value() + e.sha256.has_value();
    if (keys != 1) std::abort();
  }
  const IocStore store = make_ioc_store(entries);
  if (store.size() != entries.size()) std::abort();
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!(store.entry(i) == entries[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  FeedConfig feed;
  feed.name = "fuzz";
  feed.default_confidence = 50;
  feed.misp_tlp_gte = "amber";
  feed.ttl_secs = 60;
  check_entries(parse_feodo_csv(body, feed, "2024-01-01"));
  check_entries(parse_plain_ip_list(body, feed, "2024-01-01"));
  check_entries(parse_plain_domain_list(body, feed, "2024-01-01"));
  if (auto fox = parse_threatfox_json(body, feed, "2024-01-01")) check_entries(*fox);
  if (auto misp = parse_misp_json(body, feed, "2024-01-01", 1'700'000'000)) check_entries(*misp);
  if (auto record = feed_config_from_json(body)) {
    auto again = feed_config_from_json(feed_config_to_json(*record));
    if (!again || !(*again == *record)) std::abort();
  }
  return 0;
}
