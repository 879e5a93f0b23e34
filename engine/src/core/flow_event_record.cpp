#include "core/flow_event_record.h"

#include <string>

#include "config/enums.h"
#include "wire/enriched_event_fields.h"

namespace quarnel::core {
namespace {

std::optional<std::string> copy(const std::optional<std::string_view>& v) {
  return v ? std::optional<std::string>(std::in_place, *v) : std::nullopt;
}

}  // namespace

wire::EnrichedPacketEvent flow_event_to_packet_event(const FlowEvent& event) {
  wire::EnrichedPacketEvent e;
  const FlowMetadata& m = event.meta;
  e.kind = std::string(flow_event_kind_text(event.kind));
  e.src = socket_addr_text(event.key.src);
  e.dst = socket_addr_text(event.key.dst);
  e.protocol = std::string(config::enum_name(event.key.protocol));
  e.verdict = verdict_name(event.verdict);
  e.direction = std::string(config::enum_name(event.direction));
  e.dst_port = event.key.dst.port;
  e.timestamp_ms = event.timestamp_ms;
  e.process_path = event.process_path;
  e.user_name = event.user_name;
  e.domain = event.domain;
  e.l7_protocol = copy(l7_protocol_text(m.l7_protocol));
  e.src_is_bogon = event.src_is_bogon;
  e.dst_is_bogon = event.dst_is_bogon;
#define QUARNEL_X(name, kind) e.name = copy(m.name());
  QUARNEL_FLOW_META_TEXTS(QUARNEL_X)
#undef QUARNEL_X
  common::for_each_shared_field<flow_metadata_fields, wire::enriched_packet_event_fields>(
      [&](const auto& fact, const auto& field) { e.*field.member = m.*fact.member; });

  switch (event.kind) {
    case FlowEventKind::Created:
      e.bytes_total = 0;
      e.packets_total = 0;
      e.matched_rule = event.matched_rule;
      break;
    case FlowEventKind::Updated:
      e.bytes_total = event.bytes;
      e.packets_total = event.packets;
      e.matched_rule = event.matched_rule;
      break;
    case FlowEventKind::Closed: {
      // Whole milliseconds, rounded down; a negative duration (a clock step)
      // is written as 0.
      const auto ns = event.duration.count();
      e.duration_ms = ns > 0 ? static_cast<std::uint64_t>(ns) / 1'000'000u : 0u;
      e.bytes_total = event.bytes;
      e.packets_total = event.packets;
      break;
    }
  }
  return e;
}

}  // namespace quarnel::core
