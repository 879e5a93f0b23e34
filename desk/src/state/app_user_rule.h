// The desktop application's rule record, `AppUserRule`, and the one table
// that describes its 97 fields.
//
// The desktop keeps the operator's rules in its own shapes: addresses,
// protocol, direction and application protocol as the texts the operator
// typed, an unsigned priority, its own port-range and time-window records and
// an acknowledgement flag that only the desktop keeps. The field order is
// observable (key order of every written object, element order of the array
// form), so it is declared once below as a table of key, member, read
// presence and write rule, the same kind of table as the engine's rule
// (common/record_fields.h). The reader and writer (one RecordSpec built from
// the table), the validators and the rule bridge all walk it.
//
// The optional texts are RuleTexts and the time window and country list
// RuleBoxes (config/rule_text.h, config/rule_box.h): one pointer each while
// absent, as in the engine's rule. A rule sets a handful of its fields, and
// held as std::optional each absent text took 40 bytes, so that the loaded
// rules took some fifty times their file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/record_fields.h"
#include "config/rule_box.h"
#include "config/rule_text.h"

namespace quarnel::state {

// A port range as the operator gives it; nothing orders or bounds it here.
struct AppPortRange {
  std::uint16_t min = 0;
  std::uint16_t max = 0;

  bool operator==(const AppPortRange&) const = default;
};

// Weekdays 0 (Sunday) to 6 and minutes after midnight UTC; an empty day list
// means every day; `end_min` below `start_min` runs across midnight. Values
// are carried as read: the engine gives them their meaning.
struct TimeWindow {
  std::vector<std::uint8_t> days;
  std::uint16_t start_min = 0;
  std::uint16_t end_min = 0;

  bool operator==(const TimeWindow&) const = default;
};

struct AppUserRule {
  std::string id;  // 0
  std::string name;  // 1
  std::string rule_type;  // 2
  std::string domain;  // 3
  bool active = false;  // 4
  std::uint32_t priority = 0;  // 5
  config::RuleText src_ip;  // 6
  config::RuleText dst_ip;  // 7
  std::optional<AppPortRange> src_port;  // 8
  std::optional<AppPortRange> dst_port;  // 9
  config::RuleText protocol;  // 10
  config::RuleText process_path;  // 11
  config::RuleText user_name_pattern;  // 12
  config::RuleText l7_protocol;  // 13
  config::RuleText direction;  // 14
  std::optional<std::uint8_t> ip_version;  // 15
  config::RuleBox<TimeWindow> time_window;  // 16
  config::RuleBox<std::vector<std::string>> country_codes;  // 17
  bool acknowledge_unenforceable = false;  // 18
  config::RuleText payload_pattern;  // 19
  config::RuleText tls_sni;  // 20
  config::RuleText ja4_pattern;  // 21
  config::RuleText ja4s_pattern;  // 22
  config::RuleText http_host;  // 23
  config::RuleText http_method;  // 24
  config::RuleText http_path;  // 25
  config::RuleText http_user_agent;  // 26
  std::optional<std::uint16_t> tls_version_below;  // 27
  config::RuleText alpn_contains;  // 28
  config::RuleText dns_qname;  // 29
  std::optional<std::uint16_t> dns_qtype;  // 30
  config::RuleText ssh_banner_pattern;  // 31
  config::RuleText snmp_community_pattern;  // 32
  config::RuleText dhcp_hostname_pattern;  // 33
  config::RuleText sip_uri_pattern;  // 34
  config::RuleText service_banner_pattern;  // 35
  config::RuleText http_status_pattern;  // 36
  config::RuleText kerberos_pattern;  // 37
  config::RuleText dns_answer_pattern;  // 38
  config::RuleText tls_cert_pattern;  // 39
  config::RuleText smb_share_pattern;  // 40
  config::RuleText ldap_bind_dn_pattern;  // 41
  config::RuleText db_user_pattern;  // 42
  config::RuleText radius_user_pattern;  // 43
  config::RuleText irc_nick_pattern;  // 44
  config::RuleText stomp_login_pattern;  // 45
  config::RuleText redis_user_pattern;  // 46
  config::RuleText mssql_user_pattern;  // 47
  config::RuleText xmpp_jid_pattern;  // 48
  config::RuleText mongodb_user_pattern;  // 49
  config::RuleText modbus_fn_pattern;  // 50
  config::RuleText dnp3_fn_pattern;  // 51
  config::RuleText s7comm_fn_pattern;  // 52
  config::RuleText iec104_asdu_pattern;  // 53
  config::RuleText bacnet_service_pattern;  // 54
  config::RuleText enip_command_pattern;  // 55
  config::RuleText opcua_endpoint_pattern;  // 56
  config::RuleText mqtt_client_pattern;  // 57
  config::RuleText coap_uri_pattern;  // 58
  config::RuleText stun_user_pattern;  // 59
  config::RuleText netbios_name_pattern;  // 60
  config::RuleText ipmi_user_pattern;  // 61
  config::RuleText memcached_cmd_pattern;  // 62
  config::RuleText ssdp_st_pattern;  // 63
  config::RuleText dhcpv6_fqdn_pattern;  // 64
  config::RuleText tftp_filename_pattern;  // 65
  config::RuleText rtsp_url_pattern;  // 66
  config::RuleText syslog_host_pattern;  // 67
  config::RuleText iscsi_iqn_pattern;  // 68
  config::RuleText oracle_service_pattern;  // 69
  config::RuleText amqp_login_pattern;  // 70
  config::RuleText rsync_module_pattern;  // 71
  config::RuleText smb_command_pattern;  // 72
  config::RuleText http2_authority_pattern;  // 73
  config::RuleText content_class_pattern;  // 74
  config::RuleText ip_options_pattern;  // 75
  config::RuleText rdp_cookie_pattern;  // 76
  std::optional<bool> require_fragmented;  // 77
  std::optional<bool> require_port_protocol_mismatch;  // 78
  config::RuleText tcp_opts_fp;  // 79
  config::RuleText ja3_pattern;  // 80
  config::RuleText ja3s_pattern;  // 81
  config::RuleText ja4h_pattern;  // 82
  std::optional<std::uint8_t> l3_protocol;  // 83
  std::optional<std::uint8_t> icmp_type;  // 84
  std::optional<std::uint8_t> icmp_code;  // 85
  std::optional<std::uint8_t> ip_dscp;  // 86
  std::optional<std::uint8_t> ttl_below;  // 87
  std::optional<bool> require_from_internet;  // 88
  std::optional<bool> require_unusual_location;  // 89
  std::optional<bool> require_suspicious_lineage;  // 90
  std::optional<bool> require_signed;  // 91
  std::optional<bool> bogon;  // 92
  std::optional<std::uint8_t> tcp_flags;  // 93
  std::optional<std::uint8_t> tcp_flags_mask;  // 94
  std::optional<std::uint32_t> rate_limit_pps;  // 95
  std::optional<std::uint64_t> shape_rate_bps;  // 96

  // Defined once, in app_user_rule.cpp: each of these walks every member, and
  // generated inline they took seconds of every file that copies,
  // moves, compares or destroys a AppUserRule.
  AppUserRule();
  AppUserRule(const AppUserRule&);
  AppUserRule(AppUserRule&&) noexcept;
  AppUserRule& operator=(const AppUserRule&);
  AppUserRule& operator=(AppUserRule&&) noexcept;
  ~AppUserRule();

  bool operator==(const AppUserRule&) const;
};

// A per-application profile of the desktop: its rules apply to the processes
// that `exe_glob` selects.
struct AppProfileDto {
  std::string id;
  std::string name;
  std::string exe_glob;
  std::string default_action;
  std::vector<AppUserRule> rules;
  bool active = false;

  bool operator==(const AppProfileDto&) const = default;
};

template <typename T>
using AppRuleField = common::RecordField<AppUserRule, T>;

// Every field of AppUserRule in declaration order; index i is field i.
inline constexpr auto app_user_rule_fields = [] {
  // The first six fields are required in an object; the rest may be left
  // out of it, but the array form holds all 97. An unset optional is written
  // as null (Omit::never) or left out (Omit::when_unset).
  using common::Omit;
  using common::Presence;
  using common::record_field;
  return common::field_list(
    record_field("id", &AppUserRule::id, Presence::required, Omit::never),
    record_field("name", &AppUserRule::name, Presence::required, Omit::never),
    record_field("rule_type", &AppUserRule::rule_type, Presence::required, Omit::never),
    record_field("domain", &AppUserRule::domain, Presence::required, Omit::never),
    record_field("active", &AppUserRule::active, Presence::required, Omit::never),
    record_field("priority", &AppUserRule::priority, Presence::required, Omit::never),
    record_field("src_ip", &AppUserRule::src_ip, Presence::required_in_array, Omit::never),
    record_field("dst_ip", &AppUserRule::dst_ip, Presence::required_in_array, Omit::never),
    record_field("src_port", &AppUserRule::src_port, Presence::required_in_array, Omit::never),
    record_field("dst_port", &AppUserRule::dst_port, Presence::required_in_array, Omit::never),
    record_field("protocol", &AppUserRule::protocol, Presence::required_in_array, Omit::never),
    record_field("process_path", &AppUserRule::process_path, Presence::required_in_array, Omit::never),
    record_field("user_name_pattern", &AppUserRule::user_name_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("l7_protocol", &AppUserRule::l7_protocol, Presence::required_in_array, Omit::when_unset),
    record_field("direction", &AppUserRule::direction, Presence::required_in_array, Omit::when_unset),
    record_field("ip_version", &AppUserRule::ip_version, Presence::required_in_array, Omit::when_unset),
    record_field("time_window", &AppUserRule::time_window, Presence::required_in_array, Omit::when_unset),
    record_field("country_codes", &AppUserRule::country_codes, Presence::required_in_array, Omit::when_unset),
    record_field("acknowledge_unenforceable", &AppUserRule::acknowledge_unenforceable, Presence::required_in_array, Omit::when_false),
    record_field("payload_pattern", &AppUserRule::payload_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("tls_sni", &AppUserRule::tls_sni, Presence::required_in_array, Omit::when_unset),
    record_field("ja4_pattern", &AppUserRule::ja4_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("ja4s_pattern", &AppUserRule::ja4s_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("http_host", &AppUserRule::http_host, Presence::required_in_array, Omit::when_unset),
    record_field("http_method", &AppUserRule::http_method, Presence::required_in_array, Omit::when_unset),
    record_field("http_path", &AppUserRule::http_path, Presence::required_in_array, Omit::when_unset),
    record_field("http_user_agent", &AppUserRule::http_user_agent, Presence::required_in_array, Omit::when_unset),
    record_field("tls_version_below", &AppUserRule::tls_version_below, Presence::required_in_array, Omit::when_unset),
    record_field("alpn_contains", &AppUserRule::alpn_contains, Presence::required_in_array, Omit::when_unset),
    record_field("dns_qname", &AppUserRule::dns_qname, Presence::required_in_array, Omit::when_unset),
    record_field("dns_qtype", &AppUserRule::dns_qtype, Presence::required_in_array, Omit::when_unset),
    record_field("ssh_banner_pattern", &AppUserRule::ssh_banner_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("snmp_community_pattern", &AppUserRule::snmp_community_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("dhcp_hostname_pattern", &AppUserRule::dhcp_hostname_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("sip_uri_pattern", &AppUserRule::sip_uri_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("service_banner_pattern", &AppUserRule::service_banner_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("http_status_pattern", &AppUserRule::http_status_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("kerberos_pattern", &AppUserRule::kerberos_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("dns_answer_pattern", &AppUserRule::dns_answer_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("tls_cert_pattern", &AppUserRule::tls_cert_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("smb_share_pattern", &AppUserRule::smb_share_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("ldap_bind_dn_pattern", &AppUserRule::ldap_bind_dn_pattern, Presence::required_in_array, Omit::never),
    record_field("db_user_pattern", &AppUserRule::db_user_pattern, Presence::required_in_array, Omit::never),
    record_field("radius_user_pattern", &AppUserRule::radius_user_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("irc_nick_pattern", &AppUserRule::irc_nick_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("stomp_login_pattern", &AppUserRule::stomp_login_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("redis_user_pattern", &AppUserRule::redis_user_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("mssql_user_pattern", &AppUserRule::mssql_user_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("xmpp_jid_pattern", &AppUserRule::xmpp_jid_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("mongodb_user_pattern", &AppUserRule::mongodb_user_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("modbus_fn_pattern", &AppUserRule::modbus_fn_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("dnp3_fn_pattern", &AppUserRule::dnp3_fn_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("s7comm_fn_pattern", &AppUserRule::s7comm_fn_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("iec104_asdu_pattern", &AppUserRule::iec104_asdu_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("bacnet_service_pattern", &AppUserRule::bacnet_service_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("enip_command_pattern", &AppUserRule::enip_command_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("opcua_endpoint_pattern", &AppUserRule::opcua_endpoint_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("mqtt_client_pattern", &AppUserRule::mqtt_client_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("coap_uri_pattern", &AppUserRule::coap_uri_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("stun_user_pattern", &AppUserRule::stun_user_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("netbios_name_pattern", &AppUserRule::netbios_name_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("ipmi_user_pattern", &AppUserRule::ipmi_user_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("memcached_cmd_pattern", &AppUserRule::memcached_cmd_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("ssdp_st_pattern", &AppUserRule::ssdp_st_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("dhcpv6_fqdn_pattern", &AppUserRule::dhcpv6_fqdn_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("tftp_filename_pattern", &AppUserRule::tftp_filename_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("rtsp_url_pattern", &AppUserRule::rtsp_url_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("syslog_host_pattern", &AppUserRule::syslog_host_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("iscsi_iqn_pattern", &AppUserRule::iscsi_iqn_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("oracle_service_pattern", &AppUserRule::oracle_service_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("amqp_login_pattern", &AppUserRule::amqp_login_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("rsync_module_pattern", &AppUserRule::rsync_module_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("smb_command_pattern", &AppUserRule::smb_command_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("http2_authority_pattern", &AppUserRule::http2_authority_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("content_class_pattern", &AppUserRule::content_class_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("ip_options_pattern", &AppUserRule::ip_options_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("rdp_cookie_pattern", &AppUserRule::rdp_cookie_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("require_fragmented", &AppUserRule::require_fragmented, Presence::required_in_array, Omit::when_unset),
    record_field("require_port_protocol_mismatch", &AppUserRule::require_port_protocol_mismatch, Presence::required_in_array, Omit::when_unset),
    record_field("tcp_opts_fp", &AppUserRule::tcp_opts_fp, Presence::required_in_array, Omit::when_unset),
    record_field("ja3_pattern", &AppUserRule::ja3_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("ja3s_pattern", &AppUserRule::ja3s_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("ja4h_pattern", &AppUserRule::ja4h_pattern, Presence::required_in_array, Omit::when_unset),
    record_field("l3_protocol", &AppUserRule::l3_protocol, Presence::required_in_array, Omit::when_unset),
    record_field("icmp_type", &AppUserRule::icmp_type, Presence::required_in_array, Omit::when_unset),
    record_field("icmp_code", &AppUserRule::icmp_code, Presence::required_in_array, Omit::when_unset),
    record_field("ip_dscp", &AppUserRule::ip_dscp, Presence::required_in_array, Omit::when_unset),
    record_field("ttl_below", &AppUserRule::ttl_below, Presence::required_in_array, Omit::when_unset),
    record_field("require_from_internet", &AppUserRule::require_from_internet, Presence::required_in_array, Omit::when_unset),
    record_field("require_unusual_location", &AppUserRule::require_unusual_location, Presence::required_in_array, Omit::when_unset),
    record_field("require_suspicious_lineage", &AppUserRule::require_suspicious_lineage, Presence::required_in_array, Omit::when_unset),
    record_field("require_signed", &AppUserRule::require_signed, Presence::required_in_array, Omit::when_unset),
    record_field("bogon", &AppUserRule::bogon, Presence::required_in_array, Omit::when_unset),
    record_field("tcp_flags", &AppUserRule::tcp_flags, Presence::required_in_array, Omit::when_unset),
    record_field("tcp_flags_mask", &AppUserRule::tcp_flags_mask, Presence::required_in_array, Omit::when_unset),
    record_field("rate_limit_pps", &AppUserRule::rate_limit_pps, Presence::required_in_array, Omit::when_unset),
    record_field("shape_rate_bps", &AppUserRule::shape_rate_bps, Presence::required_in_array, Omit::when_unset)
  );
}();

inline constexpr std::size_t app_user_rule_field_count = common::field_count_v<decltype(app_user_rule_fields)>;
static_assert(app_user_rule_field_count == 97);

// Calls f(field) for every field descriptor, in declaration order.
template <typename F>
constexpr void for_each_app_rule_field(F&& f) {
  common::for_each_field(app_user_rule_fields, f);
}

// Index of the field whose key is exactly `key` (case-sensitive, whole key);
// none for any other text, whose value a reader then skips.
std::optional<std::size_t> visit_user_rule_field(std::string_view key);

// Index of a profile field (`id`, `name`, `exe_glob`, `default_action`,
// `rules`, `active`); none for any other key.
std::optional<std::size_t> visit_app_profile_field(std::string_view key);

}  // namespace quarnel::state
