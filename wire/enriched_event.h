// The packet-event records of the user interface.
//
// `EnrichedPacketEvent` is the engine-mode payload of "packet-event": the
// facts of the wire record plus the destination's country and autonomous
// system, in a key order and with absent-value rules of its own (and an 8-bit
// `tcp_flags`, and byte and packet totals that are always present). Its
// writer walks its field table (enriched_event_fields.h) like the wire
// writer, and is just as allocation-free beyond the caller's buffer.
//
// `PacketEventRecord` is the desktop's held form of a decoded wire record:
// the same fields, with a direction always present ("Unknown" when the line
// had none). It is moved from holder to holder; a holder that needs a second
// copy says so with clone().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "wire/flow_protocol_texts.h"
#include "wire/packet_event.h"

namespace quarnel::wire {

// The members in key order; enriched_event_fields.h lists them again, with
// each key and write rule, in the same order (a test holds the two to each
// other). The per-protocol texts come from their list
// (flow_protocol_texts.h), run by run.
struct EnrichedPacketEvent {
  std::string kind;
  std::string src;
  std::string dst;
  std::string protocol;
  std::string verdict;
  std::optional<std::uint64_t> duration_ms;
  std::uint16_t dst_port = 0;
  std::uint64_t timestamp_ms = 0;
  std::optional<std::string> process_path;
  std::optional<std::string> user_name;
  std::optional<std::string> domain;
  std::optional<std::string> l7_protocol;
  std::optional<std::uint8_t> tcp_flags;
  std::optional<std::uint8_t> icmp_type;
  std::optional<std::uint8_t> icmp_code;
  std::optional<std::uint8_t> ip_dscp;
  std::optional<std::uint8_t> ip_ttl;
  std::optional<std::uint8_t> l3_protocol;
  bool src_is_bogon = false;
  bool dst_is_bogon = false;
  std::optional<std::string> tls_sni;
  std::optional<std::uint16_t> tls_version;
  std::optional<std::string> tls_alpn;
  std::optional<std::string> http_host;
  std::optional<std::string> dns_qname;
  std::optional<std::uint16_t> dns_qtype;
  std::optional<std::string> dns_answers;
  std::optional<std::string> tls_cert_subject;
  std::optional<std::string> ssh_banner;
  std::optional<std::string> rdp_cookie;
  QUARNEL_FLOW_PROTOCOL_TEXTS_1(QUARNEL_FLOW_TEXT_MEMBER)
  QUARNEL_FLOW_PROTOCOL_TEXTS_2(QUARNEL_FLOW_TEXT_MEMBER)
  std::optional<bool> ip_fragmented;
  QUARNEL_FLOW_PROTOCOL_TEXTS_3(QUARNEL_FLOW_TEXT_MEMBER)
  std::optional<bool> tiny_fragment;
  std::optional<bool> tcp_urgent;
  std::optional<bool> ech_present;
  std::optional<bool> overlap_seen;
  std::optional<bool> port_l7_mismatch;
  std::optional<std::string> tcp_opts_fp;
  std::optional<std::string> ja3;
  std::optional<std::string> ja3s;
  std::optional<std::string> ja4h;
  std::optional<std::string> http_method;
  std::optional<std::string> http_path;
  std::optional<std::string> http_user_agent;
  std::optional<std::string> ja4;
  std::optional<std::string> ja4s;
  std::optional<bool> from_internet;
  std::optional<bool> unusual_location;
  std::optional<bool> suspicious_lineage;
  std::optional<bool> code_signed;
  std::optional<bool> containerized_unattributed;
  std::optional<std::string> payload_preview;
  std::string direction;
  std::optional<std::string> matched_rule;
  std::uint64_t bytes_total = 0;
  std::uint64_t packets_total = 0;
  std::optional<std::string> dst_country;
  std::optional<std::uint32_t> dst_asn;
  std::optional<std::string> dst_asn_org;

  // Defined once, in enriched_event.cpp: each of these walks every member, and
  // generated inline they took seconds of every file that copies,
  // moves, compares or destroys a EnrichedPacketEvent.
  EnrichedPacketEvent();
  EnrichedPacketEvent(const EnrichedPacketEvent&);
  EnrichedPacketEvent(EnrichedPacketEvent&&) noexcept;
  EnrichedPacketEvent& operator=(const EnrichedPacketEvent&);
  EnrichedPacketEvent& operator=(EnrichedPacketEvent&&) noexcept;
  ~EnrichedPacketEvent();

  bool operator==(const EnrichedPacketEvent&) const;
};

// The record's own 58 fields and the per-protocol texts.
inline constexpr std::size_t enriched_packet_event_field_count = 58 + flow_protocol_text_count;

// Appends one compact JSON object. Writing into memory cannot fail.
void serialize_enriched_packet_event(const EnrichedPacketEvent& event, std::string& out);

class PacketEventRecord {
 public:
  PacketEventRecord(PacketEventRecord&&) noexcept = default;
  PacketEventRecord& operator=(PacketEventRecord&&) noexcept = default;
  PacketEventRecord(const PacketEventRecord&) = delete;
  PacketEventRecord& operator=(const PacketEventRecord&) = delete;

  PacketEventRecord clone() const { return PacketEventRecord(WirePacketEvent(event_)); }

  // Every field of the record; `direction` is always engaged.
  const WirePacketEvent& event() const { return event_; }
  const std::string& direction() const { return *event_.direction; }

  // The desktop's own rule attribution replaces what the writer sent.
  void set_matched_rule(std::optional<std::string> rule) { event_.matched_rule = std::move(rule); }

  bool operator==(const PacketEventRecord&) const = default;

 private:
  friend PacketEventRecord wire_packet_event_to_record(WirePacketEvent event);
  explicit PacketEventRecord(WirePacketEvent event) : event_(std::move(event)) {}

  WirePacketEvent event_;
};

// Moves the event's texts into a record; cannot fail. A missing direction
// becomes "Unknown"; every other field is carried over unchanged.
PacketEventRecord wire_packet_event_to_record(WirePacketEvent event);

// The in-process engine's record in the wire form: the enrichment (country,
// autonomous system) left out, `tcp_flags` widened, the totals present.
WirePacketEvent enriched_to_wire_packet_event(const EnrichedPacketEvent& event);

// The record in the wire form (the pipe-mode payload, the archive line, the
// webhook body).
inline void serialize_packet_event_record(const PacketEventRecord& record, std::string& out) {
  serialize_wire_packet_event(record.event(), out);
}

}  // namespace quarnel::wire
