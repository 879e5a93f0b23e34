// Pipe packet attribution and the conversion of a packet event into the
// recent-events ring's record.
//
// Packet events that arrive from the engine service over the telemetry pipe
// carry no rule bookkeeping of the desktop's own, so the pipe client hands
// each one to attribute_pipe_packet_event: under one hold of the shared
// state's lock it finds the first of the operator's rules that matches the
// event, counts the hit, advances the traffic counters and appends a
// FlowLogEntry to the ring. The matching tests are the rule model's (time
// windows in UTC, path and user globs, address prefixes, port ranges,
// protocol and direction texts, destination countries through GeoIP); the
// walk stops at the first match and the GeoIP lookup is made only for a rule
// that passed every other test.
//
// The conversion is shared with the in-process bridge and the archive
// reader; the bridge hands the flow's key along, so only the texts of a
// decoded line are split. Endpoint texts are split into address and port: "a.b.c.d:port" and
// bare addresses as written; a bracketed IPv6 endpoint "[v6]:port" gives the
// bare IPv6 address and the port, and a bare IPv6 address stays whole, since
// the log commands filter the ring by the destination address and need it
// complete.
//
// Nothing here allocates on the matching path: the endpoint parsers, the glob
// and the prefix test work on views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "config/ip_address.h"
#include "core/flow_model.h"
#include "state/flow_log_entry.h"
#include "state/shell_state.h"
#include "wire/enriched_event.h"
#include "wire/packet_event.h"

namespace quarnel::bridge {

// ---- conversion ---------------------------------------------------------------------

// The address part and the port of an endpoint text as the record keeps them.
struct EndpointParts {
  std::string_view address;
  std::optional<std::uint16_t> port;
};
EndpointParts split_log_endpoint(std::string_view endpoint);

// An absent direction of a decoded line becomes "Unknown", as in the held
// record of the event.
state::FlowLogEntry packet_event_to_log_entry(const wire::WirePacketEvent& event);
state::FlowLogEntry packet_event_to_log_entry(const wire::PacketEventRecord& record);
// The in-process bridge's record (whose totals are always present).
state::FlowLogEntry packet_event_to_log_entry(const wire::EnrichedPacketEvent& event);
// The same for the record made of a flow event whose key is at hand: the
// addresses and the source port come from the key, not read back from the
// record's endpoint texts (the entry is the same either way).
state::FlowLogEntry packet_event_to_log_entry(const wire::EnrichedPacketEvent& event, const core::FlowKey& key);

// ---- matching helpers -----------------------------------------------------------------

// "a.b.c.d:port" or "[v6]:port" read as a socket address, else the text as a
// bare IPv4 or IPv6 address; nothing otherwise.
std::optional<config::IpAddress> endpoint_ip(std::string_view endpoint);
// The port of an endpoint text that reads as a socket address.
std::optional<std::uint16_t> endpoint_socket_port(std::string_view endpoint);

// Without '*' or '?' in the pattern: `text` contains `pattern` (the empty
// pattern always matches). Otherwise the pattern covers the whole text, one
// Unicode character per '?', any run for '*'. Case-sensitive either way.
bool glob_match(std::string_view pattern, std::string_view text);

// `rule` is "address" or "address/prefix" (blanks around either part
// allowed); a prefix beyond the family's width is the full width. False for
// an unreadable rule or an address of the other family.
bool cidr_contains(const config::IpAddress& address, std::string_view rule);

// ---- attribution ----------------------------------------------------------------------

// flows_active cycles through 0..kFlowsActiveModulus-1.
inline constexpr std::uint32_t kFlowsActiveModulus = 200;

// The id of the first of the operator's rules that matches `record`, counting
// the hit, the traffic counters and the ring entry as it goes. A poisoned
// lock answers none and counts nothing. The minute and weekday of time
// windows come from `clock` (UTC).
std::optional<std::string> attribute_pipe_packet_event(state::SharedShellState& shell,
                                                       const wire::PacketEventRecord& record,
                                                       const common::Clock& clock);

}  // namespace quarnel::bridge
