#include "wire/enriched_event.h"

#include "wire/json_put.h"

namespace quarnel::wire {

EnrichedPacketEvent::EnrichedPacketEvent() = default;
EnrichedPacketEvent::EnrichedPacketEvent(const EnrichedPacketEvent&) = default;
EnrichedPacketEvent::EnrichedPacketEvent(EnrichedPacketEvent&&) noexcept = default;
EnrichedPacketEvent& EnrichedPacketEvent::operator=(const EnrichedPacketEvent&) = default;
EnrichedPacketEvent& EnrichedPacketEvent::operator=(EnrichedPacketEvent&&) noexcept = default;
EnrichedPacketEvent::~EnrichedPacketEvent() = default;
bool EnrichedPacketEvent::operator==(const EnrichedPacketEvent&) const = default;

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

namespace {

template <typename T>
void copy_field(T& to, const T& from) {
  to = from;
}
void copy_field(std::optional<std::uint16_t>& to, const std::optional<std::uint8_t>& from) {
  if (from) to = *from;
}
void copy_field(std::optional<std::string>& to, const std::string& from) { to = from; }
void copy_field(std::optional<std::uint64_t>& to, const std::uint64_t& from) { to = from; }

}  // namespace

WirePacketEvent enriched_to_wire_packet_event(const EnrichedPacketEvent& e) {
  WirePacketEvent w;
#define QUARNEL_WIRE_FROM_ENRICHED(key, type, presence, rule) copy_field(w.key, e.key);
  QUARNEL_WIRE_PACKET_EVENT_FIELDS(QUARNEL_WIRE_FROM_ENRICHED)
#undef QUARNEL_WIRE_FROM_ENRICHED
  return w;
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
