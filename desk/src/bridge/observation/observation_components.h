// The observation pollers as their entries of SourceComponents.
//
// dns_cache_poller runs on the thread "dns-cache-poller" that the conntrack
// starter makes; it reads the DNS client cache through the runner of
// default_displaydns_runner (the simulated cache on this system).
// conntrack_poller starts the connection-table poller on its own thread
// over this machine's tables (with TCP byte counts), keeping the counters of
// the shared state; with the observe source it names destinations from the
// IP-to-domain map of the ETW DNS events, counting only names seen for the
// address in the last 1,800 seconds.
#pragma once

#include <memory>

#include "bridge/sources/source_context.h"
#include "state/shell_state.h"

namespace quarnel::bridge {

// Fills those two entries of `parts`; the others are left as they are.
// `shell` is the shared state whose counters the connection-table poller keeps.
void add_observation_components(SourceComponents& parts, std::shared_ptr<state::SharedShellState> shell);

}  // namespace quarnel::bridge
