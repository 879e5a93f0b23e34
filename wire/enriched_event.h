// The packet-event records of the user interface.
//
// `EnrichedPacketEvent` is the engine-mode payload of "packet-event": the 101
// facts of the wire record plus the destination's country and autonomous
// system, in a key order and with absent-value rules of its own (and an 8-bit
// `tcp_flags`, and byte and packet totals that are always present). Its
// writer is generated from QUARNEL_ENRICHED_PACKET_EVENT_FIELDS like the wire
// writer, and is just as allocation-free beyond the caller's buffer.
//
// `PacketEventRecord` is the desktop's held form of a decoded wire record:
// the same fields, with a direction always present ("Unknown" when the line
// had none). It is moved from holder to holder; a holder that needs a second
// copy says so with clone().
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "wire/packet_event.h"

namespace quarnel::wire {

// X(key, type, rule when written), in key order.
#define QUARNEL_ENRICHED_PACKET_EVENT_FIELDS(X) \
  X(kind, Text, always) \
  X(src, Text, always) \
  X(dst, Text, always) \
  X(protocol, Text, always) \
  X(verdict, Text, always) \
  X(duration_ms, OptU64, null_when_none) \
  X(dst_port, U16, always) \
  X(timestamp_ms, U64, always) \
  X(process_path, OptText, null_when_none) \
  X(user_name, OptText, null_when_none) \
  X(domain, OptText, null_when_none) \
  X(l7_protocol, OptText, null_when_none) \
  X(tcp_flags, OptU8, null_when_none) \
  X(icmp_type, OptU8, null_when_none) \
  X(icmp_code, OptU8, omitted_when_none) \
  X(ip_dscp, OptU8, omitted_when_none) \
  X(ip_ttl, OptU8, omitted_when_none) \
  X(l3_protocol, OptU8, omitted_when_none) \
  X(src_is_bogon, Flag, always) \
  X(dst_is_bogon, Flag, always) \
  X(tls_sni, OptText, null_when_none) \
  X(tls_version, OptU16, omitted_when_none) \
  X(tls_alpn, OptText, omitted_when_none) \
  X(http_host, OptText, null_when_none) \
  X(dns_qname, OptText, omitted_when_none) \
  X(dns_qtype, OptU16, omitted_when_none) \
  X(dns_answers, OptText, omitted_when_none) \
  X(tls_cert_subject, OptText, omitted_when_none) \
  X(ssh_banner, OptText, omitted_when_none) \
  X(rdp_cookie, OptText, omitted_when_none) \
  X(snmp_community, OptText, omitted_when_none) \
  X(dhcp_hostname, OptText, null_when_none) \
  X(sip_from, OptText, null_when_none) \
  X(sip_to, OptText, null_when_none) \
  X(sip_call_id, OptText, null_when_none) \
  X(service_banner, OptText, null_when_none) \
  X(http_status, OptText, null_when_none) \
  X(kerberos_realm, OptText, null_when_none) \
  X(kerberos_principal, OptText, null_when_none) \
  X(smb_share, OptText, omitted_when_none) \
  X(ldap_bind_dn, OptText, omitted_when_none) \
  X(db_user, OptText, omitted_when_none) \
  X(radius_user, OptText, omitted_when_none) \
  X(irc_nick, OptText, omitted_when_none) \
  X(stomp_login, OptText, omitted_when_none) \
  X(redis_user, OptText, omitted_when_none) \
  X(mssql_user, OptText, omitted_when_none) \
  X(xmpp_jid, OptText, omitted_when_none) \
  X(mongodb_user, OptText, omitted_when_none) \
  X(modbus_fn, OptText, omitted_when_none) \
  X(dnp3_fn, OptText, omitted_when_none) \
  X(s7comm_fn, OptText, omitted_when_none) \
  X(iec104_asdu, OptText, omitted_when_none) \
  X(bacnet_service, OptText, omitted_when_none) \
  X(enip_command, OptText, omitted_when_none) \
  X(opcua_endpoint, OptText, omitted_when_none) \
  X(mqtt_client, OptText, omitted_when_none) \
  X(coap_uri, OptText, omitted_when_none) \
  X(stun_user, OptText, omitted_when_none) \
  X(ip_fragmented, OptFlag, omitted_when_none) \
  X(netbios_name, OptText, omitted_when_none) \
  X(ipmi_user, OptText, omitted_when_none) \
  X(memcached_cmd, OptText, omitted_when_none) \
  X(ssdp_st, OptText, omitted_when_none) \
  X(dhcpv6_fqdn, OptText, omitted_when_none) \
  X(tftp_filename, OptText, omitted_when_none) \
  X(rtsp_url, OptText, omitted_when_none) \
  X(syslog_host, OptText, omitted_when_none) \
  X(iscsi_iqn, OptText, omitted_when_none) \
  X(oracle_service, OptText, omitted_when_none) \
  X(amqp_login, OptText, omitted_when_none) \
  X(rsync_module, OptText, omitted_when_none) \
  X(smb_command, OptText, omitted_when_none) \
  X(http2_authority, OptText, omitted_when_none) \
  X(content_class, OptText, omitted_when_none) \
  X(dlp_match, OptText, omitted_when_none) \
  X(ip_options, OptText, omitted_when_none) \
  X(tiny_fragment, OptFlag, omitted_when_none) \
  X(tcp_urgent, OptFlag, omitted_when_none) \
  X(ech_present, OptFlag, omitted_when_none) \
  X(overlap_seen, OptFlag, omitted_when_none) \
  X(port_l7_mismatch, OptFlag, omitted_when_none) \
  X(tcp_opts_fp, OptText, omitted_when_none) \
  X(ja3, OptText, omitted_when_none) \
  X(ja3s, OptText, omitted_when_none) \
  X(ja4h, OptText, omitted_when_none) \
  X(http_method, OptText, omitted_when_none) \
  X(http_path, OptText, omitted_when_none) \
  X(http_user_agent, OptText, omitted_when_none) \
  X(ja4, OptText, null_when_none) \
  X(ja4s, OptText, omitted_when_none) \
  X(from_internet, OptFlag, omitted_when_none) \
  X(unusual_location, OptFlag, omitted_when_none) \
  X(suspicious_lineage, OptFlag, omitted_when_none) \
  X(code_signed, OptFlag, omitted_when_none) \
  X(containerized_unattributed, OptFlag, omitted_when_none) \
  X(payload_preview, OptText, omitted_when_none) \
  X(direction, Text, always) \
  X(matched_rule, OptText, null_when_none) \
  X(bytes_total, U64, always) \
  X(packets_total, U64, always) \
  X(dst_country, OptText, omitted_when_none) \
  X(dst_asn, OptU32, omitted_when_none) \
  X(dst_asn_org, OptText, omitted_when_none)

struct EnrichedPacketEvent {
#define QUARNEL_ENRICHED_MEMBER(key, type, rule) field_type::type key{};
  QUARNEL_ENRICHED_PACKET_EVENT_FIELDS(QUARNEL_ENRICHED_MEMBER)
#undef QUARNEL_ENRICHED_MEMBER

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
