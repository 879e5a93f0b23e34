// `FlowLogEntry`: the record of the recent-events ring in `ShellState`.
//
// The ring keeps up to 50,000 of these, so the record is a compact copy of a
// packet event: the endpoints split into address and port, the time as UTC
// text and only the facts the log views, the flow-log export and the archive
// reader show. Its members are described once, in the field table of
// flow_log_entry_fields.h (key, member, rule when written); the JSON writers
// and the conversion from a packet event walk that table, so the key order
// cannot drift from the member order. Every absent optional is written as
// null except the last two, which are left out.
//
// Most fields are the packet event's field of the same key; the few the
// conversion makes itself are listed with it (bridge/sources/flow_log.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "wire/flow_protocol_texts.h"

namespace quarnel::state {

// The members in key order; flow_log_entry_fields.h lists them again, with
// each key and write rule, in the same order (a test holds the two to each
// other). The per-protocol texts come from their list
// (wire/flow_protocol_texts.h), run by run.
struct FlowLogEntry {
  std::string timestamp;
  std::string verdict;
  std::string src_ip;
  std::optional<std::uint16_t> src_port;
  std::string dst_ip;
  std::uint16_t dst_port = 0;
  std::string protocol;
  std::string direction;
  std::string process_name;
  std::optional<std::string> domain;
  std::optional<std::string> l7_protocol;
  std::optional<std::uint16_t> tcp_flags;
  std::optional<std::uint8_t> icmp_type;
  bool src_is_bogon = false;
  bool dst_is_bogon = false;
  std::optional<std::string> tls_sni;
  std::optional<std::string> http_host;
  std::optional<std::string> ja4;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::uint64_t> packets_total;
  std::optional<std::string> ja4s;
  std::optional<std::string> ja3;
  std::optional<std::string> ja3s;
  std::optional<std::string> ja4h;
  std::optional<std::uint16_t> tls_version;
  std::optional<std::string> tls_alpn;
  std::optional<std::string> ssh_banner;
  QUARNEL_FLOW_PROTOCOL_TEXTS_1(QUARNEL_FLOW_TEXT_MEMBER)
  std::optional<std::string> dns_answers;
  std::optional<std::string> tls_cert_subject;
  QUARNEL_FLOW_PROTOCOL_TEXTS_2(QUARNEL_FLOW_TEXT_MEMBER)
  QUARNEL_FLOW_PROTOCOL_TEXTS_3(QUARNEL_FLOW_TEXT_MEMBER)
  std::optional<bool> code_signed;
  std::optional<bool> containerized_unattributed;

  // Defined once, in flow_log_entry.cpp: each of these walks every member, and
  // generated inline they took seconds of every file that copies,
  // moves, compares or destroys a FlowLogEntry.
  FlowLogEntry();
  FlowLogEntry(const FlowLogEntry&);
  FlowLogEntry(FlowLogEntry&&) noexcept;
  FlowLogEntry& operator=(const FlowLogEntry&);
  FlowLogEntry& operator=(FlowLogEntry&&) noexcept;
  ~FlowLogEntry();

  bool operator==(const FlowLogEntry&) const;
};

// The entry's own 31 fields and the per-protocol texts.
inline constexpr std::size_t flow_log_entry_field_count = 31 + wire::flow_protocol_text_count;

// Appends one compact JSON object. Writing into memory cannot fail.
void serialize_flow_log_entry(const FlowLogEntry& entry, std::string& out);

// The form the log commands answer (get_recent_logs, read_log_range): the
// same keys in the same order, but the totals and the TLS, banner and
// session facts from `bytes_total` to `smb_share` are left out when absent
// instead of written as null.
void serialize_listed_flow_log_entry(const FlowLogEntry& entry, std::string& out);
// A JSON array of entries in that form, in the given order.
template <typename Range>
std::string serialize_flow_log_entries(const Range& entries) {
  std::string out = "[";
  for (const FlowLogEntry& e : entries) {
    if (out.size() > 1) out += ',';
    serialize_listed_flow_log_entry(e, out);
  }
  out += ']';
  return out;
}

}  // namespace quarnel::state
