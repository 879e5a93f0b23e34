// The field table of FlowLogEntry (flow_log_entry.h).
//
// One entry per member, in key order: the key, the member and whether the
// writer leaves it out while unset or writes null (the entry is only
// written, so nothing is required). The entries are in the members'
// declaration order, and there is one for every member: the record's tests
// check both.
#pragma once


#include "common/record_fields.h"
#include "state/flow_log_entry.h"

namespace quarnel::state {

inline constexpr auto flow_log_entry_fields = [] {
  using common::Omit;
  using common::Presence;
  using common::record_field;
  return common::field_list(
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
      record_field("ssh_banner", &FlowLogEntry::ssh_banner),
      record_field("snmp_community", &FlowLogEntry::snmp_community),
      record_field("dhcp_hostname", &FlowLogEntry::dhcp_hostname),
      record_field("sip_from", &FlowLogEntry::sip_from),
      record_field("sip_to", &FlowLogEntry::sip_to),
      record_field("sip_call_id", &FlowLogEntry::sip_call_id),
      record_field("service_banner", &FlowLogEntry::service_banner),
      record_field("http_status", &FlowLogEntry::http_status),
      record_field("dns_answers", &FlowLogEntry::dns_answers),
      record_field("tls_cert_subject", &FlowLogEntry::tls_cert_subject),
      record_field("kerberos_realm", &FlowLogEntry::kerberos_realm),
      record_field("kerberos_principal", &FlowLogEntry::kerberos_principal),
      record_field("smb_share", &FlowLogEntry::smb_share),
      record_field("ldap_bind_dn", &FlowLogEntry::ldap_bind_dn),
      record_field("db_user", &FlowLogEntry::db_user),
      record_field("radius_user", &FlowLogEntry::radius_user),
      record_field("irc_nick", &FlowLogEntry::irc_nick),
      record_field("stomp_login", &FlowLogEntry::stomp_login),
      record_field("redis_user", &FlowLogEntry::redis_user),
      record_field("mssql_user", &FlowLogEntry::mssql_user),
      record_field("xmpp_jid", &FlowLogEntry::xmpp_jid),
      record_field("mongodb_user", &FlowLogEntry::mongodb_user),
      record_field("modbus_fn", &FlowLogEntry::modbus_fn),
      record_field("dnp3_fn", &FlowLogEntry::dnp3_fn),
      record_field("s7comm_fn", &FlowLogEntry::s7comm_fn),
      record_field("iec104_asdu", &FlowLogEntry::iec104_asdu),
      record_field("bacnet_service", &FlowLogEntry::bacnet_service),
      record_field("enip_command", &FlowLogEntry::enip_command),
      record_field("opcua_endpoint", &FlowLogEntry::opcua_endpoint),
      record_field("mqtt_client", &FlowLogEntry::mqtt_client),
      record_field("coap_uri", &FlowLogEntry::coap_uri),
      record_field("stun_user", &FlowLogEntry::stun_user),
      record_field("netbios_name", &FlowLogEntry::netbios_name),
      record_field("ipmi_user", &FlowLogEntry::ipmi_user),
      record_field("memcached_cmd", &FlowLogEntry::memcached_cmd),
      record_field("ssdp_st", &FlowLogEntry::ssdp_st),
      record_field("dhcpv6_fqdn", &FlowLogEntry::dhcpv6_fqdn),
      record_field("tftp_filename", &FlowLogEntry::tftp_filename),
      record_field("rtsp_url", &FlowLogEntry::rtsp_url),
      record_field("syslog_host", &FlowLogEntry::syslog_host),
      record_field("iscsi_iqn", &FlowLogEntry::iscsi_iqn),
      record_field("oracle_service", &FlowLogEntry::oracle_service),
      record_field("amqp_login", &FlowLogEntry::amqp_login),
      record_field("rsync_module", &FlowLogEntry::rsync_module),
      record_field("smb_command", &FlowLogEntry::smb_command),
      record_field("http2_authority", &FlowLogEntry::http2_authority),
      record_field("content_class", &FlowLogEntry::content_class),
      record_field("dlp_match", &FlowLogEntry::dlp_match),
      record_field("ip_options", &FlowLogEntry::ip_options),
      record_field("code_signed", &FlowLogEntry::code_signed, Presence::optional, Omit::when_unset),
      record_field("containerized_unattributed", &FlowLogEntry::containerized_unattributed,
                   Presence::optional, Omit::when_unset));
}();

static_assert(common::field_count_v<decltype(flow_log_entry_fields)> == flow_log_entry_field_count);

}  // namespace quarnel::state
