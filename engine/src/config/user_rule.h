// The engine's firewall rule, `UserRule`, and the one table that describes
// its fields.
//
// A rule is an action, an order key and up to ninety optional conditions. The
// field order is observable (it is the positional form of a rule and the order
// in which writers take the fields), so it is declared once, below, as a table
// of key, member and presence. The key matcher, the TOML and JSON readers, the
// TOML writer and the JSON value all walk that table instead of naming fields
// one by one, so a field added there reaches every form at once.
//
// Optional fields use std::optional: an empty optional is "absent", and for
// the optional booleans false is a value of its own. The optional texts are
// RuleTexts (rule_text.h) and the rare large values (`schedule`,
// `country_codes`) RuleBoxes (rule_box.h), one pointer each until set, so
// that a rule costs what it holds. Rules are plain values, copied deeply;
// readers check no relation between fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/record_fields.h"
#include "config/enums.h"
#include "config/rule_box.h"
#include "config/rule_text.h"
#include "config/rule_types.h"

namespace quarnel::config {

struct UserRule {
  // Members are grouped by alignment so that the record holds no padding;
  // the field order (the trailing numbers) is the table's, below.
  std::string id;  // 0
  std::string name;  // 1
  std::string domain;  // 2
  RuleText process_path;  // 11
  RuleText tls_sni;  // 20
  RuleBox<RuleSchedule> schedule;  // 22
  RuleBox<std::vector<std::string>> country_codes;  // 23
  RuleText payload_pattern;  // 24
  RuleText ja4_pattern;  // 25
  RuleText ja4s_pattern;  // 26
  RuleText http_host;  // 30
  RuleText http_method;  // 31
  RuleText http_path;  // 32
  RuleText http_user_agent;  // 33
  RuleText alpn_contains;  // 35
  RuleText dns_qname;  // 36
  RuleText ssh_banner_pattern;  // 38
  RuleText rdp_cookie_pattern;  // 39
  RuleText snmp_community_pattern;  // 40
  RuleText dhcp_hostname_pattern;  // 41
  RuleText sip_uri_pattern;  // 42
  RuleText service_banner_pattern;  // 43
  RuleText http_status_pattern;  // 44
  RuleText kerberos_pattern;  // 45
  RuleText dns_answer_pattern;  // 46
  RuleText tls_cert_pattern;  // 47
  RuleText smb_share_pattern;  // 48
  RuleText ldap_bind_dn_pattern;  // 49
  RuleText db_user_pattern;  // 50
  RuleText radius_user_pattern;  // 51
  RuleText irc_nick_pattern;  // 52
  RuleText stomp_login_pattern;  // 53
  RuleText redis_user_pattern;  // 54
  RuleText mssql_user_pattern;  // 55
  RuleText xmpp_jid_pattern;  // 56
  RuleText mongodb_user_pattern;  // 57
  RuleText modbus_fn_pattern;  // 58
  RuleText dnp3_fn_pattern;  // 59
  RuleText s7comm_fn_pattern;  // 60
  RuleText iec104_asdu_pattern;  // 61
  RuleText bacnet_service_pattern;  // 62
  RuleText enip_command_pattern;  // 63
  RuleText opcua_endpoint_pattern;  // 64
  RuleText netbios_name_pattern;  // 65
  RuleText ipmi_user_pattern;  // 66
  RuleText memcached_cmd_pattern;  // 67
  RuleText ssdp_st_pattern;  // 68
  RuleText dhcpv6_fqdn_pattern;  // 69
  RuleText tftp_filename_pattern;  // 70
  RuleText rtsp_url_pattern;  // 71
  RuleText syslog_host_pattern;  // 72
  RuleText iscsi_iqn_pattern;  // 73
  RuleText oracle_service_pattern;  // 74
  RuleText amqp_login_pattern;  // 75
  RuleText rsync_module_pattern;  // 76
  RuleText smb_command_pattern;  // 77
  RuleText http2_authority_pattern;  // 78
  RuleText content_class_pattern;  // 79
  RuleText user_name_pattern;  // 80
  RuleText ip_options_pattern;  // 81
  RuleText mqtt_client_pattern;  // 82
  RuleText coap_uri_pattern;  // 83
  RuleText stun_user_pattern;  // 84
  RuleText tcp_opts_fp;  // 87
  RuleText ja3_pattern;  // 88
  RuleText ja3s_pattern;  // 89
  RuleText ja4h_pattern;  // 90
  std::optional<std::uint64_t> shape_rate_bps;  // 13
  std::optional<std::uint32_t> rate_limit_pps;  // 12
  std::int32_t priority = 0;  // 10
  std::optional<std::uint16_t> tls_version_below;  // 34
  std::optional<std::uint16_t> dns_qtype;  // 37
  std::optional<PortRange> src_port;  // 7
  std::optional<PortRange> dst_port;  // 8
  std::optional<Protocol> protocol;  // 9
  std::optional<L7Protocol> l7_protocol;  // 14
  std::optional<std::uint8_t> tcp_flags;  // 15
  std::optional<std::uint8_t> tcp_flags_mask;  // 16
  std::optional<std::uint8_t> icmp_type;  // 17
  std::optional<Direction> direction;  // 18
  std::optional<bool> bogon;  // 19
  std::optional<std::uint8_t> ip_version;  // 21
  std::optional<std::uint8_t> icmp_code;  // 27
  std::optional<std::uint8_t> ip_dscp;  // 28
  std::optional<std::uint8_t> ttl_below;  // 29
  std::optional<bool> require_fragmented;  // 85
  std::optional<bool> require_port_protocol_mismatch;  // 86
  std::optional<L3Protocol> l3_protocol;  // 91
  std::optional<bool> require_from_internet;  // 92
  std::optional<bool> require_unusual_location;  // 93
  std::optional<bool> require_suspicious_lineage;  // 94
  std::optional<bool> require_signed;  // 95
  std::optional<CidrNetwork> src_ip;  // 5
  std::optional<CidrNetwork> dst_ip;  // 6
  RuleAction rule_type = RuleAction::Allow;  // 3
  bool active = false;  // 4

  // Defined once, in user_rule.cpp: each of these walks every member, and
  // generated inline they took seconds of every file that copies,
  // moves, compares or destroys a UserRule.
  UserRule();
  UserRule(const UserRule&);
  UserRule(UserRule&&) noexcept;
  UserRule& operator=(const UserRule&);
  UserRule& operator=(UserRule&&) noexcept;
  ~UserRule();

  bool operator==(const UserRule&) const;
};

// How a rule field reads (common::Presence under the names the rule readers
// use). Required: the object form must carry the key and the positional form
// the position. OptionalPositional: the object form may leave it out, the
// positional form must still reach it. Optional: both may leave it out.
struct RuleFieldPresence {
  static constexpr common::Presence Required = common::Presence::required;
  static constexpr common::Presence OptionalPositional = common::Presence::required_in_array;
  static constexpr common::Presence Optional = common::Presence::optional;
};

template <typename T>
using UserRuleField = common::RecordField<UserRule, T>;

// Every field of UserRule in declaration order; index i is field i.
inline constexpr auto user_rule_fields = [] {
  using Presence = RuleFieldPresence;
  using common::record_field;
  return common::field_list(
    record_field("id", &UserRule::id, Presence::Required),
    record_field("name", &UserRule::name, Presence::Required),
    record_field("domain", &UserRule::domain, Presence::Required),
    record_field("rule_type", &UserRule::rule_type, Presence::Required),
    record_field("active", &UserRule::active, Presence::Required),
    record_field("src_ip", &UserRule::src_ip, Presence::OptionalPositional),
    record_field("dst_ip", &UserRule::dst_ip, Presence::OptionalPositional),
    record_field("src_port", &UserRule::src_port, Presence::OptionalPositional),
    record_field("dst_port", &UserRule::dst_port, Presence::OptionalPositional),
    record_field("protocol", &UserRule::protocol, Presence::OptionalPositional),
    record_field("priority", &UserRule::priority, Presence::Required),
    record_field("process_path", &UserRule::process_path, Presence::Optional),
    record_field("rate_limit_pps", &UserRule::rate_limit_pps, Presence::Optional),
    record_field("shape_rate_bps", &UserRule::shape_rate_bps, Presence::Optional),
    record_field("l7_protocol", &UserRule::l7_protocol, Presence::Optional),
    record_field("tcp_flags", &UserRule::tcp_flags, Presence::Optional),
    record_field("tcp_flags_mask", &UserRule::tcp_flags_mask, Presence::Optional),
    record_field("icmp_type", &UserRule::icmp_type, Presence::Optional),
    record_field("direction", &UserRule::direction, Presence::Optional),
    record_field("bogon", &UserRule::bogon, Presence::Optional),
    record_field("tls_sni", &UserRule::tls_sni, Presence::Optional),
    record_field("ip_version", &UserRule::ip_version, Presence::Optional),
    record_field("schedule", &UserRule::schedule, Presence::Optional),
    record_field("country_codes", &UserRule::country_codes, Presence::Optional),
    record_field("payload_pattern", &UserRule::payload_pattern, Presence::Optional),
    record_field("ja4_pattern", &UserRule::ja4_pattern, Presence::Optional),
    record_field("ja4s_pattern", &UserRule::ja4s_pattern, Presence::Optional),
    record_field("icmp_code", &UserRule::icmp_code, Presence::Optional),
    record_field("ip_dscp", &UserRule::ip_dscp, Presence::Optional),
    record_field("ttl_below", &UserRule::ttl_below, Presence::Optional),
    record_field("http_host", &UserRule::http_host, Presence::Optional),
    record_field("http_method", &UserRule::http_method, Presence::Optional),
    record_field("http_path", &UserRule::http_path, Presence::Optional),
    record_field("http_user_agent", &UserRule::http_user_agent, Presence::Optional),
    record_field("tls_version_below", &UserRule::tls_version_below, Presence::Optional),
    record_field("alpn_contains", &UserRule::alpn_contains, Presence::Optional),
    record_field("dns_qname", &UserRule::dns_qname, Presence::Optional),
    record_field("dns_qtype", &UserRule::dns_qtype, Presence::Optional),
    record_field("ssh_banner_pattern", &UserRule::ssh_banner_pattern, Presence::Optional),
    record_field("rdp_cookie_pattern", &UserRule::rdp_cookie_pattern, Presence::Optional),
    record_field("snmp_community_pattern", &UserRule::snmp_community_pattern, Presence::Optional),
    record_field("dhcp_hostname_pattern", &UserRule::dhcp_hostname_pattern, Presence::Optional),
    record_field("sip_uri_pattern", &UserRule::sip_uri_pattern, Presence::Optional),
    record_field("service_banner_pattern", &UserRule::service_banner_pattern, Presence::Optional),
    record_field("http_status_pattern", &UserRule::http_status_pattern, Presence::Optional),
    record_field("kerberos_pattern", &UserRule::kerberos_pattern, Presence::Optional),
    record_field("dns_answer_pattern", &UserRule::dns_answer_pattern, Presence::Optional),
    record_field("tls_cert_pattern", &UserRule::tls_cert_pattern, Presence::Optional),
    record_field("smb_share_pattern", &UserRule::smb_share_pattern, Presence::Optional),
    record_field("ldap_bind_dn_pattern", &UserRule::ldap_bind_dn_pattern, Presence::Optional),
    record_field("db_user_pattern", &UserRule::db_user_pattern, Presence::Optional),
    record_field("radius_user_pattern", &UserRule::radius_user_pattern, Presence::Optional),
    record_field("irc_nick_pattern", &UserRule::irc_nick_pattern, Presence::Optional),
    record_field("stomp_login_pattern", &UserRule::stomp_login_pattern, Presence::Optional),
    record_field("redis_user_pattern", &UserRule::redis_user_pattern, Presence::Optional),
    record_field("mssql_user_pattern", &UserRule::mssql_user_pattern, Presence::Optional),
    record_field("xmpp_jid_pattern", &UserRule::xmpp_jid_pattern, Presence::Optional),
    record_field("mongodb_user_pattern", &UserRule::mongodb_user_pattern, Presence::Optional),
    record_field("modbus_fn_pattern", &UserRule::modbus_fn_pattern, Presence::Optional),
    record_field("dnp3_fn_pattern", &UserRule::dnp3_fn_pattern, Presence::Optional),
    record_field("s7comm_fn_pattern", &UserRule::s7comm_fn_pattern, Presence::Optional),
    record_field("iec104_asdu_pattern", &UserRule::iec104_asdu_pattern, Presence::Optional),
    record_field("bacnet_service_pattern", &UserRule::bacnet_service_pattern, Presence::Optional),
    record_field("enip_command_pattern", &UserRule::enip_command_pattern, Presence::Optional),
    record_field("opcua_endpoint_pattern", &UserRule::opcua_endpoint_pattern, Presence::Optional),
    record_field("netbios_name_pattern", &UserRule::netbios_name_pattern, Presence::Optional),
    record_field("ipmi_user_pattern", &UserRule::ipmi_user_pattern, Presence::Optional),
    record_field("memcached_cmd_pattern", &UserRule::memcached_cmd_pattern, Presence::Optional),
    record_field("ssdp_st_pattern", &UserRule::ssdp_st_pattern, Presence::Optional),
    record_field("dhcpv6_fqdn_pattern", &UserRule::dhcpv6_fqdn_pattern, Presence::Optional),
    record_field("tftp_filename_pattern", &UserRule::tftp_filename_pattern, Presence::Optional),
    record_field("rtsp_url_pattern", &UserRule::rtsp_url_pattern, Presence::Optional),
    record_field("syslog_host_pattern", &UserRule::syslog_host_pattern, Presence::Optional),
    record_field("iscsi_iqn_pattern", &UserRule::iscsi_iqn_pattern, Presence::Optional),
    record_field("oracle_service_pattern", &UserRule::oracle_service_pattern, Presence::Optional),
    record_field("amqp_login_pattern", &UserRule::amqp_login_pattern, Presence::Optional),
    record_field("rsync_module_pattern", &UserRule::rsync_module_pattern, Presence::Optional),
    record_field("smb_command_pattern", &UserRule::smb_command_pattern, Presence::Optional),
    record_field("http2_authority_pattern", &UserRule::http2_authority_pattern, Presence::Optional),
    record_field("content_class_pattern", &UserRule::content_class_pattern, Presence::Optional),
    record_field("user_name_pattern", &UserRule::user_name_pattern, Presence::Optional),
    record_field("ip_options_pattern", &UserRule::ip_options_pattern, Presence::Optional),
    record_field("mqtt_client_pattern", &UserRule::mqtt_client_pattern, Presence::Optional),
    record_field("coap_uri_pattern", &UserRule::coap_uri_pattern, Presence::Optional),
    record_field("stun_user_pattern", &UserRule::stun_user_pattern, Presence::Optional),
    record_field("require_fragmented", &UserRule::require_fragmented, Presence::Optional),
    record_field("require_port_protocol_mismatch", &UserRule::require_port_protocol_mismatch, Presence::Optional),
    record_field("tcp_opts_fp", &UserRule::tcp_opts_fp, Presence::Optional),
    record_field("ja3_pattern", &UserRule::ja3_pattern, Presence::Optional),
    record_field("ja3s_pattern", &UserRule::ja3s_pattern, Presence::Optional),
    record_field("ja4h_pattern", &UserRule::ja4h_pattern, Presence::Optional),
    record_field("l3_protocol", &UserRule::l3_protocol, Presence::Optional),
    record_field("require_from_internet", &UserRule::require_from_internet, Presence::Optional),
    record_field("require_unusual_location", &UserRule::require_unusual_location, Presence::Optional),
    record_field("require_suspicious_lineage", &UserRule::require_suspicious_lineage, Presence::Optional),
    record_field("require_signed", &UserRule::require_signed, Presence::Optional)
  );
}();

inline constexpr std::size_t user_rule_field_count = common::field_count_v<decltype(user_rule_fields)>;
static_assert(user_rule_field_count == 96);

// A positional rule must reach `priority` (index 10); later fields may be cut.
inline constexpr std::size_t user_rule_min_positional_length = 11;

// The order in which missing required keys are reported.
inline constexpr std::array<std::string_view, 6> user_rule_required_keys = {
    "id", "name", "domain", "rule_type", "active", "priority"};

// Calls f(field) for every field descriptor, in declaration order.
template <typename F>
constexpr void for_each_user_rule_field(F&& f) {
  common::for_each_field(user_rule_fields, f);
}

// Calls f(field) for the descriptor at a run-time index; false when the index
// is out of range.
template <typename F>
constexpr bool visit_user_rule_field(std::size_t index, F&& f) {
  return common::visit_field(user_rule_fields, index, f);
}

// Key of field `index` (0 to 95).
constexpr std::string_view user_rule_field_key(std::size_t index) {
  std::string_view key;
  visit_user_rule_field(index, [&](const auto& field) { key = field.key; });
  return key;
}

// The index (0 to 95) of the field whose key is exactly `key`, or nullopt for
// any other text: the key is then to be skipped. Case-sensitive, whole key.
std::optional<std::size_t> match_user_rule_field(std::string_view key);

// Stable sort by ascending priority, the order in which the engine keeps rules.
void sort_user_rules_by_priority(std::vector<UserRule>& rules);

}  // namespace quarnel::config
