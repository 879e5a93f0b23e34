// The packet-event records of the user interface.
//
// `EnrichedPacketEvent` is the engine-mode payload of "packet-event": the 101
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

#include "wire/packet_event.h"

namespace quarnel::wire {

// The members in key order; enriched_event_fields.h lists them again, with
// each key and write rule, in the same order (a test holds the two to each
// other).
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
  std::optional<std::string> snmp_community;
  std::optional<std::string> dhcp_hostname;
  std::optional<std::string> sip_from;
  std::optional<std::string> sip_to;
  std::optional<std::string> sip_call_id;
  std::optional<std::string> service_banner;
  std::optional<std::string> http_status;
  std::optional<std::string> kerberos_realm;
  std::optional<std::string> kerberos_principal;
  std::optional<std::string> smb_share;
  std::optional<std::string> ldap_bind_dn;
  std::optional<std::string> db_user;
  std::optional<std::string> radius_user;
  std::optional<std::string> irc_nick;
  std::optional<std::string> stomp_login;
  std::optional<std::string> redis_user;
  std::optional<std::string> mssql_user;
  std::optional<std::string> xmpp_jid;
  std::optional<std::string> mongodb_user;
  std::optional<std::string> modbus_fn;
  std::optional<std::string> dnp3_fn;
  std::optional<std::string> s7comm_fn;
  std::optional<std::string> iec104_asdu;
  std::optional<std::string> bacnet_service;
  std::optional<std::string> enip_command;
  std::optional<std::string> opcua_endpoint;
  std::optional<std::string> mqtt_client;
  std::optional<std::string> coap_uri;
  std::optional<std::string> stun_user;
  std::optional<bool> ip_fragmented;
  std::optional<std::string> netbios_name;
  std::optional<std::string> ipmi_user;
  std::optional<std::string> memcached_cmd;
  std::optional<std::string> ssdp_st;
  std::optional<std::string> dhcpv6_fqdn;
  std::optional<std::string> tftp_filename;
  std::optional<std::string> rtsp_url;
  std::optional<std::string> syslog_host;
  std::optional<std::string> iscsi_iqn;
  std::optional<std::string> oracle_service;
  std::optional<std::string> amqp_login;
  std::optional<std::string> rsync_module;
  std::optional<std::string> smb_command;
  std::optional<std::string> http2_authority;
  std::optional<std::string> content_class;
  std::optional<std::string> dlp_match;
  std::optional<std::string> ip_options;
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

inline constexpr std::size_t enriched_packet_event_field_count = 104;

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
