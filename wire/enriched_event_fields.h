// The field table of EnrichedPacketEvent (enriched_event.h).
//
// One entry per member, in key order: the key, the member and whether the
// writer leaves it out while unset or writes null (the record is only
// written, so nothing is required). The entries are in the members'
// declaration order, and there is one for every member: the record's tests
// check both.
#pragma once

#include <tuple>

#include "common/record_fields.h"
#include "wire/enriched_event.h"

namespace quarnel::wire {

inline constexpr auto enriched_packet_event_fields = [] {
  using common::Omit;
  using common::Presence;
  using common::record_field;
  using E = EnrichedPacketEvent;
  return std::make_tuple(
      record_field("kind", &E::kind),
      record_field("src", &E::src),
      record_field("dst", &E::dst),
      record_field("protocol", &E::protocol),
      record_field("verdict", &E::verdict),
      record_field("duration_ms", &E::duration_ms),
      record_field("dst_port", &E::dst_port),
      record_field("timestamp_ms", &E::timestamp_ms),
      record_field("process_path", &E::process_path),
      record_field("user_name", &E::user_name),
      record_field("domain", &E::domain),
      record_field("l7_protocol", &E::l7_protocol),
      record_field("tcp_flags", &E::tcp_flags),
      record_field("icmp_type", &E::icmp_type),
      record_field("icmp_code", &E::icmp_code, Presence::optional, Omit::when_unset),
      record_field("ip_dscp", &E::ip_dscp, Presence::optional, Omit::when_unset),
      record_field("ip_ttl", &E::ip_ttl, Presence::optional, Omit::when_unset),
      record_field("l3_protocol", &E::l3_protocol, Presence::optional, Omit::when_unset),
      record_field("src_is_bogon", &E::src_is_bogon),
      record_field("dst_is_bogon", &E::dst_is_bogon),
      record_field("tls_sni", &E::tls_sni),
      record_field("tls_version", &E::tls_version, Presence::optional, Omit::when_unset),
      record_field("tls_alpn", &E::tls_alpn, Presence::optional, Omit::when_unset),
      record_field("http_host", &E::http_host),
      record_field("dns_qname", &E::dns_qname, Presence::optional, Omit::when_unset),
      record_field("dns_qtype", &E::dns_qtype, Presence::optional, Omit::when_unset),
      record_field("dns_answers", &E::dns_answers, Presence::optional, Omit::when_unset),
      record_field("tls_cert_subject", &E::tls_cert_subject, Presence::optional, Omit::when_unset),
      record_field("ssh_banner", &E::ssh_banner, Presence::optional, Omit::when_unset),
      record_field("rdp_cookie", &E::rdp_cookie, Presence::optional, Omit::when_unset),
      record_field("snmp_community", &E::snmp_community, Presence::optional, Omit::when_unset),
      record_field("dhcp_hostname", &E::dhcp_hostname),
      record_field("sip_from", &E::sip_from),
      record_field("sip_to", &E::sip_to),
      record_field("sip_call_id", &E::sip_call_id),
      record_field("service_banner", &E::service_banner),
      record_field("http_status", &E::http_status),
      record_field("kerberos_realm", &E::kerberos_realm),
      record_field("kerberos_principal", &E::kerberos_principal),
      record_field("smb_share", &E::smb_share, Presence::optional, Omit::when_unset),
      record_field("ldap_bind_dn", &E::ldap_bind_dn, Presence::optional, Omit::when_unset),
      record_field("db_user", &E::db_user, Presence::optional, Omit::when_unset),
      record_field("radius_user", &E::radius_user, Presence::optional, Omit::when_unset),
      record_field("irc_nick", &E::irc_nick, Presence::optional, Omit::when_unset),
      record_field("stomp_login", &E::stomp_login, Presence::optional, Omit::when_unset),
      record_field("redis_user", &E::redis_user, Presence::optional, Omit::when_unset),
      record_field("mssql_user", &E::mssql_user, Presence::optional, Omit::when_unset),
      record_field("xmpp_jid", &E::xmpp_jid, Presence::optional, Omit::when_unset),
      record_field("mongodb_user", &E::mongodb_user, Presence::optional, Omit::when_unset),
      record_field("modbus_fn", &E::modbus_fn, Presence::optional, Omit::when_unset),
      record_field("dnp3_fn", &E::dnp3_fn, Presence::optional, Omit::when_unset),
      record_field("s7comm_fn", &E::s7comm_fn, Presence::optional, Omit::when_unset),
      record_field("iec104_asdu", &E::iec104_asdu, Presence::optional, Omit::when_unset),
      record_field("bacnet_service", &E::bacnet_service, Presence::optional, Omit::when_unset),
      record_field("enip_command", &E::enip_command, Presence::optional, Omit::when_unset),
      record_field("opcua_endpoint", &E::opcua_endpoint, Presence::optional, Omit::when_unset),
      record_field("mqtt_client", &E::mqtt_client, Presence::optional, Omit::when_unset),
      record_field("coap_uri", &E::coap_uri, Presence::optional, Omit::when_unset),
      record_field("stun_user", &E::stun_user, Presence::optional, Omit::when_unset),
      record_field("ip_fragmented", &E::ip_fragmented, Presence::optional, Omit::when_unset),
      record_field("netbios_name", &E::netbios_name, Presence::optional, Omit::when_unset),
      record_field("ipmi_user", &E::ipmi_user, Presence::optional, Omit::when_unset),
      record_field("memcached_cmd", &E::memcached_cmd, Presence::optional, Omit::when_unset),
      record_field("ssdp_st", &E::ssdp_st, Presence::optional, Omit::when_unset),
      record_field("dhcpv6_fqdn", &E::dhcpv6_fqdn, Presence::optional, Omit::when_unset),
      record_field("tftp_filename", &E::tftp_filename, Presence::optional, Omit::when_unset),
      record_field("rtsp_url", &E::rtsp_url, Presence::optional, Omit::when_unset),
      record_field("syslog_host", &E::syslog_host, Presence::optional, Omit::when_unset),
      record_field("iscsi_iqn", &E::iscsi_iqn, Presence::optional, Omit::when_unset),
      record_field("oracle_service", &E::oracle_service, Presence::optional, Omit::when_unset),
      record_field("amqp_login", &E::amqp_login, Presence::optional, Omit::when_unset),
      record_field("rsync_module", &E::rsync_module, Presence::optional, Omit::when_unset),
      record_field("smb_command", &E::smb_command, Presence::optional, Omit::when_unset),
      record_field("http2_authority", &E::http2_authority, Presence::optional, Omit::when_unset),
      record_field("content_class", &E::content_class, Presence::optional, Omit::when_unset),
      record_field("dlp_match", &E::dlp_match, Presence::optional, Omit::when_unset),
      record_field("ip_options", &E::ip_options, Presence::optional, Omit::when_unset),
      record_field("tiny_fragment", &E::tiny_fragment, Presence::optional, Omit::when_unset),
      record_field("tcp_urgent", &E::tcp_urgent, Presence::optional, Omit::when_unset),
      record_field("ech_present", &E::ech_present, Presence::optional, Omit::when_unset),
      record_field("overlap_seen", &E::overlap_seen, Presence::optional, Omit::when_unset),
      record_field("port_l7_mismatch", &E::port_l7_mismatch, Presence::optional, Omit::when_unset),
      record_field("tcp_opts_fp", &E::tcp_opts_fp, Presence::optional, Omit::when_unset),
      record_field("ja3", &E::ja3, Presence::optional, Omit::when_unset),
      record_field("ja3s", &E::ja3s, Presence::optional, Omit::when_unset),
      record_field("ja4h", &E::ja4h, Presence::optional, Omit::when_unset),
      record_field("http_method", &E::http_method, Presence::optional, Omit::when_unset),
      record_field("http_path", &E::http_path, Presence::optional, Omit::when_unset),
      record_field("http_user_agent", &E::http_user_agent, Presence::optional, Omit::when_unset),
      record_field("ja4", &E::ja4),
      record_field("ja4s", &E::ja4s, Presence::optional, Omit::when_unset),
      record_field("from_internet", &E::from_internet, Presence::optional, Omit::when_unset),
      record_field("unusual_location", &E::unusual_location, Presence::optional, Omit::when_unset),
      record_field("suspicious_lineage", &E::suspicious_lineage, Presence::optional, Omit::when_unset),
      record_field("code_signed", &E::code_signed, Presence::optional, Omit::when_unset),
      record_field("containerized_unattributed", &E::containerized_unattributed, Presence::optional, Omit::when_unset),
      record_field("payload_preview", &E::payload_preview, Presence::optional, Omit::when_unset),
      record_field("direction", &E::direction),
      record_field("matched_rule", &E::matched_rule),
      record_field("bytes_total", &E::bytes_total),
      record_field("packets_total", &E::packets_total),
      record_field("dst_country", &E::dst_country, Presence::optional, Omit::when_unset),
      record_field("dst_asn", &E::dst_asn, Presence::optional, Omit::when_unset),
      record_field("dst_asn_org", &E::dst_asn_org, Presence::optional, Omit::when_unset));
}();

static_assert(std::tuple_size_v<decltype(enriched_packet_event_fields)> == enriched_packet_event_field_count);

}  // namespace quarnel::wire
