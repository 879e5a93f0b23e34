#include "dns/provider_stats.h"

#include "common/sharded_map.h"

namespace quarnel::dns {

namespace {

using ProviderStatsMap = common::ShardedMap<std::string, ProviderStats>;

ProviderStatsMap& stats_map() {
  static ProviderStatsMap map;  // created once, thread-safely, on first use
  return map;
}

}  // namespace

void provider_stats_count(std::string_view provider, bool ok) {
  stats_map().upsert(
      std::string(provider), [] { return ProviderStats{}; },
      [ok](ProviderStats& s, bool) { ++(ok ? s.queries_ok : s.queries_err); });
}

std::optional<ProviderStats> provider_stats(std::string_view provider) {
  return stats_map().get(std::string(provider));
}

}  // namespace quarnel::dns
