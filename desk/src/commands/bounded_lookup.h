// A name lookup with a time limit, for the commands that resolve a name the
// operator typed on the event-loop thread (the DNS probes).
//
// The system resolver has no deadline of its own: one slow or silent name
// server would hold the thread that runs every synchronous command. The
// lookup therefore runs on a thread of its own and the caller waits at most
// the limit; a lookup still running then is left to finish on its own and
// its answer is dropped. At most `max_pending` such abandoned lookups may be
// running at once; past that a lookup is refused at once instead of starting
// another thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/ip_address.h"

namespace quarnel::commands {

using NameLookup =
    std::function<common::Result<std::vector<config::IpAddress>>(const std::string& host, std::uint16_t port)>;

// The DNS probes' limit: a name server that has not answered in 1.5 s is
// treated as failed (the connect that follows adds at most 200 ms).
inline constexpr std::chrono::milliseconds kProbeLookupLimit{1500};
inline constexpr std::size_t kMaxPendingLookups = 4;

// `inner` bounded by `limit`. Errors: "lookup timed out after <n> ms" and
// "too many lookups still running".
NameLookup with_lookup_time_limit(NameLookup inner, std::chrono::milliseconds limit = kProbeLookupLimit,
                                  std::size_t max_pending = kMaxPendingLookups);

}  // namespace quarnel::commands
