#include "core/rule_specificity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/ip_address.h"

namespace quarnel::core {
namespace {

using config::CidrNetwork;
using config::PortRange;
using config::UserRule;

UserRule bare(std::string id = "r", std::int32_t priority = 0) {
  UserRule r;
  r.id = std::move(id);
  r.name = "a name that scores nothing";
  r.active = true;
  r.priority = priority;
  return r;
}

UserRule https_to_ten() {
  UserRule r = bare();
  r.dst_ip = CidrNetwork{*config::parse_ip_address("10.0.0.0"), 8};
  r.dst_port = PortRange{443, 443};
  r.protocol = config::Protocol::Tcp;
  return r;
}

TEST(RuleSpecificity, WorkedValues) {
  EXPECT_EQ(rule_specificity(bare()), 0u);
  UserRule r = https_to_ten();
  EXPECT_EQ(rule_specificity(r), 44u);
  r.l7_protocol = config::L7Protocol::Https;
  r.tls_sni = "example.com";
  EXPECT_EQ(rule_specificity(r), 60u);
}

TEST(RuleSpecificity, PortTerm) {
  struct Case {
    std::uint16_t start, end;
    std::uint64_t points;
  };
  const Case cases[] = {{443, 443, 20}, {80, 81, 19}, {80, 82, 19}, {80, 83, 18},   {0, 65535, 4},
                        {1024, 2047, 10}, {2000, 1000, 20}, {65535, 0, 20}, {1, 65535, 5}};
  for (const auto& c : cases) {
    UserRule r = bare();
    r.dst_port = PortRange{c.start, c.end};
    EXPECT_EQ(rule_specificity(r), c.points) << c.start << ".." << c.end;
    UserRule s = bare();
    s.src_port = PortRange{c.start, c.end};
    EXPECT_EQ(rule_specificity(s), c.points) << "src " << c.start << ".." << c.end;
  }
}

TEST(RuleSpecificity, AddressProtocolPathAndDomainTerms) {
  UserRule r = bare();
  r.src_ip = CidrNetwork{*config::parse_ip_address("2001:db8::"), 32};
  EXPECT_EQ(rule_specificity(r), 36u);
  r.dst_ip = CidrNetwork{*config::parse_ip_address("0.0.0.0"), 0};
  EXPECT_EQ(rule_specificity(r), 40u);

  UserRule p = bare();
  p.protocol = config::Protocol::Unknown;
  EXPECT_EQ(rule_specificity(p), 12u);

  struct Text {
    std::string text;
    std::uint64_t points;
  };
  const Text texts[] = {
      {"", 8},
      {"*?**", 8},
      {"C:\\Tools\\*\\app*.exe", 8 + 17},  // 19 characters, two of them '*'
      {"C:\\Apps\\*\\spotify*.exe", 8 + 20},
      {"C:\\Programme\\Bücher\\é.exe", 8 + 25},  // two letters of two bytes each count once
  };
  for (const auto& t : texts) {
    UserRule path = bare();
    path.process_path = t.text;
    EXPECT_EQ(rule_specificity(path), t.points) << t.text;
  }
  // A 20-character path with two '*' adds 26.
  UserRule twenty = bare();
  twenty.process_path = std::string("C:\\*\\bin\\*\\tool1.exe");
  ASSERT_EQ(twenty.process_path->size(), 20u);
  EXPECT_EQ(rule_specificity(twenty), 26u);

  UserRule d = bare();
  d.domain = "";
  EXPECT_EQ(rule_specificity(d), 0u);  // an empty domain is no domain
  d.domain = "*.example.com";
  EXPECT_EQ(rule_specificity(d), 8u + 12u);
  d.domain = "*?";
  EXPECT_EQ(rule_specificity(d), 8u);
  d.domain = "bücher.de";
  EXPECT_EQ(rule_specificity(d), 8u + 9u);
}

TEST(RuleSpecificity, ConditionTermCountsHeldValues) {
  UserRule r = bare();
  r.payload_pattern = "";  // an empty pattern text is not set
  r.bogon = false;
  r.require_signed = false;
  r.require_from_internet = false;
  EXPECT_EQ(rule_specificity(r), 0u);
  r.tcp_flags = 0;  // zero is a value
  EXPECT_EQ(rule_specificity(r), 8u);
  r.icmp_type = 0;
  EXPECT_EQ(rule_specificity(r), 16u);
  r.bogon = true;
  r.require_signed = true;
  EXPECT_EQ(rule_specificity(r), 32u);
  r.direction = config::Direction::Unknown;
  r.l3_protocol = config::L3Protocol::Icmp;
  r.ja3_pattern = "abc";
  EXPECT_EQ(rule_specificity(r), 56u);
}

TEST(RuleSpecificity, FieldsWithoutMatchConditionNeverScore) {
  UserRule a = https_to_ten();
  UserRule b = a;
  b.id = "another-id";
  b.name = "another name";
  b.active = !a.active;
  b.priority = 99;
  b.rule_type = config::RuleAction::Block;
  b.schedule = config::RuleSchedule{{1, 2}, 60, 120};
  b.country_codes = std::vector<std::string>{"DE", "FR"};
  b.rate_limit_pps = 10;
  b.shape_rate_bps = 1000;
  EXPECT_EQ(rule_specificity(b), rule_specificity(a));
}

std::vector<std::string> ids(const std::vector<UserRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

// A value that holds a condition, for a field of any type of the rule table.
template <typename T>
void set_held(T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, config::RuleText>) {
    v = "abc";
  } else if constexpr (std::is_same_v<T, bool>) {
    v = true;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    v = 7;
  } else if constexpr (std::is_same_v<T, config::RuleAction>) {
    v = config::RuleAction::Block;
  } else if constexpr (std::is_same_v<T, config::RuleBox<config::RuleSchedule>>) {
    v = config::RuleSchedule{{1}, 0, 60};
  } else if constexpr (std::is_same_v<T, config::RuleBox<std::vector<std::string>>>) {
    v = std::vector<std::string>{"DE"};
  } else if constexpr (std::is_same_v<T, std::optional<CidrNetwork>>) {
    v = CidrNetwork{*config::parse_ip_address("10.0.0.0"), 8};
  } else if constexpr (std::is_same_v<T, std::optional<PortRange>>) {
    v = PortRange{80, 80};
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    v = true;
  } else {
    v = typename T::value_type{};  // zero, or an enumeration's first value
  }
}

// The points of each field set alone, stated by hand for every key of the
// rule table: a field that drops out of the score or starts scoring shows here.
struct FieldPoints {
  std::string_view key;
  std::uint64_t points;
};
constexpr std::uint64_t kCondition = 8;
constexpr FieldPoints kFieldPoints[] = {
    {"id", 0},                       {"name", 0},
    {"domain", 8 + 3},               {"rule_type", 0},
    {"active", 0},                   {"src_ip", 8 + 4},
    {"dst_ip", 8 + 4},               {"src_port", 20},
    {"dst_port", 20},                {"protocol", 12},
    {"priority", 0},                 {"process_path", 8 + 3},
    {"rate_limit_pps", 0},           {"shape_rate_bps", 0},
    {"l7_protocol", kCondition},     {"tcp_flags", kCondition},
    {"tcp_flags_mask", kCondition},  {"icmp_type", kCondition},
    {"direction", kCondition},       {"bogon", kCondition},
    {"tls_sni", kCondition},         {"ip_version", kCondition},
    {"schedule", 0},                 {"country_codes", 0},
    {"payload_pattern", kCondition}, {"ja4_pattern", kCondition},
    {"ja4s_pattern", kCondition},    {"icmp_code", kCondition},
    {"ip_dscp", kCondition},         {"ttl_below", kCondition},
    {"http_host", kCondition},       {"http_method", kCondition},
    {"http_path", kCondition},       {"http_user_agent", kCondition},
    {"tls_version_below", kCondition}, {"alpn_contains", kCondition},
    {"dns_qname", kCondition},       {"dns_qtype", kCondition},
    {"ssh_banner_pattern", kCondition}, {"rdp_cookie_pattern", kCondition},
    {"snmp_community_pattern", kCondition}, {"dhcp_hostname_pattern", kCondition},
    {"sip_uri_pattern", kCondition}, {"service_banner_pattern", kCondition},
    {"http_status_pattern", kCondition}, {"kerberos_pattern", kCondition},
    {"dns_answer_pattern", kCondition}, {"tls_cert_pattern", kCondition},
    {"smb_share_pattern", kCondition}, {"ldap_bind_dn_pattern", kCondition},
    {"db_user_pattern", kCondition}, {"radius_user_pattern", kCondition},
    {"irc_nick_pattern", kCondition}, {"stomp_login_pattern", kCondition},
    {"redis_user_pattern", kCondition}, {"mssql_user_pattern", kCondition},
    {"xmpp_jid_pattern", kCondition}, {"mongodb_user_pattern", kCondition},
    {"modbus_fn_pattern", kCondition}, {"dnp3_fn_pattern", kCondition},
    {"s7comm_fn_pattern", kCondition}, {"iec104_asdu_pattern", kCondition},
    {"bacnet_service_pattern", kCondition}, {"enip_command_pattern", kCondition},
    {"opcua_endpoint_pattern", kCondition}, {"netbios_name_pattern", kCondition},
    {"ipmi_user_pattern", kCondition}, {"memcached_cmd_pattern", kCondition},
    {"ssdp_st_pattern", kCondition}, {"dhcpv6_fqdn_pattern", kCondition},
    {"tftp_filename_pattern", kCondition}, {"rtsp_url_pattern", kCondition},
    {"syslog_host_pattern", kCondition}, {"iscsi_iqn_pattern", kCondition},
    {"oracle_service_pattern", kCondition}, {"amqp_login_pattern", kCondition},
    {"rsync_module_pattern", kCondition}, {"smb_command_pattern", kCondition},
    {"http2_authority_pattern", kCondition}, {"content_class_pattern", kCondition},
    {"user_name_pattern", kCondition}, {"ip_options_pattern", kCondition},
    {"mqtt_client_pattern", kCondition}, {"coap_uri_pattern", kCondition},
    {"stun_user_pattern", kCondition}, {"require_fragmented", kCondition},
    {"require_port_protocol_mismatch", kCondition}, {"tcp_opts_fp", kCondition},
    {"ja3_pattern", kCondition},     {"ja3s_pattern", kCondition},
    {"ja4h_pattern", kCondition},    {"l3_protocol", kCondition},
    {"require_from_internet", kCondition}, {"require_unusual_location", kCondition},
    {"require_suspicious_lineage", kCondition}, {"require_signed", kCondition},
};

// One rule per field, that field alone set and the key as id.
UserRule with_field(std::string_view key) {
  const auto index = config::match_user_rule_field(key);
  EXPECT_TRUE(index.has_value()) << key;
  UserRule r;
  if (index) config::visit_user_rule_field(*index, [&](const auto& field) { set_held(r.*field.member); });
  r.id = std::string(key);  // for the id row as well: any id is held and scores nothing
  return r;
}

TEST(RuleSpecificity, EveryFieldScoresAndRanks) {
  ASSERT_EQ(std::size(kFieldPoints), config::user_rule_field_count);
  std::vector<UserRule> rules;
  std::vector<FieldPoints> expected;
  for (const auto& row : kFieldPoints) {
    rules.push_back(with_field(row.key));
    EXPECT_EQ(rule_specificity(rules.back()), row.points) << row.key;
    expected.push_back(row);
  }
  // Ranked: most points first, equal points by priority (only the priority
  // row sets one: 7, after the others' 0), then by id (here the key).
  order_rules_most_specific(rules);
  const auto priority = [](const FieldPoints& row) { return row.key == "priority" ? 7 : 0; };
  std::stable_sort(expected.begin(), expected.end(), [&](const FieldPoints& a, const FieldPoints& b) {
    if (a.points != b.points) return a.points > b.points;
    if (priority(a) != priority(b)) return priority(a) < priority(b);
    return a.key < b.key;
  });
  std::vector<std::string> want;
  for (const auto& row : expected) want.push_back(std::string(row.key));
  EXPECT_EQ(ids(rules), want);
}

TEST(RuleSpecificity, EmptyTextsListsAndFalseFlagsHoldNoCondition) {
  UserRule r;
  config::for_each_user_rule_field([&](const auto& field) {
    using T = std::remove_cvref_t<decltype(r.*field.member)>;
    if constexpr (std::is_same_v<T, config::RuleText>) r.*field.member = "";
    if constexpr (std::is_same_v<T, std::optional<bool>>) r.*field.member = false;
  });
  r.country_codes = std::vector<std::string>{};
  EXPECT_EQ(rule_specificity(r), 8u);  // process_path: an empty path still names a path
  r.process_path.reset();
  EXPECT_EQ(rule_specificity(r), 0u);
}

TEST(RuleOrdering, FirstMatchSortsByPriorityStably) {
  std::vector<UserRule> rules = {bare("c", 5), bare("a", -3), https_to_ten(), bare("b", 5), bare("d", -3)};
  rules[2].id = "specific";
  rules[2].priority = 5;
  order_rules_first_match(rules);
  EXPECT_EQ(ids(rules), (std::vector<std::string>{"a", "d", "c", "specific", "b"}));
}

TEST(RuleOrdering, MostSpecificByScoreThenPriorityThenIdBytes) {
  UserRule wide = bare("wide", -100);
  wide.dst_port = PortRange{0, 65535};  // 4
  UserRule narrow = https_to_ten();     // 44
  narrow.id = "narrow";
  narrow.priority = 100;
  UserRule tie_b = bare("tie-b", 1);
  tie_b.dst_port = PortRange{0, 65535};
  UserRule tie_a = bare("tie-a", 1);
  tie_a.dst_port = PortRange{0, 65535};
  UserRule tie_prefix = bare("tie", 1);
  tie_prefix.dst_port = PortRange{0, 65535};
  UserRule zero = bare("zero", -1000);
  std::vector<UserRule> rules = {zero, wide, tie_b, narrow, tie_a, tie_prefix};
  order_rules_most_specific(rules);
  EXPECT_EQ(ids(rules), (std::vector<std::string>{"narrow", "wide", "tie", "tie-a", "tie-b", "zero"}));
}

TEST(RuleOrdering, EqualInAllKeysKeepInputOrder) {
  UserRule first = bare("same", 3);
  first.name = "first";
  UserRule second = bare("same", 3);
  second.name = "second";
  std::vector<UserRule> rules = {first, second};
  order_rules_most_specific(rules);
  EXPECT_EQ(rules[0].name, "first");
  EXPECT_EQ(rules[1].name, "second");
}

TEST(RuleOrdering, PolicyTextIsCaseSensitive) {
  EXPECT_TRUE(is_most_specific_policy("most-specific"));
  for (const char* other : {"Most-Specific", "MOST-SPECIFIC", "first-match", "", "most-specific "})
    EXPECT_FALSE(is_most_specific_policy(other)) << other;

  const std::vector<UserRule> input = {bare("low", 1), https_to_ten()};
  std::vector<UserRule> a = input;
  a[1].priority = 2;
  std::vector<UserRule> b = a;
  order_rules_for_policy(a, "Most-Specific");
  EXPECT_EQ(ids(a), (std::vector<std::string>{"low", "r"}));  // first-match: priority alone
  order_rules_for_policy(b, "most-specific");
  EXPECT_EQ(ids(b), (std::vector<std::string>{"r", "low"}));
}

TEST(RuleOrdering, ZeroOrOneRuleUnchanged) {
  std::vector<UserRule> none;
  order_rules_most_specific(none);
  EXPECT_TRUE(none.empty());
  std::vector<UserRule> one = {bare("only", 7)};
  order_rules_most_specific(one);
  order_rules_first_match(one);
  EXPECT_EQ(ids(one), (std::vector<std::string>{"only"}));
}

}  // namespace
}  // namespace quarnel::core
