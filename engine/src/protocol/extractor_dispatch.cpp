#include "protocol/extractor_dispatch.h"

#include "protocol/industrial_extractors.h"
#include "protocol/messaging_extractors.h"
#include "protocol/naming_extractors.h"
#include "protocol/session_extractors.h"

namespace quarnel::protocol {

using config::L7Protocol;
using core::MetaText;

void replace_text(core::FlowMetadata& meta, MetaText field, const std::optional<std::string>& value) {
  if (value) {
    meta.texts.set(field, *value);
  } else {
    meta.texts.clear(field);
  }
}

void apply_dns_extractors(core::FlowMetadata& meta, common::ByteView message) {
  // Made in this thread's buffer, then copied into the metadata's own.
  thread_local std::string name;
  std::uint16_t qtype = 0;
  if (dns_query_name_into(message, name, qtype)) {
    meta.set_dns_qname(name);
    meta.dns_qtype = qtype;
  }
  if (auto answers = dns_answer_addresses(message)) meta.set_dns_answers(*answers);
}

bool apply_udp_extractors(core::FlowMetadata& meta, L7Protocol l7, common::ByteView q) {
  switch (l7) {
    case L7Protocol::Dns:
    case L7Protocol::Mdns:
    case L7Protocol::Llmnr:
      apply_dns_extractors(meta, q);
      return true;
    case L7Protocol::Smtp:
    case L7Protocol::Imap:
    case L7Protocol::Pop3:
    case L7Protocol::Ftp:
      replace_text(meta, MetaText::service_banner, service_greeting_banner(q, l7));
      return true;
    case L7Protocol::Smb:
      replace_text(meta, MetaText::smb_share, smb_tree_connect_share(q));
      replace_text(meta, MetaText::smb_command, smb_command_name(q));
      return true;
    case L7Protocol::Snmp: replace_text(meta, MetaText::snmp_community, snmp_community_string(q)); return true;
    case L7Protocol::Ldap: replace_text(meta, MetaText::ldap_bind_dn, ldap_bind_name(q)); return true;
    case L7Protocol::Dhcp: replace_text(meta, MetaText::dhcp_hostname, dhcp_host_name(q)); return true;
    case L7Protocol::Dhcpv6: replace_text(meta, MetaText::dhcpv6_fqdn, dhcpv6_client_fqdn(q)); return true;
    case L7Protocol::Netbios: replace_text(meta, MetaText::netbios_name, netbios_called_name(q)); return true;
    case L7Protocol::Kerberos: {
      auto names = kerberos_realm_principal(q);
      replace_text(meta, MetaText::kerberos_realm, names.realm);
      replace_text(meta, MetaText::kerberos_principal, names.principal);
      return true;
    }
    case L7Protocol::Radius: replace_text(meta, MetaText::radius_user, radius_user_name(q)); return true;
    case L7Protocol::Syslog: replace_text(meta, MetaText::syslog_host, syslog_host_name(q)); return true;
    case L7Protocol::Ssdp: replace_text(meta, MetaText::ssdp_st, ssdp_search_target(q)); return true;
    case L7Protocol::Stun:
    case L7Protocol::Turn:
      replace_text(meta, MetaText::stun_user, stun_user_name(q));
      return true;
    case L7Protocol::Ipmi: replace_text(meta, MetaText::ipmi_user, ipmi_rakp_user(q)); return true;
    case L7Protocol::Mysql: replace_text(meta, MetaText::db_user, mysql_login_user(q)); return true;
    case L7Protocol::Postgresql: replace_text(meta, MetaText::db_user, postgres_startup_user(q)); return true;
    case L7Protocol::Redis: replace_text(meta, MetaText::redis_user, redis_auth_user(q)); return true;
    case L7Protocol::Mongodb: replace_text(meta, MetaText::mongodb_user, mongodb_sasl_user(q)); return true;
    case L7Protocol::Mssql: replace_text(meta, MetaText::mssql_user, mssql_login_user(q)); return true;
    case L7Protocol::Oracle: replace_text(meta, MetaText::oracle_service, oracle_service_name(q)); return true;
    case L7Protocol::Memcached: replace_text(meta, MetaText::memcached_cmd, memcached_command(q)); return true;
    case L7Protocol::Tftp: replace_text(meta, MetaText::tftp_filename, tftp_request_file(q)); return true;
    case L7Protocol::Iscsi: replace_text(meta, MetaText::iscsi_iqn, iscsi_initiator_name(q)); return true;
    case L7Protocol::Rsync: replace_text(meta, MetaText::rsync_module, rsync_module_name(q)); return true;
    case L7Protocol::Sip: {
      auto sip = sip_header_fields(q);
      replace_text(meta, MetaText::sip_from, sip.from);
      replace_text(meta, MetaText::sip_to, sip.to);
      replace_text(meta, MetaText::sip_call_id, sip.call_id);
      return true;
    }
    case L7Protocol::Xmpp: replace_text(meta, MetaText::xmpp_jid, xmpp_identity(q)); return true;
    case L7Protocol::Irc: replace_text(meta, MetaText::irc_nick, irc_nick_name(q)); return true;
    case L7Protocol::Stomp: replace_text(meta, MetaText::stomp_login, stomp_login_header(q)); return true;
    case L7Protocol::Amqp: replace_text(meta, MetaText::amqp_login, amqp_plain_login(q)); return true;
    case L7Protocol::Mqtt: replace_text(meta, MetaText::mqtt_client, mqtt_client_id(q)); return true;
    case L7Protocol::Coap: replace_text(meta, MetaText::coap_uri, coap_uri_path(q)); return true;
    case L7Protocol::Rtsp: replace_text(meta, MetaText::rtsp_url, rtsp_request_url(q)); return true;
    case L7Protocol::Modbus: replace_text(meta, MetaText::modbus_fn, modbus_function_name(q)); return true;
    case L7Protocol::Dnp3: replace_text(meta, MetaText::dnp3_fn, dnp3_function_name(q)); return true;
    case L7Protocol::S7comm: replace_text(meta, MetaText::s7comm_fn, s7comm_function_name(q)); return true;
    case L7Protocol::Iec104: replace_text(meta, MetaText::iec104_asdu, iec104_type_name(q)); return true;
    case L7Protocol::Bacnet: replace_text(meta, MetaText::bacnet_service, bacnet_service_name(q)); return true;
    case L7Protocol::EthernetIp: replace_text(meta, MetaText::enip_command, enip_command_name(q)); return true;
    case L7Protocol::OpcUa: replace_text(meta, MetaText::opcua_endpoint, opcua_endpoint_url(q)); return true;
    default:
      return false;
  }
}

}  // namespace quarnel::protocol
