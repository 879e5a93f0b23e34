#include "core/flow_event_record.h"

#include <string>

#include "config/enums.h"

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
  e.tcp_flags = m.tcp_flags;
  e.icmp_type = m.icmp_type;
  e.icmp_code = m.icmp_code;
  e.ip_dscp = m.ip_dscp;
  e.ip_ttl = m.ip_ttl;
  e.l3_protocol = m.ip_protocol;
  e.src_is_bogon = event.src_is_bogon;
  e.dst_is_bogon = event.dst_is_bogon;
  e.tls_version = m.tls_version;
  e.dns_qtype = m.dns_qtype;
#define QUARNEL_X(name) e.name = copy(m.name());
  QUARNEL_FLOW_META_TEXTS(QUARNEL_X)
#undef QUARNEL_X
#define QUARNEL_X(name) e.name = m.name;
  QUARNEL_FLOW_META_FLAGS(QUARNEL_X)
#undef QUARNEL_X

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
