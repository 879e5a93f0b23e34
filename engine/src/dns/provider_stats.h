// ProviderStatsMap: per-provider answer and error counts for the DNS health
// command. The owner of a DNS server (the engine start-up, or the desktop for
// its lite proxy and the engines it starts) holds one and hands it to the
// upstream registries it builds; it accumulates across their runs (two
// providers with the same name share one entry). Only the upstream race
// writes; an attempt cancelled before it finished counts in neither.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/sharded_map.h"

namespace quarnel::dns {

struct ProviderStats {
  std::uint64_t queries_ok = 0;   // answers, whatever their response code
  std::uint64_t queries_err = 0;  // errors
};

class ProviderStatsMap {
 public:
  void count(std::string_view provider, bool ok);
  // None for a name that never finished an attempt.
  std::optional<ProviderStats> get(std::string_view provider) const;

 private:
  common::ShardedMap<std::string, ProviderStats> map_;
};

}  // namespace quarnel::dns
