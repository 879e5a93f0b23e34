// What the DNS diagnostic commands read of the DNS server that runs: its
// query log, the answer and error counts of its upstream providers, and the
// response cache it serves from.
//
// Whoever starts a DNS server owns one record and hands it to the pieces
// that write it (the query handler and the receive threads, the upstream
// registries, the start-up that registers its cache); nothing finds it
// through a global. The engine start-up makes one of its own unless it is
// handed one: the desktop hands its own to its lite proxy and to every engine
// it starts, so the log outlives an engine run and collects the queries of
// whichever of them runs. Two engines with records of their own keep their
// logs, counts and caches apart.
#pragma once

#include "dns/cache_slot.h"
#include "dns/provider_stats.h"
#include "dns/query_log.h"

namespace quarnel::dns {

struct DnsDiagnostics {
  DnsDiagnostics() = default;
  DnsDiagnostics(const DnsDiagnostics&) = delete;
  DnsDiagnostics& operator=(const DnsDiagnostics&) = delete;

  DnsQueryLog query_log;
  ProviderStatsMap provider_stats;
  DnsCacheSlot cache;
};

}  // namespace quarnel::dns
