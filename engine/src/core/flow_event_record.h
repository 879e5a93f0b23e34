// A flow event as the flat packet-event record the user interface, the event
// ring, the archive and the forwarders consume.
//
// The desktop's engine bridge turns every FlowEvent from the monitor channel
// into one EnrichedPacketEvent. The conversion copies the event's texts (the
// event stays with its sender) and leaves the destination's country and
// autonomous-system fields absent: the bridge fills them from its GeoIP data
// afterwards. The field lists of the flow metadata and of the record are
// generated from the same names, so a text or flag added to both is carried
// without a change here.
#pragma once

#include "core/flow_model.h"
#include "wire/enriched_event.h"

namespace quarnel::core {

// Never fails.
wire::EnrichedPacketEvent flow_event_to_packet_event(const FlowEvent& event);

}  // namespace quarnel::core
