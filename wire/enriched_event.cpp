#include "wire/enriched_event.h"

#include "wire/enriched_event_fields.h"
#include "wire/json_put.h"
#include "wire/packet_event_fields.h"

namespace quarnel::wire {

EnrichedPacketEvent::EnrichedPacketEvent() = default;
EnrichedPacketEvent::EnrichedPacketEvent(const EnrichedPacketEvent&) = default;
EnrichedPacketEvent::EnrichedPacketEvent(EnrichedPacketEvent&&) noexcept = default;
EnrichedPacketEvent& EnrichedPacketEvent::operator=(const EnrichedPacketEvent&) = default;
EnrichedPacketEvent& EnrichedPacketEvent::operator=(EnrichedPacketEvent&&) noexcept = default;
EnrichedPacketEvent::~EnrichedPacketEvent() = default;
bool EnrichedPacketEvent::operator==(const EnrichedPacketEvent&) const = default;

void serialize_enriched_packet_event(const EnrichedPacketEvent& e, std::string& out) {
  put_record<enriched_packet_event_fields>(out, e);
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
  // Every wire field has an enriched field of its key.
  common::for_each_shared_field<wire_packet_event_fields, enriched_packet_event_fields>(
      [&](const auto& to, const auto& from) { copy_field(w.*to.member, e.*from.member); });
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
