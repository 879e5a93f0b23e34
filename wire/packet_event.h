// The packet-event record: one flat JSON object per flow event.
//
// The record travels as the data of the telemetry pipe's packet lines, as a
// line of the retention archive, as a webhook event and as the pipe-mode
// "packet-event" payload, and the engine, the desktop and the command-line
// client all read or write it, so it lives below all three. Its 101 fields
// are declared once in QUARNEL_WIRE_PACKET_EVENT_FIELDS (key, type, presence
// on reading, rule on writing); the struct, the typed-reading declaration,
// the key matcher and the writer are all generated from that one list, so
// the key order of the writer and the element order of the positional form
// cannot drift apart.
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

namespace quarnel::wire {

// How an absent value is written.
enum class WriteRule : std::uint8_t { always, null_when_none, omitted_when_none };

namespace field_type {
using Text = std::string;
using OptText = std::optional<std::string>;
using U16 = std::uint16_t;
using U64 = std::uint64_t;
using OptU8 = std::optional<std::uint8_t>;
using OptU16 = std::optional<std::uint16_t>;
using OptU32 = std::optional<std::uint32_t>;
using OptU64 = std::optional<std::uint64_t>;
using Flag = bool;
using OptFlag = std::optional<bool>;
}  // namespace field_type

// X(key, type, presence when read, rule when written), in declaration order.
#define QUARNEL_WIRE_PACKET_EVENT_FIELDS(X) \
  X(kind, Text, required, always) \
  X(src, Text, required, always) \
  X(dst, Text, required, always) \
  X(protocol, Text, required, always) \
  X(verdict, Text, required, always) \
  X(dst_port, U16, required, always) \
  X(timestamp_ms, U64, required, always) \
  X(duration_ms, OptU64, optional, null_when_none) \
  X(process_path, OptText, optional, null_when_none) \
  X(user_name, OptText, optional, null_when_none) \
  X(domain, OptText, optional, null_when_none) \
  X(l7_protocol, OptText, optional, null_when_none) \
  X(tcp_flags, OptU16, optional, null_when_none) \
  X(icmp_type, OptU8, optional, null_when_none) \
  X(icmp_code, OptU8, optional, omitted_when_none) \
  X(ip_dscp, OptU8, optional, omitted_when_none) \
  X(ip_ttl, OptU8, optional, omitted_when_none) \
  X(l3_protocol, OptU8, optional, omitted_when_none) \
  X(src_is_bogon, Flag, optional, always) \
  X(dst_is_bogon, Flag, optional, always) \
  X(tls_sni, OptText, optional, null_when_none) \
  X(http_host, OptText, optional, null_when_none) \
  X(ja4, OptText, optional, null_when_none) \
  X(ja4s, OptText, optional, omitted_when_none) \
  X(ja3, OptText, optional, omitted_when_none) \
  X(ja3s, OptText, optional, omitted_when_none) \
  X(ja4h, OptText, optional, omitted_when_none) \
  X(tls_version, OptU16, optional, omitted_when_none) \
  X(tls_alpn, OptText, optional, omitted_when_none) \
  X(http_method, OptText, optional, omitted_when_none) \
  X(http_path, OptText, optional, omitted_when_none) \
  X(http_user_agent, OptText, optional, omitted_when_none) \
  X(dns_qname, OptText, optional, omitted_when_none) \
  X(dns_qtype, OptU16, optional, omitted_when_none) \
  X(ssh_banner, OptText, optional, omitted_when_none) \
  X(snmp_community, OptText, optional, omitted_when_none) \
  X(dhcp_hostname, OptText, optional, omitted_when_none) \
  X(sip_from, OptText, optional, omitted_when_none) \
  X(sip_to, OptText, optional, omitted_when_none) \
  X(sip_call_id, OptText, optional, omitted_when_none) \
  X(service_banner, OptText, optional, omitted_when_none) \
  X(http_status, OptText, optional, omitted_when_none) \
  X(dns_answers, OptText, optional, omitted_when_none) \
  X(tls_cert_subject, OptText, optional, omitted_when_none) \
  X(kerberos_realm, OptText, optional, omitted_when_none) \
  X(kerberos_principal, OptText, optional, omitted_when_none) \
  X(smb_share, OptText, optional, omitted_when_none) \
  X(ldap_bind_dn, OptText, optional, omitted_when_none) \
  X(db_user, OptText, optional, omitted_when_none) \
  X(radius_user, OptText, optional, omitted_when_none) \
  X(irc_nick, OptText, optional, omitted_when_none) \
  X(stomp_login, OptText, optional, omitted_when_none) \
  X(redis_user, OptText, optional, omitted_when_none) \
  X(mssql_user, OptText, optional, omitted_when_none) \
  X(xmpp_jid, OptText, optional, omitted_when_none) \
  X(mongodb_user, OptText, optional, omitted_when_none) \
  X(modbus_fn, OptText, optional, omitted_when_none) \
  X(dnp3_fn, OptText, optional, omitted_when_none) \
  X(s7comm_fn, OptText, optional, omitted_when_none) \
  X(iec104_asdu, OptText, optional, omitted_when_none) \
  X(bacnet_service, OptText, optional, omitted_when_none) \
  X(enip_command, OptText, optional, omitted_when_none) \
  X(opcua_endpoint, OptText, optional, omitted_when_none) \
  X(mqtt_client, OptText, optional, omitted_when_none) \
  X(coap_uri, OptText, optional, omitted_when_none) \
  X(stun_user, OptText, optional, omitted_when_none) \
  X(netbios_name, OptText, optional, omitted_when_none) \
  X(ipmi_user, OptText, optional, omitted_when_none) \
  X(memcached_cmd, OptText, optional, omitted_when_none) \
  X(ssdp_st, OptText, optional, omitted_when_none) \
  X(dhcpv6_fqdn, OptText, optional, omitted_when_none) \
  X(tftp_filename, OptText, optional, omitted_when_none) \
  X(rtsp_url, OptText, optional, omitted_when_none) \
  X(syslog_host, OptText, optional, omitted_when_none) \
  X(iscsi_iqn, OptText, optional, omitted_when_none) \
  X(oracle_service, OptText, optional, omitted_when_none) \
  X(amqp_login, OptText, optional, omitted_when_none) \
  X(rsync_module, OptText, optional, omitted_when_none) \
  X(smb_command, OptText, optional, omitted_when_none) \
  X(http2_authority, OptText, optional, omitted_when_none) \
  X(content_class, OptText, optional, omitted_when_none) \
  X(dlp_match, OptText, optional, omitted_when_none) \
  X(ip_options, OptText, optional, omitted_when_none) \
  X(rdp_cookie, OptText, optional, omitted_when_none) \
  X(tcp_opts_fp, OptText, optional, omitted_when_none) \
  X(ip_fragmented, OptFlag, optional, omitted_when_none) \
  X(tiny_fragment, OptFlag, optional, omitted_when_none) \
  X(tcp_urgent, OptFlag, optional, omitted_when_none) \
  X(ech_present, OptFlag, optional, omitted_when_none) \
  X(overlap_seen, OptFlag, optional, omitted_when_none) \
  X(port_l7_mismatch, OptFlag, optional, omitted_when_none) \
  X(from_internet, OptFlag, optional, omitted_when_none) \
  X(unusual_location, OptFlag, optional, omitted_when_none) \
  X(suspicious_lineage, OptFlag, optional, omitted_when_none) \
  X(code_signed, OptFlag, optional, omitted_when_none) \
  X(containerized_unattributed, OptFlag, optional, omitted_when_none) \
  X(payload_preview, OptText, optional, omitted_when_none) \
  X(direction, OptText, optional, always) \
  X(matched_rule, OptText, optional, null_when_none) \
  X(bytes_total, OptU64, optional, omitted_when_none) \
  X(packets_total, OptU64, optional, omitted_when_none)

struct WirePacketEvent {
#define QUARNEL_WIRE_MEMBER(key, type, presence, rule) field_type::type key{};
  QUARNEL_WIRE_PACKET_EVENT_FIELDS(QUARNEL_WIRE_MEMBER)
#undef QUARNEL_WIRE_MEMBER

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

inline constexpr std::size_t wire_packet_event_field_count = 101;
inline constexpr std::size_t wire_packet_event_required_count = 7;

const common::RecordSpec<WirePacketEvent>& record_spec(common::Tag<WirePacketEvent>);

// The field number (0..100) of a key, or nullopt for a key to skip. Exact
// byte comparison, selected by length first.
std::optional<std::size_t> match_wire_packet_event_field(std::string_view key);
// The key of field `index` (0..100).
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
