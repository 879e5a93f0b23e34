// The list of optional texts a flow carries, in their fixed order.
//
// The texts are not members: FlowMetaTexts packs them into one buffer under
// an identifier each. One X-macro list drives the identifiers, their record
// names and the named accessors of FlowMetadata, so the order (which the
// packet-event records follow) is written down exactly once. The facts that
// are members of FlowMetadata have a field table instead
// (flow_event_record.h).
#pragma once

#define QUARNEL_FLOW_META_TEXTS(X)                                                              \
  X(tls_sni) X(http_host) X(ja4) X(ja4s) X(http_method) X(http_path) X(http_user_agent)         \
  X(tls_alpn) X(dns_qname) X(dns_answers) X(tls_cert_subject) X(ssh_banner) X(snmp_community)   \
  X(dhcp_hostname) X(sip_from) X(sip_to) X(sip_call_id) X(service_banner) X(http_status)        \
  X(kerberos_realm) X(kerberos_principal) X(smb_share) X(ldap_bind_dn) X(db_user)               \
  X(radius_user) X(irc_nick) X(stomp_login) X(redis_user) X(mssql_user) X(xmpp_jid)             \
  X(mongodb_user) X(modbus_fn) X(dnp3_fn) X(s7comm_fn) X(iec104_asdu) X(bacnet_service)         \
  X(enip_command) X(opcua_endpoint) X(mqtt_client) X(coap_uri) X(stun_user) X(rdp_cookie)       \
  X(netbios_name) X(ipmi_user) X(memcached_cmd) X(ssdp_st) X(dhcpv6_fqdn) X(tftp_filename)      \
  X(rtsp_url) X(syslog_host) X(iscsi_iqn) X(oracle_service) X(amqp_login) X(rsync_module)       \
  X(smb_command) X(http2_authority) X(content_class) X(dlp_match) X(ip_options) X(tcp_opts_fp)  \
  X(ja3) X(ja3s) X(ja4h) X(payload_preview)
