// The field table of EnrichedPacketEvent (enriched_event.h).
//
// One entry per member, in key order: the key, the member and whether the
// writer leaves it out while unset or writes null (the record is only
// written, so nothing is required). The entries are in the members'
// declaration order, and there is one for every member: the record's tests
// check both.
//
// The per-protocol texts are not written out here: their entries come from
// the one list of them (wire/flow_protocol_texts.h), run by run, spliced in
// among the record's own.
#pragma once

#include "common/record_fields.h"
#include "wire/enriched_event.h"

namespace quarnel::wire {

inline constexpr auto enriched_packet_event_fields = [] {
  using common::Omit;
  using common::Presence;
  using common::record_field;
  // The texts that were written as null when absent before the others were
  // added are written so still; every later one is left out.
  constexpr auto texts = [](std::string_view key) {
    constexpr std::string_view kWrittenAsNull[] = {"dhcp_hostname", "sip_from",       "sip_to",
                                                   "sip_call_id",   "service_banner", "http_status",
                                                   "kerberos_realm", "kerberos_principal"};
    for (const auto k : kWrittenAsNull)
      if (k == key) return Omit::never;
    return Omit::when_unset;
  };
  return common::fields_join(
      common::field_list(
          record_field("kind", &EnrichedPacketEvent::kind),
          record_field("src", &EnrichedPacketEvent::src),
          record_field("dst", &EnrichedPacketEvent::dst),
          record_field("protocol", &EnrichedPacketEvent::protocol),
          record_field("verdict", &EnrichedPacketEvent::verdict),
          record_field("duration_ms", &EnrichedPacketEvent::duration_ms),
          record_field("dst_port", &EnrichedPacketEvent::dst_port),
          record_field("timestamp_ms", &EnrichedPacketEvent::timestamp_ms),
          record_field("process_path", &EnrichedPacketEvent::process_path),
          record_field("user_name", &EnrichedPacketEvent::user_name),
          record_field("domain", &EnrichedPacketEvent::domain),
          record_field("l7_protocol", &EnrichedPacketEvent::l7_protocol),
          record_field("tcp_flags", &EnrichedPacketEvent::tcp_flags),
          record_field("icmp_type", &EnrichedPacketEvent::icmp_type),
          record_field("icmp_code", &EnrichedPacketEvent::icmp_code, Presence::optional, Omit::when_unset),
          record_field("ip_dscp", &EnrichedPacketEvent::ip_dscp, Presence::optional, Omit::when_unset),
          record_field("ip_ttl", &EnrichedPacketEvent::ip_ttl, Presence::optional, Omit::when_unset),
          record_field("l3_protocol", &EnrichedPacketEvent::l3_protocol, Presence::optional, Omit::when_unset),
          record_field("src_is_bogon", &EnrichedPacketEvent::src_is_bogon),
          record_field("dst_is_bogon", &EnrichedPacketEvent::dst_is_bogon),
          record_field("tls_sni", &EnrichedPacketEvent::tls_sni),
          record_field("tls_version", &EnrichedPacketEvent::tls_version, Presence::optional, Omit::when_unset),
          record_field("tls_alpn", &EnrichedPacketEvent::tls_alpn, Presence::optional, Omit::when_unset),
          record_field("http_host", &EnrichedPacketEvent::http_host),
          record_field("dns_qname", &EnrichedPacketEvent::dns_qname, Presence::optional, Omit::when_unset),
          record_field("dns_qtype", &EnrichedPacketEvent::dns_qtype, Presence::optional, Omit::when_unset),
          record_field("dns_answers", &EnrichedPacketEvent::dns_answers, Presence::optional, Omit::when_unset),
          record_field("tls_cert_subject", &EnrichedPacketEvent::tls_cert_subject, Presence::optional, Omit::when_unset),
          record_field("ssh_banner", &EnrichedPacketEvent::ssh_banner, Presence::optional, Omit::when_unset),
          record_field("rdp_cookie", &EnrichedPacketEvent::rdp_cookie, Presence::optional, Omit::when_unset)),
      flow_protocol_text_run<0, EnrichedPacketEvent>(texts),
      flow_protocol_text_run<1, EnrichedPacketEvent>(texts),
      common::field_list(
          record_field("ip_fragmented", &EnrichedPacketEvent::ip_fragmented, Presence::optional, Omit::when_unset)),
      flow_protocol_text_run<2, EnrichedPacketEvent>(texts),
      common::field_list(
          record_field("tiny_fragment", &EnrichedPacketEvent::tiny_fragment, Presence::optional, Omit::when_unset),
          record_field("tcp_urgent", &EnrichedPacketEvent::tcp_urgent, Presence::optional, Omit::when_unset),
          record_field("ech_present", &EnrichedPacketEvent::ech_present, Presence::optional, Omit::when_unset),
          record_field("overlap_seen", &EnrichedPacketEvent::overlap_seen, Presence::optional, Omit::when_unset),
          record_field("port_l7_mismatch", &EnrichedPacketEvent::port_l7_mismatch, Presence::optional, Omit::when_unset),
          record_field("tcp_opts_fp", &EnrichedPacketEvent::tcp_opts_fp, Presence::optional, Omit::when_unset),
          record_field("ja3", &EnrichedPacketEvent::ja3, Presence::optional, Omit::when_unset),
          record_field("ja3s", &EnrichedPacketEvent::ja3s, Presence::optional, Omit::when_unset),
          record_field("ja4h", &EnrichedPacketEvent::ja4h, Presence::optional, Omit::when_unset),
          record_field("http_method", &EnrichedPacketEvent::http_method, Presence::optional, Omit::when_unset),
          record_field("http_path", &EnrichedPacketEvent::http_path, Presence::optional, Omit::when_unset),
          record_field("http_user_agent", &EnrichedPacketEvent::http_user_agent, Presence::optional, Omit::when_unset),
          record_field("ja4", &EnrichedPacketEvent::ja4),
          record_field("ja4s", &EnrichedPacketEvent::ja4s, Presence::optional, Omit::when_unset),
          record_field("from_internet", &EnrichedPacketEvent::from_internet, Presence::optional, Omit::when_unset),
          record_field("unusual_location", &EnrichedPacketEvent::unusual_location, Presence::optional, Omit::when_unset),
          record_field("suspicious_lineage", &EnrichedPacketEvent::suspicious_lineage,
                       Presence::optional, Omit::when_unset),
          record_field("code_signed", &EnrichedPacketEvent::code_signed, Presence::optional, Omit::when_unset),
          record_field("containerized_unattributed", &EnrichedPacketEvent::containerized_unattributed,
                       Presence::optional, Omit::when_unset),
          record_field("payload_preview", &EnrichedPacketEvent::payload_preview, Presence::optional, Omit::when_unset),
          record_field("direction", &EnrichedPacketEvent::direction),
          record_field("matched_rule", &EnrichedPacketEvent::matched_rule),
          record_field("bytes_total", &EnrichedPacketEvent::bytes_total),
          record_field("packets_total", &EnrichedPacketEvent::packets_total),
          record_field("dst_country", &EnrichedPacketEvent::dst_country, Presence::optional, Omit::when_unset),
          record_field("dst_asn", &EnrichedPacketEvent::dst_asn, Presence::optional, Omit::when_unset),
          record_field("dst_asn_org", &EnrichedPacketEvent::dst_asn_org, Presence::optional, Omit::when_unset)));
}();

static_assert(common::field_count_v<decltype(enriched_packet_event_fields)> == enriched_packet_event_field_count);

}  // namespace quarnel::wire
