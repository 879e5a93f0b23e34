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
void move_field(T& to, T&& from) {
  to = std::move(from);
}
void move_field(std::optional<std::uint8_t>& to, std::optional<std::uint16_t>&& from) {
  if (from) to = static_cast<std::uint8_t>(*from & 0xff);
}
void move_field(std::string& to, std::optional<std::string>&& from) { to = from ? std::move(*from) : "Unknown"; }
void move_field(std::uint64_t& to, std::optional<std::uint64_t>&& from) { to = from.value_or(0); }

}  // namespace

EnrichedPacketEvent packet_event_record_to_enriched(PacketEventRecord&& record) {
  EnrichedPacketEvent e;
  WirePacketEvent& w = record.event_;
#define QUARNEL_ENRICHED_FROM_WIRE(key, type, presence, rule) move_field(e.key, std::move(w.key));
  QUARNEL_WIRE_PACKET_EVENT_FIELDS(QUARNEL_ENRICHED_FROM_WIRE)
#undef QUARNEL_ENRICHED_FROM_WIRE
  return e;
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
