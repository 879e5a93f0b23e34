// The field table of FlowLogEntry (flow_log_entry.h).
//
// One entry per member, in key order: the key, the member and whether the
// writer leaves it out while unset or writes null (the entry is only
// written, so nothing is required). The entries are in the members'
// declaration order, and there is one for every member: the record's tests
// check both.
#pragma once

#include <tuple>

#include "common/record_fields.h"
#include "state/flow_log_entry.h"

namespace quarnel::state {

inline constexpr auto flow_log_entry_fields = [] {
  using common::Omit;
  using common::Presence;
  using common::record_field;
  using E = FlowLogEntry;
  return std::make_tuple(
      record_field("timestamp", &E::timestamp),
      record_field("verdict", &E::verdict),
      record_field("src_ip", &E::src_ip),
      record_field("src_port", &E::src_port),
      record_field("dst_ip", &E::dst_ip),
      record_field("dst_port", &E::dst_port),
      record_field("protocol", &E::protocol),
      record_field("direction", &E::direction),
      record_field("process_name", &E::process_name),
      record_field("domain", &E::domain),
      record_field("l7_protocol", &E::l7_protocol),
      record_field("tcp_flags", &E::tcp_flags),
      record_field("icmp_type", &E::icmp_type),
      record_field("src_is_bogon", &E::src_is_bogon),
      record_field("dst_is_bogon", &E::dst_is_bogon),
      record_field("tls_sni", &E::tls_sni),
      record_field("http_host", &E::http_host),
      record_field("ja4", &E::ja4),
      record_field("bytes_total", &E::bytes_total),
      record_field("packets_total", &E::packets_total),
      record_field("ja4s", &E::ja4s),
      record_field("ja3", &E::ja3),
      record_field("ja3s", &E::ja3s),
      record_field("ja4h", &E::ja4h),
      record_field("tls_version", &E::tls_version),
      record_field("tls_alpn", &E::tls_alpn),
      record_field("ssh_banner", &E::ssh_banner),
      record_field("snmp_community", &E::snmp_community),
      record_field("dhcp_hostname", &E::dhcp_hostname),
      record_field("sip_from", &E::sip_from),
      record_field("sip_to", &E::sip_to),
      record_field("sip_call_id", &E::sip_call_id),
      record_field("service_banner", &E::service_banner),
      record_field("http_status", &E::http_status),
      record_field("dns_answers", &E::dns_answers),
      record_field("tls_cert_subject", &E::tls_cert_subject),
      record_field("kerberos_realm", &E::kerberos_realm),
      record_field("kerberos_principal", &E::kerberos_principal),
      record_field("smb_share", &E::smb_share),
      record_field("ldap_bind_dn", &E::ldap_bind_dn),
      record_field("db_user", &E::db_user),
      record_field("radius_user", &E::radius_user),
      record_field("irc_nick", &E::irc_nick),
      record_field("stomp_login", &E::stomp_login),
      record_field("redis_user", &E::redis_user),
      record_field("mssql_user", &E::mssql_user),
      record_field("xmpp_jid", &E::xmpp_jid),
      record_field("mongodb_user", &E::mongodb_user),
      record_field("modbus_fn", &E::modbus_fn),
      record_field("dnp3_fn", &E::dnp3_fn),
      record_field("s7comm_fn", &E::s7comm_fn),
      record_field("iec104_asdu", &E::iec104_asdu),
      record_field("bacnet_service", &E::bacnet_service),
      record_field("enip_command", &E::enip_command),
      record_field("opcua_endpoint", &E::opcua_endpoint),
      record_field("mqtt_client", &E::mqtt_client),
      record_field("coap_uri", &E::coap_uri),
      record_field("stun_user", &E::stun_user),
      record_field("netbios_name", &E::netbios_name),
      record_field("ipmi_user", &E::ipmi_user),
      record_field("memcached_cmd", &E::memcached_cmd),
      record_field("ssdp_st", &E::ssdp_st),
      record_field("dhcpv6_fqdn", &E::dhcpv6_fqdn),
      record_field("tftp_filename", &E::tftp_filename),
      record_field("rtsp_url", &E::rtsp_url),
      record_field("syslog_host", &E::syslog_host),
      record_field("iscsi_iqn", &E::iscsi_iqn),
      record_field("oracle_service", &E::oracle_service),
      record_field("amqp_login", &E::amqp_login),
      record_field("rsync_module", &E::rsync_module),
      record_field("smb_command", &E::smb_command),
      record_field("http2_authority", &E::http2_authority),
      record_field("content_class", &E::content_class),
      record_field("dlp_match", &E::dlp_match),
      record_field("ip_options", &E::ip_options),
      record_field("code_signed", &E::code_signed, Presence::optional, Omit::when_unset),
      record_field("containerized_unattributed", &E::containerized_unattributed, Presence::optional, Omit::when_unset));
}();

static_assert(std::tuple_size_v<decltype(flow_log_entry_fields)> == flow_log_entry_field_count);

}  // namespace quarnel::state
