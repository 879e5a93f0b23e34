// `FlowLogEntry`: the record of the recent-events ring in `ShellState`.
//
// The ring keeps up to 50,000 of these, so the record is a compact copy of a
// packet event: the endpoints split into address and port, the time as UTC
// text and only the facts the log views, the flow-log export and the archive
// reader show. Its 77 fields are declared once in QUARNEL_FLOW_LOG_ENTRY_FIELDS
// (key, type, rule when written, origin); the struct, the JSON writer and the
// conversion from a packet event are all generated from that list, so the key
// order cannot drift from the member order. Every absent optional is written
// as null except the last two, which are left out.
//
// Origin `copy` means the value is the packet event's field of the same name;
// `own` fields are made by the conversion itself (bridge/sources/flow_log.h).
#pragma once

#include <cstddef>
#include <string>

#include "wire/packet_event.h"

namespace quarnel::state {

// X(key, type, rule when written, origin), in declaration order.
#define QUARNEL_FLOW_LOG_ENTRY_FIELDS(X) \
  X(timestamp, Text, always, own) \
  X(verdict, Text, always, copy) \
  X(src_ip, Text, always, own) \
  X(src_port, OptU16, null_when_none, own) \
  X(dst_ip, Text, always, own) \
  X(dst_port, U16, always, copy) \
  X(protocol, Text, always, copy) \
  X(direction, Text, always, own) \
  X(process_name, Text, always, own) \
  X(domain, OptText, null_when_none, copy) \
  X(l7_protocol, OptText, null_when_none, copy) \
  X(tcp_flags, OptU16, null_when_none, copy) \
  X(icmp_type, OptU8, null_when_none, copy) \
  X(src_is_bogon, Flag, always, copy) \
  X(dst_is_bogon, Flag, always, copy) \
  X(tls_sni, OptText, null_when_none, copy) \
  X(http_host, OptText, null_when_none, copy) \
  X(ja4, OptText, null_when_none, copy) \
  X(bytes_total, OptU64, null_when_none, copy) \
  X(packets_total, OptU64, null_when_none, copy) \
  X(ja4s, OptText, null_when_none, copy) \
  X(ja3, OptText, null_when_none, copy) \
  X(ja3s, OptText, null_when_none, copy) \
  X(ja4h, OptText, null_when_none, copy) \
  X(tls_version, OptU16, null_when_none, copy) \
  X(tls_alpn, OptText, null_when_none, copy) \
  X(ssh_banner, OptText, null_when_none, copy) \
  X(snmp_community, OptText, null_when_none, copy) \
  X(dhcp_hostname, OptText, null_when_none, copy) \
  X(sip_from, OptText, null_when_none, copy) \
  X(sip_to, OptText, null_when_none, copy) \
  X(sip_call_id, OptText, null_when_none, copy) \
  X(service_banner, OptText, null_when_none, copy) \
  X(http_status, OptText, null_when_none, copy) \
  X(dns_answers, OptText, null_when_none, copy) \
  X(tls_cert_subject, OptText, null_when_none, copy) \
  X(kerberos_realm, OptText, null_when_none, copy) \
  X(kerberos_principal, OptText, null_when_none, copy) \
  X(smb_share, OptText, null_when_none, copy) \
  X(ldap_bind_dn, OptText, null_when_none, copy) \
  X(db_user, OptText, null_when_none, copy) \
  X(radius_user, OptText, null_when_none, copy) \
  X(irc_nick, OptText, null_when_none, copy) \
  X(stomp_login, OptText, null_when_none, copy) \
  X(redis_user, OptText, null_when_none, copy) \
  X(mssql_user, OptText, null_when_none, copy) \
  X(xmpp_jid, OptText, null_when_none, copy) \
  X(mongodb_user, OptText, null_when_none, copy) \
  X(modbus_fn, OptText, null_when_none, copy) \
  X(dnp3_fn, OptText, null_when_none, copy) \
  X(s7comm_fn, OptText, null_when_none, copy) \
  X(iec104_asdu, OptText, null_when_none, copy) \
  X(bacnet_service, OptText, null_when_none, copy) \
  X(enip_command, OptText, null_when_none, copy) \
  X(opcua_endpoint, OptText, null_when_none, copy) \
  X(mqtt_client, OptText, null_when_none, copy) \
  X(coap_uri, OptText, null_when_none, copy) \
  X(stun_user, OptText, null_when_none, copy) \
  X(netbios_name, OptText, null_when_none, copy) \
  X(ipmi_user, OptText, null_when_none, copy) \
  X(memcached_cmd, OptText, null_when_none, copy) \
  X(ssdp_st, OptText, null_when_none, copy) \
  X(dhcpv6_fqdn, OptText, null_when_none, copy) \
  X(tftp_filename, OptText, null_when_none, copy) \
  X(rtsp_url, OptText, null_when_none, copy) \
  X(syslog_host, OptText, null_when_none, copy) \
  X(iscsi_iqn, OptText, null_when_none, copy) \
  X(oracle_service, OptText, null_when_none, copy) \
  X(amqp_login, OptText, null_when_none, copy) \
  X(rsync_module, OptText, null_when_none, copy) \
  X(smb_command, OptText, null_when_none, copy) \
  X(http2_authority, OptText, null_when_none, copy) \
  X(content_class, OptText, null_when_none, copy) \
  X(dlp_match, OptText, null_when_none, copy) \
  X(ip_options, OptText, null_when_none, copy) \
  X(code_signed, OptFlag, omitted_when_none, copy) \
  X(containerized_unattributed, OptFlag, omitted_when_none, copy)

struct FlowLogEntry {
#define QUARNEL_FLOW_LOG_MEMBER(key, type, rule, origin) wire::field_type::type key{};
  QUARNEL_FLOW_LOG_ENTRY_FIELDS(QUARNEL_FLOW_LOG_MEMBER)
#undef QUARNEL_FLOW_LOG_MEMBER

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

inline constexpr std::size_t flow_log_entry_field_count = 77;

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
