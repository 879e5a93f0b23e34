// The field table of FlowLogEntry (flow_log_entry.h).
//
// One entry per member, in key order: the key, the member and whether the
// writer leaves it out while unset or writes null (the entry is only
// written, so nothing is required). The entries are in the members'
// declaration order, and there is one for every member: the record's tests
// check both.
//
// The per-protocol texts are not written out here: their entries come from
// the one list of them (wire/flow_protocol_texts.h), run by run, spliced in
// among the record's own.
#pragma once

#include "common/record_fields.h"
#include "state/flow_log_entry.h"

namespace quarnel::state {

inline constexpr auto flow_log_entry_fields = [] {
  using common::Omit;
  using common::Presence;
  using common::record_field;
  constexpr auto texts = [](std::string_view) { return Omit::never; };
  return common::fields_join(
      common::field_list(
          record_field("timestamp", &FlowLogEntry::timestamp),
          record_field("verdict", &FlowLogEntry::verdict),
          record_field("src_ip", &FlowLogEntry::src_ip),
          record_field("src_port", &FlowLogEntry::src_port),
          record_field("dst_ip", &FlowLogEntry::dst_ip),
          record_field("dst_port", &FlowLogEntry::dst_port),
          record_field("protocol", &FlowLogEntry::protocol),
          record_field("direction", &FlowLogEntry::direction),
          record_field("process_name", &FlowLogEntry::process_name),
          record_field("domain", &FlowLogEntry::domain),
          record_field("l7_protocol", &FlowLogEntry::l7_protocol),
          record_field("tcp_flags", &FlowLogEntry::tcp_flags),
          record_field("icmp_type", &FlowLogEntry::icmp_type),
          record_field("src_is_bogon", &FlowLogEntry::src_is_bogon),
          record_field("dst_is_bogon", &FlowLogEntry::dst_is_bogon),
          record_field("tls_sni", &FlowLogEntry::tls_sni),
          record_field("http_host", &FlowLogEntry::http_host),
          record_field("ja4", &FlowLogEntry::ja4),
          record_field("bytes_total", &FlowLogEntry::bytes_total),
          record_field("packets_total", &FlowLogEntry::packets_total),
          record_field("ja4s", &FlowLogEntry::ja4s),
          record_field("ja3", &FlowLogEntry::ja3),
          record_field("ja3s", &FlowLogEntry::ja3s),
          record_field("ja4h", &FlowLogEntry::ja4h),
          record_field("tls_version", &FlowLogEntry::tls_version),
          record_field("tls_alpn", &FlowLogEntry::tls_alpn),
          record_field("ssh_banner", &FlowLogEntry::ssh_banner)),
      wire::flow_protocol_text_run<0, FlowLogEntry>(texts),
      common::field_list(
          record_field("dns_answers", &FlowLogEntry::dns_answers),
          record_field("tls_cert_subject", &FlowLogEntry::tls_cert_subject)),
      wire::flow_protocol_text_run<1, FlowLogEntry>(texts),
      wire::flow_protocol_text_run<2, FlowLogEntry>(texts),
      common::field_list(
          record_field("code_signed", &FlowLogEntry::code_signed, Presence::optional, Omit::when_unset),
          record_field("containerized_unattributed", &FlowLogEntry::containerized_unattributed,
                       Presence::optional, Omit::when_unset)));
}();

static_assert(common::field_count_v<decltype(flow_log_entry_fields)> == flow_log_entry_field_count);

}  // namespace quarnel::state
