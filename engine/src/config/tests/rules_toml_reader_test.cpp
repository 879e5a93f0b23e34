#include "config/rules_toml_reader.h"

#include <gtest/gtest.h>

#include "common/toml_read.h"
#include "config/rules_toml_writer.h"
#include "config/tests/rule_test_util.h"
#include "config/user_rule_read.h"

namespace quarnel::config::rules_toml_reader_test {
namespace {

using testing::full_rule;
using testing::required_only_rule;
using testing::telnet_rule;

// The lines every valid rule table needs, for building cases.
constexpr std::string_view kRequired =
    "id = \"a\"\nname = \"n\"\ndomain = \"\"\nrule_type = \"Allow\"\nactive = true\npriority = 1\n";

std::vector<UserRule> read_ok(std::string_view text) {
  auto rules = read_rules_toml(text);
  EXPECT_TRUE(rules.has_value()) << text << "\n" << (rules ? "" : rules.error().message);
  return rules.value_or(std::vector<UserRule>{});
}

std::string read_message(std::string_view text) {
  auto rules = read_rules_document_toml(text);
  EXPECT_FALSE(rules.has_value()) << text;
  return rules ? "" : rules.error().message;
}

// One rule with the required keys plus `extra` lines.
std::string rule_with(std::string_view extra) {
  return "[[rules]]\n" + std::string(kRequired) + std::string(extra);
}

UserRule read_one(std::string_view text) {
  auto rules = read_ok(text);
  EXPECT_EQ(rules.size(), 1u) << text;
  return rules.empty() ? UserRule{} : rules.front();
}

TEST(ReadRulesToml, EmptyDocuments) {
  EXPECT_TRUE(read_ok("").empty());
  EXPECT_TRUE(read_ok("rules = []\n").empty());
  EXPECT_TRUE(read_ok("version = 3\n[other]\nx = 1\n").empty());
}

TEST(ReadRulesToml, DocumentAndListFaults) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"[rules]\nid = \"a\"\n", "invalid type: map, expected a sequence"},
      {"rules = { id = \"a\" }\n", "invalid type: map, expected a sequence"},
      {"rules = 5\n", "invalid type: integer `5`, expected a sequence"},
      {"rules = [5]\n", "invalid type: integer `5`, expected struct UserRule"},
      {"rules = [\"r\"]\n", "invalid type: string \"r\", expected struct UserRule"},
      {"rules = [true]\n", "invalid type: boolean `true`, expected struct UserRule"},
      {"rules = [1.5]\n", "invalid type: floating point `1.5`, expected struct UserRule"},
      {"rules = [{}]\n", "missing field `id`"},
      {"rules = [[]]\n", "invalid length 0, expected struct UserRule with 96 elements"},
      {"rules = [1979-05-27]\n", "missing field `id`"},
      {"[[rules]]\nid = \"a\"\nname = \"n\"\ndomain = \"\"\nrule_type = \"Allow\"\nactive = true\n",
       "missing field `priority`"},
      {"[[rules]]\nid = \"a\"\ndomain = \"\"\nrule_type = \"Allow\"\nactive = true\n",
       "missing field `name`"},
      {"[[rules]]\nid = \"a\"\nPriority = 1\nname = \"n\"\ndomain = \"\"\nrule_type = \"Allow\"\nactive = true\n",
       "missing field `priority`"},
      // A value error comes before missing keys, which are tested last.
      {"[[rules]]\nip_dscp = 300\n", "invalid value: integer `300`, expected u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message(c.text), c.message) << c.text;
}

TEST(ReadRulesToml, FieldValueFaults) {
  struct Case {
    std::string extra;
    std::string message;
  };
  const Case cases[] = {
      {"ip_dscp = 300\n", "invalid value: integer `300`, expected u8"},
      {"tcp_flags = 1.0\n", "invalid type: floating point `1.0`, expected u8"},
      {"tcp_flags = -1\n", "invalid value: integer `-1`, expected u8"},
      {"dns_qtype = 65536\n", "invalid value: integer `65536`, expected u16"},
      {"rate_limit_pps = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
      {"shape_rate_bps = -1\n", "invalid value: integer `-1`, expected u64"},
      {"shape_rate_bps = -9223372036854775809\n", "invalid value: integer `-9223372036854775809`, expected u64"},
      {"shape_rate_bps = 18446744073709551616\n", "integer out of range"},
      {"rate_limit_pps = 0x8000000000000000\n", "invalid value: integer `9223372036854775808`, expected u32"},
      {"tls_sni = 99999999999999999999\n", "invalid type: integer `99999999999999999999`, expected a string"},
      {"tls_sni = 5\n", "invalid type: integer `5`, expected a string"},
      {"bogon = \"no\"\n", "invalid type: string \"no\", expected a boolean"},
      {"country_codes = \"DE\"\n", "invalid type: string \"DE\", expected a sequence"},
      {"country_codes = [1]\n", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message(rule_with(c.extra)), c.message) << c.extra;
  EXPECT_EQ(read_message("[[rules]]\nid = \"a\"\nname = \"n\"\ndomain = \"\"\nrule_type = \"Deny\"\n"),
            "unknown variant `Deny`, expected `Allow` or `Block`");
  EXPECT_EQ(read_message("[[rules]]\nid = \"a\"\npriority = 2147483648\n"),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read_message("[[rules]]\nid = \"a\"\npriority = -9223372036854775809\n"),
            "invalid value: integer `-9223372036854775809`, expected i32");
  EXPECT_EQ(read_message("[[rules]]\nid = 7\n"), "invalid type: integer `7`, expected a string");
}

TEST(ReadRulesToml, ErrorReportPointsAtTheValue) {
  auto rules = read_rules_toml(rule_with("ip_dscp = 300\n"));
  ASSERT_FALSE(rules.has_value());
  EXPECT_EQ(rules.error().message,
            "TOML parse error at line 8, column 11\n"
            "  |\n"
            "8 | ip_dscp = 300\n"
            "  |           ^^^\n"
            "invalid value: integer `300`, expected u8\n");
  auto error = read_rules_document_toml(rule_with("ip_dscp = 300\n")).error();
  EXPECT_EQ(error.keys, (std::vector<std::string>{"rules", "ip_dscp"}));
}

TEST(ReadRulesToml, IntegerBeyondSixtyFourBitsIsRefusedAtItsPlace) {
  auto rules = read_rules_toml(rule_with("shape_rate_bps = 1_8446744073709551616\n"));
  ASSERT_FALSE(rules.has_value());
  EXPECT_EQ(rules.error().message,
            "TOML parse error at line 8, column 18\n"
            "  |\n"
            "8 | shape_rate_bps = 1_8446744073709551616\n"
            "  |                  ^^^^^^^^^^^^^^^^^^^^^\n"
            "integer out of range\n");
}

TEST(ReadRulesToml, DuplicateKeyRefusesTheDocument) {
  auto rules = read_rules_document_toml(rule_with("id = \"b\"\n"));
  ASSERT_FALSE(rules.has_value());
  EXPECT_NE(rules.error().message.find("duplicate key `id`"), std::string::npos) << rules.error().message;
}

TEST(ReadRulesToml, OneBadRuleRefusesTheList) {
  const std::string text = rule_with("") + "\n[[rules]]\nid = \"b\"\n\n" + rule_with("");
  auto rules = read_rules_document_toml(text);
  ASSERT_FALSE(rules.has_value());
  EXPECT_EQ(rules.error().message, "missing field `name`");
  ASSERT_TRUE(rules.error().place.has_value());
  EXPECT_EQ(rules.error().place->line, 9u);
}

TEST(ReadRulesToml, RulesAreNotComparedWithEachOther) {
  auto rules = read_ok(rule_with("[rules.src_port]\nstart = 1024\nend = 80\n") + rule_with(
                           "[rules.src_ip]\naddr = \"10.0.0.0\"\nprefix_len = 40\n"));
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].id, rules[1].id);
  EXPECT_EQ(rules[0].src_port, (PortRange{1024, 80}));
  EXPECT_EQ(rules[1].src_ip, (CidrNetwork{IpAddress::v4(10, 0, 0, 0), 40}));
}

TEST(ReadRulesToml, UnknownKeysAreSkippedAndNotWrittenBack) {
  const auto rule = read_one(rule_with(
      "time_window = { a = 1 }\nsrc_is_bogon = true\nacknowledge_unenforceable = [1, \"x\"]\n"
      "[rules.unknown_table]\nx = 1\n"));
  auto text = render_rules_toml(std::vector<UserRule>{rule});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[[rules]]\n" + std::string(kRequired));
}

TEST(ReadRulesToml, OptionalFalseStaysFalse) {
  const auto rule = read_one(rule_with("bogon = false\nrequire_signed = false\ntls_sni = \"\"\n"));
  EXPECT_EQ(rule.bogon, std::optional<bool>(false));
  EXPECT_EQ(rule.require_signed, std::optional<bool>(false));
  EXPECT_EQ(rule.tls_sni, std::optional<std::string>(""));
  EXPECT_FALSE(rule.require_fragmented.has_value());
  EXPECT_FALSE(rule.country_codes.has_value());
}

TEST(ReadRulesToml, RoundTrips) {
  const std::vector<std::vector<UserRule>> lists = {
      {required_only_rule()},
      {telnet_rule(), required_only_rule()},
      {full_rule(), telnet_rule(), full_rule()},
  };
  for (const auto& list : lists) {
    auto text = render_rules_toml(list);
    ASSERT_TRUE(text);
    auto back = read_rules_toml(*text);
    ASSERT_TRUE(back.has_value()) << (back ? "" : back.error().message) << *text;
    EXPECT_EQ(*back, list) << *text;
  }
}

TEST(ReadRulesToml, AwkwardTextsRoundTrip) {
  const char* texts[] = {"", "say \"hi\"", "C:\\a\\b", "it's C:\\x", "C:\\x'", "a\nb", "a\\b\nc",
                         "a'''\\b", "\t\b\f\r\x01\x7f", "caf\xc3\xa9", "\n\nlead", "end\\", "q\"\"\"q"};
  for (const char* t : texts) {
    auto rule = required_only_rule();
    rule.name = t;
    rule.country_codes = std::vector<std::string>{t, t};
    auto text = render_rules_toml(std::vector<UserRule>{rule});
    ASSERT_TRUE(text);
    auto back = read_rules_toml(*text);
    ASSERT_TRUE(back.has_value()) << (back ? "" : back.error().message);
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front(), rule) << *text;
  }
}

TEST(ReadRulesToml, LargestShapeRateRoundTrips) {
  const auto rule = read_one(rule_with("shape_rate_bps = 9223372036854775807\n"));
  EXPECT_EQ(rule.shape_rate_bps, 9223372036854775807ull);
}

TEST(ReadRulesToml, ShapeRateAboveTheStoreLimitIsReadAsWritten) {
  // The store refuses such a rule by itself; the document stays readable.
  const auto rule = read_one(rule_with("shape_rate_bps = 18446744073709551615\n"));
  EXPECT_EQ(rule.shape_rate_bps, 18446744073709551615ull);
}

TEST(ReadRulesToml, PositionalForm) {
  // 11 elements: every field after priority unset.
  auto rules = read_ok(
      "rules = [[\"a\", \"n\", \"\", \"Block\", true, {addr = \"10.0.0.0\", prefix_len = 8}, "
      "[\"::1\", 128], [1, 2], {start = 3, end = 4}, \"Udp\", -7]]\n");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].rule_type, RuleAction::Block);
  EXPECT_EQ(rules[0].src_ip, (CidrNetwork{IpAddress::v4(10, 0, 0, 0), 8}));
  EXPECT_EQ(rules[0].dst_ip->addr, *parse_ip_address("::1"));
  EXPECT_EQ(rules[0].src_port, (PortRange{1, 2}));
  EXPECT_EQ(rules[0].protocol, Protocol::Udp);
  EXPECT_EQ(rules[0].priority, -7);
  EXPECT_FALSE(rules[0].process_path.has_value());

  // 10 elements: too short.
  EXPECT_EQ(read_message("rules = [[\"a\", \"n\", \"\", \"Block\", true, [\"::1\", 1], [\"::1\", 1], "
                         "[1, 2], [1, 2], \"Udp\"]]\n"),
            "invalid length 10, expected struct UserRule with 96 elements");

  // Mixed with a table, and 97 elements (the last of any kind, ignored).
  std::string long_rule = "[\"b\", \"n\", \"d\", \"Allow\", false, [\"1.2.3.4\", 32], [\"1.2.3.4\", 32], "
                          "[1, 1], [2, 2], \"Tcp\", 5";
  for (int i = 11; i < 96; ++i) {
    std::string_view key = user_rule_field_key(static_cast<std::size_t>(i));
    if (key == "process_path") long_rule += ", \"p\"";
    else if (key == "rate_limit_pps" || key == "shape_rate_bps") long_rule += ", 9";
    else if (key == "l7_protocol") long_rule += ", \"Http3\"";
    else if (key == "direction") long_rule += ", \"Outbound\"";
    else if (key == "l3_protocol") long_rule += ", \"Gre\"";
    else if (key == "schedule") long_rule += ", [[0, 6], 1, 2]";
    else if (key == "country_codes") long_rule += ", [\"NL\"]";
    else if (key == "bogon" || key.starts_with("require_")) long_rule += ", true";
    else if (key == "tls_version_below" || key == "dns_qtype") long_rule += ", 300";
    else if (key == "tcp_flags" || key == "tcp_flags_mask" || key == "icmp_type" || key == "ip_version" ||
             key == "icmp_code" || key == "ip_dscp" || key == "ttl_below")
      long_rule += ", 4";
    else long_rule += ", \"t\"";
  }
  long_rule += ", 1979-05-27T00:00:00Z]";
  rules = read_ok("rules = [{" + std::string("id = \"a\", name = \"n\", domain = \"\", rule_type = \"Allow\", "
                                             "active = true, priority = 1}, ") +
                  long_rule + "]\n");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].id, "a");
  const UserRule& full = rules[1];
  EXPECT_EQ(full.id, "b");
  EXPECT_EQ(full.require_signed, true);
  EXPECT_EQ(full.l7_protocol, L7Protocol::Http3);
  EXPECT_EQ(full.l3_protocol, L3Protocol::Gre);
  EXPECT_EQ(full.schedule, (RuleSchedule{{0, 6}, 1, 2}));
  EXPECT_EQ(full.stun_user_pattern, "t");
  EXPECT_EQ(full.dns_qtype, 300);
}

TEST(ReadRulesToml, RecordNotationsReadTheSame) {
  const CidrNetwork expected{IpAddress::v4(10, 0, 0, 0), 8};
  const std::string texts[] = {
      rule_with("src_ip = { addr = \"10.0.0.0\", prefix_len = 8 }\n"),
      rule_with("src_ip = [\"10.0.0.0\", 8]\n"),
      rule_with("src_ip = { addr = \"10.0.0.0\", prefix_len = 8, note = [1] }\n"),
      rule_with("src_ip.addr = \"10.0.0.0\"\nsrc_ip.prefix_len = 8\n"),
      rule_with("[rules.src_ip]\naddr = \"10.0.0.0\"\nprefix_len = 8\n"),
  };
  for (const auto& text : texts) EXPECT_EQ(read_one(text).src_ip, expected) << text;
}

TEST(ReadRuleValueTypes, Faults) {
  struct Case {
    std::string extra;
    std::string message;
  };
  const Case cases[] = {
      {"src_ip = \"10.0.0.0/8\"\n", "invalid type: string \"10.0.0.0/8\", expected struct CidrNetwork"},
      {"src_ip = 5\n", "invalid type: integer `5`, expected struct CidrNetwork"},
      {"src_ip = 1979-05-27\n", "missing field `addr`"},
      {"src_ip = [\"10.0.0.0/8\", 8]\n", "invalid IP address syntax"},
      {"src_ip = [\"010.0.0.1\", 8]\n", "invalid IP address syntax"},
      {"src_ip = [\"10.0.0.256\", 8]\n", "invalid IP address syntax"},
      {"src_ip = [\" 10.0.0.1\", 8]\n", "invalid IP address syntax"},
      {"src_ip = [\"[::1]\", 8]\n", "invalid IP address syntax"},
      {"src_ip = [10, 8]\n", "invalid type: integer `10`, expected IP address"},
      {"src_ip = [\"10.0.0.0\", 300]\n", "invalid value: integer `300`, expected u8"},
      {"src_ip = [\"10.0.0.0\"]\n", "invalid length 1, expected struct CidrNetwork with 2 elements"},
      {"src_ip = { prefix_len = 8 }\n", "missing field `addr`"},
      {"src_ip = {}\n", "missing field `addr`"},
      {"src_port = [443]\n", "invalid length 1, expected struct PortRange with 2 elements"},
      {"src_port = { start = 70000, end = 1 }\n", "invalid value: integer `70000`, expected u16"},
      {"src_port = { start = -1, end = 1 }\n", "invalid value: integer `-1`, expected u16"},
      {"src_port = { start = 1 }\n", "missing field `end`"},
      {"src_port = \"80\"\n", "invalid type: string \"80\", expected struct PortRange"},
      {"schedule = { days = [\"Mon\"], start_minute = 0, end_minute = 0 }\n",
       "invalid type: string \"Mon\", expected u8"},
      {"schedule = { days = 1, start_minute = 0, end_minute = 0 }\n",
       "invalid type: integer `1`, expected a sequence"},
      {"schedule = [[1], 0]\n", "invalid length 2, expected struct RuleSchedule with 3 elements"},
      {"schedule = { days = [256], start_minute = 0, end_minute = 0 }\n",
       "invalid value: integer `256`, expected u8"},
      {"schedule = true\n", "invalid type: boolean `true`, expected struct RuleSchedule"},
      {"protocol = \"tcp\"\n", "unknown variant `tcp`, expected one of `Tcp`, `Udp`, `Icmp`, `Unknown`"},
      {"protocol = 6\n", "wanted string or table"},
      {"protocol = { Tcp = 1 }\n", "expected table, found integer"},
      {"protocol = { Tcp = [1] }\n", "expected empty table"},
      {"protocol = {}\n", "wanted exactly 1 element, found 0 elements"},
      {"protocol = { Tcp = {}, Udp = {} }\n", "wanted exactly 1 element, more than 1 element"},
      {"direction = \"outbound\"\n", "unknown variant `outbound`, expected one of `Outbound`, `Inbound`, `Unknown`"},
      {"l7_protocol = \"HTTP\"\n",
       "unknown variant `HTTP`, expected one of `Http`, `Https`, `Http2`, `Http3`, `WebSocket`, `Grpc`, `Dns`, "
       "`DnsOverTls`, `DnsOverHttps`, `Mdns`, `Llmnr`, `Ssh`, `Telnet`, `Rdp`, `Vnc`, `WinRm`, `Smtp`, `Smtps`, "
       "`Imap`, `Imaps`, `Pop3`, `Pop3s`, `Ftp`, `Ftps`, `Sftp`, `Smb`, `Nfs`, `Snmp`, `Ldap`, `Ldaps`, `Dhcp`, "
       "`Dhcpv6`, `Ntp`, `Syslog`, `Netbios`, `Kerberos`, `Radius`, `Bgp`, `Tr069`, `Modbus`, `Dnp3`, `Bacnet`, "
       "`Mqtt`, `MqttTls`, `Coap`, `Wireguard`, `Openvpn`, `L2tpIpsec`, `Pptp`, `Sstp`, `Sip`, `Sips`, `Rtp`, "
       "`Rtsp`, `Mysql`, `Postgresql`, `Redis`, `Mongodb`, `Mssql`, `BitTorrent`, `BitTorrentDht`, `Gnutella`, "
       "`Ssdp`, `Steam`, `NullScan`, `XmasScan`, `FinScan`, `AckScan`, `RstScan`, `Irc`, `Quic`, `GrpcWeb`, "
       "`X11`, `TeamViewer`, `AnyDesk`, `CitrixIca`, `Lmtp`, `Tftp`, `Iscsi`, `Rsync`, `Afp`, `Tacacs`, "
       "`Netflow`, `Ipfix`, `Sflow`, `Ipmi`, `EthernetIp`, `S7comm`, `Iec104`, `OpcUa`, `Amqp`, `Stomp`, `Ike`, "
       "`Vxlan`, `Geneve`, `Tor`, `Stun`, `Turn`, `H323`, `Xmpp`, `Oracle`, `CouchDb`, `Cassandra`, "
       "`Elasticsearch`, `InfluxDb`, `Memcached`, `Unknown`"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_message(rule_with(c.extra)), c.message) << c.extra;
}

TEST(ReadRuleValueTypes, AcceptedValues) {
  EXPECT_EQ(read_one(rule_with("src_ip = [\"::ffff:10.1.2.3\", 96]\n")).src_ip,
            (CidrNetwork{*parse_ip_address("::ffff:a01:203"), 96}));
  EXPECT_TRUE(read_one(rule_with("src_ip = [\"::ffff:10.1.2.3\", 96]\n")).src_ip->addr.is_v6());
  EXPECT_EQ(read_one(rule_with("src_port = [443, 443]\n")).src_port, (PortRange{443, 443}));
  EXPECT_EQ(read_one(rule_with("src_port = [80, 443, 8080]\n")).src_port, (PortRange{80, 443}));
  EXPECT_EQ(read_one(rule_with("schedule = { days = [], start_minute = 0, end_minute = 0 }\n")).schedule,
            (RuleSchedule{{}, 0, 0}));
  EXPECT_EQ(read_one(rule_with("schedule = [[9], 5000, 1]\n")).schedule, (RuleSchedule{{9}, 5000, 1}));
  EXPECT_EQ(read_one(rule_with("protocol = \"Tcp\"\n")).protocol, Protocol::Tcp);
  EXPECT_EQ(read_one(rule_with("protocol = { Tcp = {} }\n")).protocol, Protocol::Tcp);
  EXPECT_EQ(read_one(rule_with("[rules.protocol]\nIcmp = []\n")).protocol, Protocol::Icmp);
  EXPECT_EQ(read_one(rule_with("l3_protocol = \"gre\"\n")).l3_protocol, L3Protocol::Unknown);
  EXPECT_EQ(read_one(rule_with("l3_protocol = \"Foo\"\n")).l3_protocol, L3Protocol::Unknown);
  EXPECT_EQ(read_one(rule_with("l3_protocol = \"Gre\"\n")).l3_protocol, L3Protocol::Gre);
  EXPECT_EQ(read_one(rule_with("priority2 = 1\n")).priority, 1);
}

template <typename E, typename Set>
void expect_names_round_trip(Set set) {
  for (std::size_t i = 0; i < enum_names<E>().size(); ++i) {
    auto rule = required_only_rule();
    set(rule, static_cast<E>(i));
    auto text = render_rules_toml(std::vector<UserRule>{rule});
    ASSERT_TRUE(text);
    auto back = read_rules_toml(*text);
    ASSERT_TRUE(back.has_value()) << *text;
    EXPECT_EQ(back->front(), rule) << enum_names<E>()[i];
  }
}

TEST(ReadRuleValueTypes, EveryWrittenNameReadsBack) {
  expect_names_round_trip<L7Protocol>([](UserRule& r, L7Protocol v) { r.l7_protocol = v; });
  expect_names_round_trip<L3Protocol>([](UserRule& r, L3Protocol v) { r.l3_protocol = v; });
  expect_names_round_trip<Protocol>([](UserRule& r, Protocol v) { r.protocol = v; });
  expect_names_round_trip<Direction>([](UserRule& r, Direction v) { r.direction = v; });
  expect_names_round_trip<RuleAction>([](UserRule& r, RuleAction v) { r.rule_type = v; });
}

}  // namespace
}  // namespace quarnel::config::rules_toml_reader_test

// ---- the list read while it is parsed ---------------------------------------

namespace quarnel::config::rules_toml_reader_test {
namespace {

// A full positional rule (11 values: the fields after priority unset).
constexpr std::string_view kPositional =
    R"(["p", "n", "", "Block", true, ["10.0.0.0", 8], ["::1", 128], [1, 2], [3, 4], "Udp", 4])";

std::string inline_rule(std::string_view id, std::string_view extra = "") {
  return "{id = \"" + std::string(id) + "\", name = \"n\", domain = \"\", rule_type = \"Block\", active = true, " +
         "priority = 0" + std::string(extra) + "}";
}
std::string table_rule(std::string_view id, std::string_view extra = "") {
  return "[[rules]]\nid = \"" + std::string(id) +
         "\"\nname = \"n\"\ndomain = \"\"\nrule_type = \"Block\"\nactive = true\npriority = 0\n" + std::string(extra);
}

std::string ids(const std::vector<UserRule>& rules) {
  std::string out;
  for (const auto& r : rules) out += (out.empty() ? "" : ",") + r.id;
  return out;
}

// The streaming reader against the reader of a whole tree (the same record
// read from the parsed document): same rules, or the same error with the same
// place, key path and field.
void expect_same_as_tree(const std::string& text) {
  auto streamed = read_rules_document_toml(text);
  auto tree = common::read_toml_record<RulesFile>(text);
  ASSERT_EQ(streamed.has_value(), tree.has_value()) << text;
  if (tree) {
    EXPECT_EQ(*streamed, tree->rules) << text;
    return;
  }
  EXPECT_EQ(streamed.error().message, tree.error().message) << text;
  EXPECT_EQ(streamed.error().place, tree.error().place) << text;
  EXPECT_EQ(streamed.error().keys, tree.error().keys) << text;
  EXPECT_EQ(streamed.error().field, tree.error().field) << text;
}

TEST(ReadRulesTomlStreaming, ReadsWhatTheTreeReads) {
  struct Case {
    std::string name;
    std::string text;
    std::string ids;  // the rules read, when the document is good
    std::string message{};  // else the refusal, at line:column
    std::uint32_t line = 0;
    std::uint32_t column = 0;
  };
  const std::string rule_a = inline_rule("a"), rule_b = inline_rule("b"), rule_c = inline_rule("c");
  const Case cases[] = {
      {"inline tables on one line", "rules=[" + rule_a + "," + rule_b + "," + rule_c + "]\n", "a,b,c"},
      {"trailing comma, comments and blank lines between elements",
       "# head\nrules = [ # open\n  " + rule_a + ", # after a\n\n  # own line\n  " + rule_b + ",\n]\n# tail\n", "a,b"},
      {"elements on one line with no blanks", "rules=[" + rule_a + "," + rule_b + "]", "a,b"},
      {"multi-line string holding a list's closing brackets",
       "rules = [" + inline_rule("a", ", process_path = \"\"\"x\n]}, {\n]\"\"\"") + ", " + rule_b + "]\n", "a,b"},
      {"literal multi-line string holding a table header",
       table_rule("a", "process_path = '''\n[[rules]]\nid = \"z\"\n'''\n") + table_rule("b"), "a,b"},
      {"comments inside a positional element",
       "rules = [[\"p\", # id\n \"n\", \"\", \"Block\",\n # own line\n true, [\"10.0.0.0\", 8], [\"::1\", 128], "
       "[1, 2], [3, 4], \"Udp\", 4]]\n",
       "p"},
      {"tables and positional elements mixed in one list",
       "rules = [" + rule_a + ", " + std::string(kPositional) + ", " + rule_c + "]\n", "a,p,c"},
      {"a later header extends the last table past another table",
       table_rule("a") + table_rule("b") + "[other]\nx = 1\n[rules.src_port]\nstart = 1\nend = 2\n", "a,b"},
      {"a key named rules inside a rule is not the list", table_rule("a", "rules = [1]\n"), "a"},
      {"other top-level keys around the list", "version = 3\nrules = [" + rule_a + "]\n[meta]\nx = 1\n", "a"},
      {"no list", "version = 3\n", ""},
      {"an empty list", "rules = []\n", ""},
      {"a byte-order mark and CRLF line ends", "\xEF\xBB\xBFrules = [\r\n" + rule_a + ",\r\n" + rule_b + "\r\n]\r\n", "a,b"},

      {"the middle inline element is bad",
       "rules = [\n" + rule_a + ",\n" + inline_rule("b", ", protocol = 7") + ",\n" + rule_c + "\n]\n", "",
       "wanted string or table", 3, 98},
      {"the middle table misses a key", table_rule("a") + "[[rules]]\nid = \"b\"\n" + table_rule("c"), "",
       "missing field `name`", 8, 1},
      {"the middle table is bad in a header that extends it later",
       table_rule("a") + table_rule("b") + "[other]\n[rules.src_port]\nstart = \"x\"\nend = 2\n" + table_rule("c"), "",
       "invalid type: string \"x\", expected u16", 17, 9},
      {"a syntax error after a bad rule wins", "rules = [" + inline_rule("a", ", protocol = 7") + ", {id = ]\n", "",
       "expected a value, found `]`", 1, 117},
      {"the list defined twice", "rules = [" + rule_a + "]\nrules = [" + rule_b + "]\n", "", "duplicate key `rules` in document root",
       2, 1},
      {"tables after an inline list", "rules = [" + rule_a + "]\n" + table_rule("b"), "",
       "duplicate key `rules` in document root", 2, 3},
      {"a table header, not a list", "[rules]\nid = \"a\"\n", "", "invalid type: map, expected a sequence", 1, 1},
      {"dotted keys, not a list", "rules.id = \"a\"\n", "", "invalid type: map, expected a sequence", 0, 0},
      {"a string, not a list", "rules = \"a\"\n", "", "invalid type: string \"a\", expected a sequence", 1, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_as_tree(c.text);
    auto rules = read_rules_document_toml(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(rules.has_value()) << rules.error().message;
      EXPECT_EQ(ids(*rules), c.ids);
      continue;
    }
    ASSERT_FALSE(rules.has_value());
    EXPECT_EQ(rules.error().message, c.message);
    if (c.line == 0) {
      EXPECT_FALSE(rules.error().place.has_value());
    } else {
      ASSERT_TRUE(rules.error().place.has_value());
      EXPECT_EQ(rules.error().place->line, c.line);
      if (c.column != 0) {
        EXPECT_EQ(rules.error().place->column, c.column);
      }
    }
  }
}

TEST(ReadRulesTomlStreaming, ElementTextsSurviveTheirElement) {
  // Each element's texts are freed once its rule is built: the rules must own
  // copies, of long texts (a block of their own) and short ones alike, in
  // both forms.
  const std::string long_text(40'000, 'x');
  std::string inline_list = "rules = [";
  std::string tables;
  for (int i = 0; i < 50; ++i) {
    const std::string id = std::to_string(i);
    const std::string path = i % 7 == 0 ? long_text + id : id;
    inline_list += inline_rule(id, ", process_path = \"" + path + "\"") + ",";
    tables += table_rule(id, "process_path = \"" + path + "\"\n");
  }
  inline_list += "]\n";
  for (const std::string& text : {inline_list, tables}) {
    auto list = read_rules_document_toml(text);
    ASSERT_TRUE(list.has_value()) << list.error().message;
    ASSERT_EQ(list->size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) {
      const std::string id = std::to_string(i);
      EXPECT_EQ((*list)[i].id, id);
      EXPECT_EQ((*list)[i].process_path.view(), i % 7 == 0 ? long_text + id : id);
    }
    // Sized once from the first pass's count.
    EXPECT_EQ(list->capacity(), list->size());
  }
}

TEST(ReadRulesTomlStreaming, OversizedRateIsReadForTheStoreToDropAlone) {
  const std::string text =
      "rules = [" + inline_rule("a") + ", " + inline_rule("big", ", shape_rate_bps = 9223372036854775808") + ", " +
      inline_rule("b") + "]\n";
  expect_same_as_tree(text);
  auto rules = read_rules_document_toml(text);
  ASSERT_TRUE(rules.has_value()) << rules.error().message;
  ASSERT_EQ(ids(*rules), "a,big,b");
  EXPECT_EQ((*rules)[1].shape_rate_bps, 9223372036854775808ull);
}

}  // namespace
}  // namespace quarnel::config::rules_toml_reader_test
