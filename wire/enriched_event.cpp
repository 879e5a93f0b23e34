#include "wire/enriched_event.h"

#include "wire/json_put.h"

namespace quarnel::wire {

void serialize_enriched_packet_event(const EnrichedPacketEvent& e, std::string& out) {
  // `kind` is always written first, so every later key carries its comma.
  out += "{\"kind\":";
  put_value(out, e.kind);
#define QUARNEL_ENRICHED_PUT(key, type, rule)         \
  if (std::string_view{#key} != "kind")               \
    put_member(out, std::string_view{",\"" #key "\":"}, e.key, WriteRule::rule);
  QUARNEL_ENRICHED_PACKET_EVENT_FIELDS(QUARNEL_ENRICHED_PUT)
#undef QUARNEL_ENRICHED_PUT
  out += '}';
}

PacketEventRecord wire_packet_event_to_record(WirePacketEvent event) {
  if (!event.direction) event.direction = "Unknown";
  // The vocabulary texts are kept for the record's whole life: hold them at
  // their exact length.
  event.kind.shrink_to_fit();
  event.protocol.shrink_to_fit();
  event.verdict.shrink_to_fit();
  event.direction->shrink_to_fit();
  if (event.l7_protocol) event.l7_protocol->shrink_to_fit();
  return PacketEventRecord(std::move(event));
}

}  // namespace quarnel::wire
