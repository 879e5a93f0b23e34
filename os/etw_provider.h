// The provider side of the simulated Event Tracing for Windows, and the
// Windows DNS client as a provider of it.
//
// publish_event writes one event to every running session that has its
// provider enabled at the event's level and keywords, as ETW routes a
// provider's event to each session that enabled it. A session whose
// real-time consumer is not attached, or whose socket buffer is full,
// loses the event, as a real-time session without a reader does; the
// publisher never waits. Tests and the demo mode use this to play the part
// of the operating system's DNS client: each resolution becomes one
// DNS-client event carrying the query name, the asking process and the
// answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "os/etw_wire.h"

namespace quarnel::os::etw {

// Microsoft-Windows-DNS-Client, {1C95126E-7EEA-49A9-A3FE-A378B03DDB4D}.
inline constexpr Guid kDnsClientProvider{0x1C95126E, 0x7EEA, 0x49A9, {0xA3, 0xFE, 0xA3, 0x78, 0xB0, 0x3D, 0xDB, 0x4D}};

struct PublishOutcome {
  std::size_t sessions_enabled = 0;  // running sessions that take the event
  std::size_t delivered = 0;         // of those, the ones whose consumer got it queued
};

// Fails only when the event cannot be encoded (too large, too many or
// malformed properties). The thread id and time stamp are filled in when zero.
common::Result<PublishOutcome> publish_event(EventMessage event);

// One DNS-client query-completed event (id 3008, level 4) with the
// properties QueryName, QueryType, QueryOptions, QueryStatus and
// QueryResults. `query_results` is the answer text as the DNS client writes
// it, for example "93.184.216.34;::ffff:93.184.216.34;".
struct DnsClientEvent {
  std::u16string query_name;
  std::uint32_t process_id = 0;
  std::u16string query_results;
  std::uint32_t query_type = 1;
  std::uint64_t query_options = 0;
  std::uint32_t query_status = 0;
};

EventMessage dns_client_event_message(const DnsClientEvent& event);
common::Result<PublishOutcome> publish_dns_client_event(const DnsClientEvent& event);

}  // namespace quarnel::os::etw
