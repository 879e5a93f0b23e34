#include "dns/provider_stats.h"

namespace quarnel::dns {

void ProviderStatsMap::count(std::string_view provider, bool ok) {
  map_.upsert(
      std::string(provider), [] { return ProviderStats{}; },
      [ok](ProviderStats& s, bool) { ++(ok ? s.queries_ok : s.queries_err); });
}

std::optional<ProviderStats> ProviderStatsMap::get(std::string_view provider) const {
  return map_.get(std::string(provider));
}

}  // namespace quarnel::dns
