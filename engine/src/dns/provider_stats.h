// ProviderStatsMap: per-provider answer and error counts for the DNS health
// command, process-wide, accumulated across engine runs and registries (two
// providers with the same name share one entry). Only the upstream race
// writes; an attempt cancelled before it finished counts in neither.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::dns {

struct ProviderStats {
  std::uint64_t queries_ok = 0;   // answers, whatever their response code
  std::uint64_t queries_err = 0;  // errors
};

void provider_stats_count(std::string_view provider, bool ok);
// None for a name that never finished an attempt.
std::optional<ProviderStats> provider_stats(std::string_view provider);

}  // namespace quarnel::dns
