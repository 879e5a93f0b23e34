// The packet-event record: one flat JSON object per flow event.
//
// The record travels as the data of the telemetry pipe's packet lines, as a
// line of the retention archive, as a webhook event and as the pipe-mode
// "packet-event" payload, and the engine, the desktop and the command-line
// client all read or write it, so it lives below all three. Its members are
// described once, in the field table of packet_event_fields.h (key,
// member, presence on reading, rule on writing); the typed-reading
// declaration, the key matcher and the writer all walk that table, so the
// key order of the writer and the element order of the positional form
// cannot drift apart. The table has a header of its own because only the
// few files that walk it pay for compiling it.
//
// The writer runs for every event (twice in pipe mode), so it appends to the
// caller's buffer in one pass with precomputed key texts and no JSON tree.
// The readers walk the text once with the strict streaming cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/read_error.h"
#include "common/typed_read.h"
#include "wire/flow_protocol_texts.h"

namespace quarnel::wire {

// The members in key order; packet_event_fields.h lists them again, with
// each key, presence and write rule, in the same order (a test holds the two
// to each other). The per-protocol texts come from their list
// (flow_protocol_texts.h), run by run.
struct WirePacketEvent {
  std::string kind;
  std::string src;
  std::string dst;
  std::string protocol;
  std::string verdict;
  std::uint16_t dst_port = 0;
  std::uint64_t timestamp_ms = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> process_path;
  std::optional<std::string> user_name;
  std::optional<std::string> domain;
  std::optional<std::string> l7_protocol;
  std::optional<std::uint16_t> tcp_flags;
  std::optional<std::uint8_t> icmp_type;
  std::optional<std::uint8_t> icmp_code;
  std::optional<std::uint8_t> ip_dscp;
  std::optional<std::uint8_t> ip_ttl;
  std::optional<std::uint8_t> l3_protocol;
  bool src_is_bogon = false;
  bool dst_is_bogon = false;
  std::optional<std::string> tls_sni;
  std::optional<std::string> http_host;
  std::optional<std::string> ja4;
  std::optional<std::string> ja4s;
  std::optional<std::string> ja3;
  std::optional<std::string> ja3s;
  std::optional<std::string> ja4h;
  std::optional<std::uint16_t> tls_version;
  std::optional<std::string> tls_alpn;
  std::optional<std::string> http_method;
  std::optional<std::string> http_path;
  std::optional<std::string> http_user_agent;
  std::optional<std::string> dns_qname;
  std::optional<std::uint16_t> dns_qtype;
  std::optional<std::string> ssh_banner;
  QUARNEL_FLOW_PROTOCOL_TEXTS_1(QUARNEL_FLOW_TEXT_MEMBER)
  std::optional<std::string> dns_answers;
  std::optional<std::string> tls_cert_subject;
  QUARNEL_FLOW_PROTOCOL_TEXTS_2(QUARNEL_FLOW_TEXT_MEMBER)
  QUARNEL_FLOW_PROTOCOL_TEXTS_3(QUARNEL_FLOW_TEXT_MEMBER)
  std::optional<std::string> rdp_cookie;
  std::optional<std::string> tcp_opts_fp;
  std::optional<bool> ip_fragmented;
  std::optional<bool> tiny_fragment;
  std::optional<bool> tcp_urgent;
  std::optional<bool> ech_present;
  std::optional<bool> overlap_seen;
  std::optional<bool> port_l7_mismatch;
  std::optional<bool> from_internet;
  std::optional<bool> unusual_location;
  std::optional<bool> suspicious_lineage;
  std::optional<bool> code_signed;
  std::optional<bool> containerized_unattributed;
  std::optional<std::string> payload_preview;
  std::optional<std::string> direction;
  std::optional<std::string> matched_rule;
  std::optional<std::uint64_t> bytes_total;
  std::optional<std::uint64_t> packets_total;

  // Defined once, in packet_event.cpp: each of these walks every member, and
  // generated inline they took seconds of every file that copies,
  // moves, compares or destroys a WirePacketEvent.
  WirePacketEvent();
  WirePacketEvent(const WirePacketEvent&);
  WirePacketEvent(WirePacketEvent&&) noexcept;
  WirePacketEvent& operator=(const WirePacketEvent&);
  WirePacketEvent& operator=(WirePacketEvent&&) noexcept;
  ~WirePacketEvent();

  bool operator==(const WirePacketEvent&) const;
};

// The record's own 55 fields and the per-protocol texts.
inline constexpr std::size_t wire_packet_event_field_count = 55 + flow_protocol_text_count;
inline constexpr std::size_t wire_packet_event_required_count = 7;

const common::RecordSpec<WirePacketEvent>& record_spec(common::Tag<WirePacketEvent>);

// The field number (0 to the count less one) of a key, or nullopt for a key to skip. Exact
// byte comparison, selected by length first.
std::optional<std::size_t> match_wire_packet_event_field(std::string_view key);
// The key of field `index`.
std::string_view wire_packet_event_key(std::size_t index);

// Appends one compact JSON object. Writing into memory cannot fail. An absent
// `direction` (only a decoded record can lack one) is written as null.
void serialize_wire_packet_event(const WirePacketEvent& event, std::string& out);
// The same object without `payload_preview` (as though it were absent): the
// form kept on disk, where a payload excerpt has no place.
void serialize_wire_packet_event_without_payload(const WirePacketEvent& event, std::string& out);

// One decoded record shared, never changed, by every consumer it is handed
// to (the forward channels carry it this way, so the three copies of an
// event are one allocation).
using SharedPacketEvent = std::shared_ptr<const WirePacketEvent>;

// Reads a record in either form from the value the cursor stands at: an
// array in place, an object through the object reader, anything else an
// invalid-type error naming "struct WirePacketEvent".
common::ReadResult<WirePacketEvent> read_wire_packet_event_json_seq(common::JsonReader& reader);
// One whole text holding one record; only whitespace may follow it.
common::ReadResult<WirePacketEvent> parse_wire_packet_event(std::string_view text);

}  // namespace quarnel::wire
