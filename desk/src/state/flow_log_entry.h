// `FlowLogEntry`: the record of the recent-events ring in `ShellState`.
//
// The ring keeps up to 50,000 of these, so the record is a compact copy of a
// packet event: the endpoints split into address and port, the time as UTC
// text and only the facts the log views, the flow-log export and the archive
// reader show. Its 77 members are described once, in the field table of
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

namespace quarnel::state {

// The members in key order; flow_log_entry_fields.h lists them again, with
// each key and write rule, in the same order (a test holds the two to each
// other).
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
  std::optional<std::string> snmp_community;
  std::optional<std::string> dhcp_hostname;
  std::optional<std::string> sip_from;
  std::optional<std::string> sip_to;
  std::optional<std::string> sip_call_id;
  std::optional<std::string> service_banner;
  std::optional<std::string> http_status;
  std::optional<std::string> dns_answers;
  std::optional<std::string> tls_cert_subject;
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
