// A flow event as the flat packet-event record the user interface, the event
// ring, the archive and the forwarders consume.
//
// The desktop's engine bridge turns every FlowEvent from the monitor channel
// into one EnrichedPacketEvent. The conversion copies the event's texts (the
// event stays with its sender) and leaves the destination's country and
// autonomous-system fields absent: the bridge fills them from its GeoIP data
// afterwards. The texts are carried by their identifiers' names and the
// other facts of the metadata by the field table below, each under the
// record's key of the same name, so a text or fact added to both is carried
// without a change to the conversion.
#pragma once

#include <cstddef>

#include "common/record_fields.h"
#include "core/flow_model.h"
#include "wire/enriched_event.h"

namespace quarnel::core {

// The members of FlowMetadata that the record carries as they are, under
// the record's keys, in declaration order. The two others are converted:
// `texts` text by text, `l7_protocol` (an enumeration) by its name. A test
// holds the table to the members.
inline constexpr auto flow_metadata_fields = [] {
  using common::record_field;
  using M = FlowMetadata;
  return common::field_list(
      record_field("tls_version", &M::tls_version),
      record_field("dns_qtype", &M::dns_qtype),
      record_field("tcp_flags", &M::tcp_flags),
      record_field("icmp_type", &M::icmp_type),
      record_field("icmp_code", &M::icmp_code),
      record_field("ip_dscp", &M::ip_dscp),
      record_field("ip_ttl", &M::ip_ttl),
      record_field("l3_protocol", &M::ip_protocol),
      record_field("from_internet", &M::from_internet),
      record_field("unusual_location", &M::unusual_location),
      record_field("suspicious_lineage", &M::suspicious_lineage),
      record_field("code_signed", &M::code_signed),
      record_field("containerized_unattributed", &M::containerized_unattributed),
      record_field("ip_fragmented", &M::ip_fragmented),
      record_field("tiny_fragment", &M::tiny_fragment),
      record_field("tcp_urgent", &M::tcp_urgent),
      record_field("ech_present", &M::ech_present),
      record_field("overlap_seen", &M::overlap_seen),
      record_field("port_l7_mismatch", &M::port_l7_mismatch));
}();

inline constexpr std::size_t flow_metadata_field_count = 19;
static_assert(common::field_count_v<decltype(flow_metadata_fields)> == flow_metadata_field_count);

// Never fails.
wire::EnrichedPacketEvent flow_event_to_packet_event(const FlowEvent& event);

}  // namespace quarnel::core
