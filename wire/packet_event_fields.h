// The field table of WirePacketEvent (packet_event.h).
//
// One entry per member, in key order: the key, the member, whether a reader
// requires it (the first seven: the object form must carry them and the
// positional form reach them) and whether the writer leaves it out while
// unset or writes null. The entries are in the members' declaration order,
// and there is one for every member: the record's tests check both.
//
// The per-protocol texts are not written out here: their entries come from
// the one list of them (wire/flow_protocol_texts.h), run by run, spliced in
// among the record's own.
#pragma once

#include "common/record_fields.h"
#include "wire/packet_event.h"

namespace quarnel::wire {

inline constexpr auto wire_packet_event_fields = [] {
  using common::Omit;
  using common::Presence;
  using common::record_field;
  constexpr auto texts = [](std::string_view) { return Omit::when_unset; };
  return common::fields_join(
      common::field_list(
          record_field("kind", &WirePacketEvent::kind, Presence::required),
          record_field("src", &WirePacketEvent::src, Presence::required),
          record_field("dst", &WirePacketEvent::dst, Presence::required),
          record_field("protocol", &WirePacketEvent::protocol, Presence::required),
          record_field("verdict", &WirePacketEvent::verdict, Presence::required),
          record_field("dst_port", &WirePacketEvent::dst_port, Presence::required),
          record_field("timestamp_ms", &WirePacketEvent::timestamp_ms, Presence::required),
          record_field("duration_ms", &WirePacketEvent::duration_ms),
          record_field("process_path", &WirePacketEvent::process_path),
          record_field("user_name", &WirePacketEvent::user_name),
          record_field("domain", &WirePacketEvent::domain),
          record_field("l7_protocol", &WirePacketEvent::l7_protocol),
          record_field("tcp_flags", &WirePacketEvent::tcp_flags),
          record_field("icmp_type", &WirePacketEvent::icmp_type),
          record_field("icmp_code", &WirePacketEvent::icmp_code, Presence::optional, Omit::when_unset),
          record_field("ip_dscp", &WirePacketEvent::ip_dscp, Presence::optional, Omit::when_unset),
          record_field("ip_ttl", &WirePacketEvent::ip_ttl, Presence::optional, Omit::when_unset),
          record_field("l3_protocol", &WirePacketEvent::l3_protocol, Presence::optional, Omit::when_unset),
          record_field("src_is_bogon", &WirePacketEvent::src_is_bogon),
          record_field("dst_is_bogon", &WirePacketEvent::dst_is_bogon),
          record_field("tls_sni", &WirePacketEvent::tls_sni),
          record_field("http_host", &WirePacketEvent::http_host),
          record_field("ja4", &WirePacketEvent::ja4),
          record_field("ja4s", &WirePacketEvent::ja4s, Presence::optional, Omit::when_unset),
          record_field("ja3", &WirePacketEvent::ja3, Presence::optional, Omit::when_unset),
          record_field("ja3s", &WirePacketEvent::ja3s, Presence::optional, Omit::when_unset),
          record_field("ja4h", &WirePacketEvent::ja4h, Presence::optional, Omit::when_unset),
          record_field("tls_version", &WirePacketEvent::tls_version, Presence::optional, Omit::when_unset),
          record_field("tls_alpn", &WirePacketEvent::tls_alpn, Presence::optional, Omit::when_unset),
          record_field("http_method", &WirePacketEvent::http_method, Presence::optional, Omit::when_unset),
          record_field("http_path", &WirePacketEvent::http_path, Presence::optional, Omit::when_unset),
          record_field("http_user_agent", &WirePacketEvent::http_user_agent, Presence::optional, Omit::when_unset),
          record_field("dns_qname", &WirePacketEvent::dns_qname, Presence::optional, Omit::when_unset),
          record_field("dns_qtype", &WirePacketEvent::dns_qtype, Presence::optional, Omit::when_unset),
          record_field("ssh_banner", &WirePacketEvent::ssh_banner, Presence::optional, Omit::when_unset)),
      flow_protocol_text_run<0, WirePacketEvent>(texts),
      common::field_list(
          record_field("dns_answers", &WirePacketEvent::dns_answers, Presence::optional, Omit::when_unset),
          record_field("tls_cert_subject", &WirePacketEvent::tls_cert_subject, Presence::optional, Omit::when_unset)),
      flow_protocol_text_run<1, WirePacketEvent>(texts),
      flow_protocol_text_run<2, WirePacketEvent>(texts),
      common::field_list(
          record_field("rdp_cookie", &WirePacketEvent::rdp_cookie, Presence::optional, Omit::when_unset),
          record_field("tcp_opts_fp", &WirePacketEvent::tcp_opts_fp, Presence::optional, Omit::when_unset),
          record_field("ip_fragmented", &WirePacketEvent::ip_fragmented, Presence::optional, Omit::when_unset),
          record_field("tiny_fragment", &WirePacketEvent::tiny_fragment, Presence::optional, Omit::when_unset),
          record_field("tcp_urgent", &WirePacketEvent::tcp_urgent, Presence::optional, Omit::when_unset),
          record_field("ech_present", &WirePacketEvent::ech_present, Presence::optional, Omit::when_unset),
          record_field("overlap_seen", &WirePacketEvent::overlap_seen, Presence::optional, Omit::when_unset),
          record_field("port_l7_mismatch", &WirePacketEvent::port_l7_mismatch, Presence::optional, Omit::when_unset),
          record_field("from_internet", &WirePacketEvent::from_internet, Presence::optional, Omit::when_unset),
          record_field("unusual_location", &WirePacketEvent::unusual_location, Presence::optional, Omit::when_unset),
          record_field("suspicious_lineage", &WirePacketEvent::suspicious_lineage, Presence::optional, Omit::when_unset),
          record_field("code_signed", &WirePacketEvent::code_signed, Presence::optional, Omit::when_unset),
          record_field("containerized_unattributed", &WirePacketEvent::containerized_unattributed,
                       Presence::optional, Omit::when_unset),
          record_field("payload_preview", &WirePacketEvent::payload_preview, Presence::optional, Omit::when_unset),
          record_field("direction", &WirePacketEvent::direction),
          record_field("matched_rule", &WirePacketEvent::matched_rule),
          record_field("bytes_total", &WirePacketEvent::bytes_total, Presence::optional, Omit::when_unset),
          record_field("packets_total", &WirePacketEvent::packets_total, Presence::optional, Omit::when_unset)));
}();

static_assert(common::field_count_v<decltype(wire_packet_event_fields)> == wire_packet_event_field_count);

}  // namespace quarnel::wire
