#include "config/app_profile_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_read.h"
#include "config/tests/rule_test_util.h"

namespace quarnel::config {
namespace {

constexpr std::string_view kRequiredOnlyProfile = R"JSON([
  {
    "id": "p1",
    "name": "Browser \"main\"",
    "exe_glob": "C:\\Program Files\\*\\chrome.exe",
    "default_action": "Block",
    "rules": [
      {
        "id": "r2",
        "name": "Allow all",
        "domain": "global",
        "rule_type": "Allow",
        "active": false,
        "src_ip": null,
        "dst_ip": null,
        "src_port": null,
        "dst_port": null,
        "protocol": null,
        "priority": -5,
        "process_path": null,
        "rate_limit_pps": null,
        "shape_rate_bps": null,
        "l7_protocol": null,
        "tcp_flags": null,
        "tcp_flags_mask": null,
        "icmp_type": null,
        "direction": null,
        "bogon": null,
        "tls_sni": null,
        "ip_version": null,
        "schedule": null,
        "country_codes": null,
        "payload_pattern": null,
        "ja4_pattern": null,
        "ja4s_pattern": null,
        "icmp_code": null,
        "ip_dscp": null,
        "ttl_below": null,
        "http_host": null,
        "http_method": null,
        "http_path": null,
        "http_user_agent": null,
        "tls_version_below": null,
        "alpn_contains": null,
        "dns_qname": null,
        "dns_qtype": null,
        "ssh_banner_pattern": null,
        "rdp_cookie_pattern": null,
        "snmp_community_pattern": null,
        "dhcp_hostname_pattern": null,
        "sip_uri_pattern": null,
        "service_banner_pattern": null,
        "http_status_pattern": null,
        "kerberos_pattern": null,
        "dns_answer_pattern": null,
        "tls_cert_pattern": null,
        "smb_share_pattern": null,
        "ldap_bind_dn_pattern": null,
        "db_user_pattern": null,
        "radius_user_pattern": null,
        "irc_nick_pattern": null,
        "stomp_login_pattern": null,
        "redis_user_pattern": null,
        "mssql_user_pattern": null,
        "xmpp_jid_pattern": null,
        "mongodb_user_pattern": null,
        "modbus_fn_pattern": null,
        "dnp3_fn_pattern": null,
        "s7comm_fn_pattern": null,
        "iec104_asdu_pattern": null,
        "bacnet_service_pattern": null,
        "enip_command_pattern": null,
        "opcua_endpoint_pattern": null,
        "netbios_name_pattern": null,
        "ipmi_user_pattern": null,
        "memcached_cmd_pattern": null,
        "ssdp_st_pattern": null,
        "dhcpv6_fqdn_pattern": null,
        "tftp_filename_pattern": null,
        "rtsp_url_pattern": null,
        "syslog_host_pattern": null,
        "iscsi_iqn_pattern": null,
        "oracle_service_pattern": null,
        "amqp_login_pattern": null,
        "rsync_module_pattern": null,
        "smb_command_pattern": null,
        "http2_authority_pattern": null,
        "content_class_pattern": null,
        "user_name_pattern": null,
        "ip_options_pattern": null,
        "mqtt_client_pattern": null,
        "coap_uri_pattern": null,
        "stun_user_pattern": null,
        "require_fragmented": null,
        "require_port_protocol_mismatch": null,
        "tcp_opts_fp": null,
        "ja3_pattern": null,
        "ja3s_pattern": null,
        "ja4h_pattern": null,
        "l3_protocol": null,
        "require_from_internet": null,
        "require_unusual_location": null,
        "require_suspicious_lineage": null,
        "require_signed": null
      }
    ],
    "active": true
  }
])JSON";

AppProfile browser_profile() {
  AppProfile p;
  p.id = "p1";
  p.name = "Browser \"main\"";
  p.exe_glob = "C:\\Program Files\\*\\chrome.exe";
  p.default_action = RuleAction::Block;
  p.rules = {testing::required_only_rule()};
  p.active = true;
  return p;
}

std::vector<AppProfile> read_back(std::string_view text) {
  auto r = read_app_profile_list_json(text);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::vector<AppProfile>{};
}

TEST(AppProfileJsonWriter, RuleWithEveryOptionalAbsentShowsAll96Keys) {
  const std::vector<AppProfile> profiles{browser_profile()};
  const std::string text = write_app_profiles_json(profiles);
  EXPECT_EQ(text, kRequiredOnlyProfile);
  EXPECT_EQ(read_back(text), profiles);
}

TEST(AppProfileJsonWriter, EmptyListsAndProfiles) {
  EXPECT_EQ(write_app_profiles_json({}), "[]");
  EXPECT_TRUE(read_back("[]").empty());

  AppProfile bare;
  bare.id = "";
  bare.name = "n";
  bare.exe_glob = "*";
  const std::vector<AppProfile> profiles{bare, bare};
  const std::string text = write_app_profiles_json(profiles);
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"id\": \"\",\n"
            "    \"name\": \"n\",\n"
            "    \"exe_glob\": \"*\",\n"
            "    \"default_action\": \"Allow\",\n"
            "    \"rules\": [],\n"
            "    \"active\": false\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"\",\n"
            "    \"name\": \"n\",\n"
            "    \"exe_glob\": \"*\",\n"
            "    \"default_action\": \"Allow\",\n"
            "    \"rules\": [],\n"
            "    \"active\": false\n"
            "  }\n"
            "]");
  EXPECT_EQ(read_back(text), profiles);
}

TEST(AppProfileJsonWriter, ValueTypesAndEscapes) {
  AppProfile p = browser_profile();
  UserRule rule = testing::full_rule();
  rule.name = std::string("tab\there \x01\x1f\x7f caf\xC3\xA9 a/b", 22);
  rule.src_ip = CidrNetwork{*parse_ip_address("::ffff:1.2.3.4"), 200};
  rule.dst_ip = CidrNetwork{*parse_ip_address("2001:0db8:0:0:1:0:0:1"), 64};
  rule.country_codes = std::vector<std::string>{};
  rule.schedule = RuleSchedule{{}, 1439, 0};
  p.rules = {rule, testing::telnet_rule()};
  const std::vector<AppProfile> profiles{p};
  const std::string text = write_app_profiles_json(profiles);

  for (const char* fragment : {
           "        \"name\": \"tab\\there \\u0001\\u001f\x7f caf\xC3\xA9 a/b\",\n",
           "        \"src_ip\": {\n"
           "          \"addr\": \"::ffff:1.2.3.4\",\n"
           "          \"prefix_len\": 200\n"
           "        },\n",
           "          \"addr\": \"2001:db8::1:0:0:1\",\n",
           "        \"src_port\": {\n"
           "          \"start\": 1024,\n"
           "          \"end\": 80\n"
           "        },\n",
           "        \"protocol\": \"Tcp\",\n",
           "        \"priority\": 10,\n",
           "        \"process_path\": \"C:\\\\Windows\\\\System32\\\\telnet.exe\",\n",
           "        \"rate_limit_pps\": 4294967295,\n",
           "        \"shape_rate_bps\": 9223372036854775807,\n",
           "        \"l7_protocol\": \"Memcached\",\n",
           "        \"direction\": \"Inbound\",\n",
           "        \"bogon\": false,\n",
           "        \"schedule\": {\n"
           "          \"days\": [],\n"
           "          \"start_minute\": 1439,\n"
           "          \"end_minute\": 0\n"
           "        },\n",
           "        \"country_codes\": [],\n",
           "        \"country_codes\": [\n"
           "          \"CN\",\n"
           "          \"RU\"\n"
           "        ],\n",
           "        \"schedule\": {\n"
           "          \"days\": [\n"
           "            1,\n"
           "            2,\n"
           "            3\n"
           "          ],\n",
           "        \"l3_protocol\": \"EtherIp\",\n",
           "        \"require_signed\": null\n"
           "      }\n"
           "    ],\n"
           "    \"active\": true\n"
           "  }\n"
           "]",
       }) {
    EXPECT_NE(text.find(fragment), std::string::npos) << fragment;
  }
  EXPECT_EQ(read_back(text), profiles);
}

// Wraps rule texts into a one-profile document.
std::string profile_with_rules(std::string_view rules) {
  return R"([{"id":"p","name":"n","exe_glob":"*","default_action":"Allow","rules":[)" + std::string(rules) +
         R"(],"active":true}])";
}

constexpr std::string_view kRule = R"("id":"r","name":"n","domain":"d","rule_type":"Block","active":true,"priority":1)";

std::string rule_object(std::string_view extra) {
  return "{" + std::string(kRule) + std::string(extra) + "}";
}

// Eleven positional values, then `more` (which starts with a comma or is empty).
std::string positional_rule(std::string_view more) {
  return R"(["r","n","d","Allow",true,null,null,null,null,null,7)" + std::string(more) + "]";
}

std::string nulls(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += ",null";
  return s;
}

// A document, the expected message, and the text whose end marks the
// expected column (the document is one line).
struct ErrorCase {
  std::string doc;
  std::string message;
  std::string anchor;
  int anchor_from = 0;  // which occurrence: search from the end when -1
};

void expect_errors(std::span<const ErrorCase> cases) {
  for (const auto& c : cases) {
    const auto at = c.anchor_from < 0 ? c.doc.rfind(c.anchor) : c.doc.find(c.anchor);
    ASSERT_NE(at, std::string::npos) << c.anchor;
    const std::string expected = c.message + " at line 1 column " + std::to_string(at + c.anchor.size());
    auto r = read_app_profile_list_json(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().message, expected) << c.doc;
  }
}

TEST(AppProfileJsonReader, DocumentAndProfileErrors) {
  const std::string p4 = R"(["p","n","*","Allow"])";
  const ErrorCase cases[] = {
      {"{}", "invalid type: map, expected a sequence", ""},
      {"[] x", "trailing characters", "[] x"},
      {"[{}]", "missing field `id`", "[{}"},
      {R"([{"id":"p","name":"n","default_action":"Allow","rules":[]}])", "missing field `exe_glob`", "[]}"},
      {R"([{"id":"p","name":"n","exe_glob":"*","default_action":"allow","active":true}])",
       "unknown variant `allow`, expected `Allow` or `Block`", R"("allow")"},
      {R"([{"id":"p","name":"n","exe_glob":"*","default_action":{},"active":true}])", "expected value", "{}"},
      {R"([{"id":"p","name":"n","exe_glob":"*","default_action":{"Block":null,"x":null},"active":true}])",
       "expected value", R"("Block":null)"},
      {R"([{"id":"p","name":"n","exe_glob":"*","default_action":"Block","active":true,"id":"q"}])",
       "duplicate field `id`", R"("id")", -1},
      {"[" + p4 + "]", "invalid length 5, expected struct AppProfile with 6 elements", p4},
      {R"([["p","n","*","Allow",[]]])", "invalid length 5, expected struct AppProfile with 6 elements", "[]]"},
      {R"([["p","n","*","Allow",[],true,1]])", "trailing characters", ",1"},
      {R"([{"id":"p","name":"n","exe_glob":"*","default_action":"Allow","rules":null,"active":true}])",
       "invalid type: null, expected a sequence", "null"},
      {R"(["x"])", "invalid type: string \"x\", expected struct AppProfile", R"("x")"},
      {R"([{"id":"p","name":"n","exe_glob":"*","default_action":"Allow","active":1}])",
       "invalid type: integer `1`, expected a boolean", ":1"},
  };
  expect_errors(cases);

  EXPECT_EQ(read_app_profile_list_json("").error().message, "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read_app_profile_list_json(" \n\t").error().message, "EOF while parsing a value at line 2 column 1");
  EXPECT_EQ(read_app_profile_list_json("\xEF\xBB\xBF[]").error().message, "expected value at line 1 column 1");
}

TEST(AppProfileJsonReader, RuleErrors) {
  const std::string rule96 = positional_rule(nulls(85));
  const ErrorCase cases[] = {
      {profile_with_rules(positional_rule(nulls(86))), "trailing characters", ",n", -1},
      {profile_with_rules(R"(["r","n","d","Allow",true,null,null,null,null,null])"),
       "invalid length 10, expected struct UserRule with 96 elements", "null]"},
      {profile_with_rules("[]"), "invalid length 0, expected struct UserRule with 96 elements", "[[]"},
      {profile_with_rules(positional_rule(",")), "trailing comma", ",]"},
      {profile_with_rules("5"), "invalid type: integer `5`, expected struct UserRule", "[5"},
      {profile_with_rules(R"({"id":"r","name":"n","rule_type":"Allow","active":true})"), "missing field `domain`", "true}"},
      {profile_with_rules(R"({"id":"r","name":"n","domain":"d","rule_type":"Block","active":true,"Priority":1})"),
       "missing field `priority`", ":1}"},
      {profile_with_rules(R"({"id":null})"), "invalid type: null, expected a string", "null"},
      {profile_with_rules(R"({"rule_type":null})"), "expected value", ":n"},
      {profile_with_rules(R"({"priority":null})"), "invalid type: null, expected i32", "null"},
      {profile_with_rules(rule_object(R"(,"tls_sni":null,"tls_sni":[1,)")), "duplicate field `tls_sni`", R"("tls_sni")", -1},
      {profile_with_rules(rule_object(R"(,"ip_dscp":300)")), "invalid value: integer `300`, expected u8", "300"},
      {profile_with_rules(rule_object(R"(,"tcp_flags":1.0)")), "invalid type: floating point `1.0`, expected u8", "1.0"},
      {profile_with_rules(R"({"priority":2147483648})"), "invalid value: integer `2147483648`, expected i32", "2147483648"},
      {profile_with_rules(R"({"priority":1.0})"), "invalid type: floating point `1.0`, expected i32", "1.0"},
      {profile_with_rules(rule_object(R"(,"rate_limit_pps":-1)")), "invalid value: integer `-1`, expected u32", "-1"},
      {profile_with_rules(rule_object(R"(,"src_ip":{"addr":"10.0.0.256","prefix_len":8})")),
       "invalid IP address syntax", R"("10.0.0.256")"},
      {profile_with_rules(rule_object(R"(,"src_ip":{"addr":5,"prefix_len":8})")),
       "invalid type: integer `5`, expected IP address", ":5"},
      {profile_with_rules(rule_object(R"(,"src_ip":["1.2.3.4"])")),
       "invalid length 1, expected struct CidrNetwork with 2 elements", R"("1.2.3.4"])"},
      {profile_with_rules(rule_object(R"(,"dst_port":{"start":1})")), "missing field `end`", ":1}"},
      {profile_with_rules(rule_object(R"(,"dst_port":[1,2,3])")), "trailing characters", ",3"},
      {profile_with_rules(rule_object(R"(,"schedule":[[1],2])")),
       "invalid length 2, expected struct RuleSchedule with 3 elements", "2]"},
      {profile_with_rules(rule_object(R"(,"schedule":"daily")")),
       "invalid type: string \"daily\", expected struct RuleSchedule", R"("daily")"},
      {profile_with_rules(rule_object(R"(,"protocol":"tcp")")),
       "unknown variant `tcp`, expected one of `Tcp`, `Udp`, `Icmp`, `Unknown`", R"("tcp")"},
      {profile_with_rules(rule_object(R"(,"direction":{"In":null})")),
       "unknown variant `In`, expected one of `Outbound`, `Inbound`, `Unknown`", R"("In")"},
      {profile_with_rules(rule_object(R"(,"country_codes":["CN",1])")), "invalid type: integer `1`, expected a string", ",1"},
      {profile_with_rules(rule_object(R"(,"country_codes":"CN")")), "invalid type: string \"CN\", expected a sequence", R"("CN")"},
  };
  expect_errors(cases);
  // Exactly 96 positional values read.
  EXPECT_TRUE(read_app_profile_list_json(profile_with_rules(rule96)));
}

TEST(AppProfileJsonReader, RuleForms) {
  // Object form with unknown keys, null optionals and value types in both forms.
  const std::string doc = profile_with_rules(
      rule_object(R"(,"zzz":{"a":[1,{"b":null}]},"src_is_bogon":true,"src_ip":null,"dst_ip":["2001:db8::1",200],)"
                  R"("src_port":[443,80],"dst_port":{"end":2,"start":1,"extra":[]},"protocol":{"Udp":null},)"
                  R"("schedule":{"days":[9,9],"start_minute":5,"end_minute":1},"l3_protocol":"Banana",)"
                  R"("l7_protocol":"Quic","require_signed":false,"country_codes":[],"shape_rate_bps":9223372036854775807)") +
      "," + positional_rule("") + "," + positional_rule(R"(,"C:\\x.exe",null,5)"));
  auto r = read_app_profile_list_json(doc);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  const auto& rules = (*r)[0].rules;
  ASSERT_EQ(rules.size(), 3u);

  const UserRule& a = rules[0];
  EXPECT_EQ(a.rule_type, RuleAction::Block);
  EXPECT_FALSE(a.src_ip);
  ASSERT_TRUE(a.dst_ip);
  EXPECT_EQ(format_ip_address(a.dst_ip->addr), "2001:db8::1");
  EXPECT_EQ(a.dst_ip->prefix_len, 200);
  EXPECT_EQ(a.src_port, (PortRange{443, 80}));
  EXPECT_EQ(a.dst_port, (PortRange{1, 2}));
  EXPECT_EQ(a.protocol, Protocol::Udp);
  EXPECT_EQ(a.schedule, (RuleSchedule{{9, 9}, 5, 1}));
  EXPECT_EQ(a.l3_protocol, L3Protocol::Unknown);
  EXPECT_EQ(a.l7_protocol, L7Protocol::Quic);
  EXPECT_EQ(a.require_signed, false);
  EXPECT_FALSE(a.require_from_internet);
  ASSERT_TRUE(a.country_codes);
  EXPECT_TRUE(a.country_codes->empty());
  EXPECT_EQ(a.shape_rate_bps, 9223372036854775807ull);

  const UserRule& b = rules[1];
  EXPECT_EQ(b.priority, 7);
  EXPECT_FALSE(b.process_path);
  EXPECT_FALSE(b.country_codes);
  const UserRule& c = rules[2];
  EXPECT_EQ(c.process_path, "C:\\x.exe");
  EXPECT_FALSE(c.rate_limit_pps);
  EXPECT_EQ(c.shape_rate_bps, 5u);

  // A profile without `rules` has none; the positional form may stop before them.
  auto bare = read_app_profile_list_json(
      R"([{"active":false,"exe_glob":"*","default_action":{"Block":null},"name":"n","id":"p"},["q","m","*","Allow",[],true]])");
  ASSERT_TRUE(bare) << bare.error().message;
  ASSERT_EQ(bare->size(), 2u);
  EXPECT_TRUE((*bare)[0].rules.empty());
  EXPECT_EQ((*bare)[0].default_action, RuleAction::Block);
  EXPECT_EQ((*bare)[1].id, "q");
  EXPECT_TRUE((*bare)[1].active);
}

TEST(AppProfileJsonReader, NestingLimit) {
  const auto doc = [](int levels) {
    // list, profile, then arrays under an unknown key
    const std::string head = R"([{"id":"p","name":"n","exe_glob":"*","default_action":"Allow","active":true,"x":)";
    const auto n = static_cast<std::size_t>(levels - 2);
    return std::pair{head + std::string(n, '[') + std::string(n, ']') + "}]", head.size()};
  };
  EXPECT_TRUE(read_app_profile_list_json(doc(127).first));
  const auto [deep, head] = doc(128);
  EXPECT_EQ(read_app_profile_list_json(deep).error().message,
            "recursion limit exceeded at line 1 column " + std::to_string(head + 126));
}

TEST(L7ProtocolJson, NamesNullAndObjectForm) {
  const auto read = [](std::string_view text) -> std::string {
    common::JsonReader reader(text);
    auto p = read_l7_protocol_json(reader);
    if (!p) return common::json_error_text(p.error());
    if (auto st = reader.finish(); !st) return st.error().text();
    return std::string(enum_name(*p));
  };
  EXPECT_EQ(read(R"("Ssh")"), "Ssh");
  EXPECT_EQ(read(R"( {"Http3": null} )"), "Http3");
  EXPECT_EQ(read("null"), "expected value at line 1 column 1");
  EXPECT_EQ(read(R"("Ssh" x)"), "trailing characters at line 1 column 7");
  const std::string wrong_case = read(R"("ssh")");
  EXPECT_TRUE(wrong_case.starts_with("unknown variant `ssh`, expected one of `Http`, `Https`, `Http2`, ")) << wrong_case;
  EXPECT_TRUE(wrong_case.ends_with(", `InfluxDb`, `Memcached`, `Unknown` at line 1 column 5")) << wrong_case;

  common::JsonReader null_reader(" null");
  auto absent = read_optional_l7_protocol_json(null_reader);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  common::JsonReader name_reader(R"("Quic")");
  auto present = read_optional_l7_protocol_json(name_reader);
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, L7Protocol::Quic);
  common::JsonReader bad_reader("1");
  auto bad = read_optional_l7_protocol_json(bad_reader);
  ASSERT_FALSE(bad);
  EXPECT_EQ(common::json_error_text(bad.error()), "expected value at line 1 column 1");
}

TEST(UserRuleJsonMap, ReadsOneObject) {
  const std::string text = rule_object(R"(,"bogon":false)") + " ,";
  common::JsonReader reader(text);
  auto rule = read_user_rule_json_map(reader);
  ASSERT_TRUE(rule) << rule.error().message;
  EXPECT_EQ(rule->bogon, false);
  EXPECT_EQ(rule->rule_type, RuleAction::Block);
  EXPECT_EQ(reader.peek_nonspace(), ',');

  common::JsonReader list(R"(["r","n","d","Allow",true,null,null,null,null,null,1])");
  auto refused = read_user_rule_json_map(list);
  ASSERT_FALSE(refused);
  EXPECT_EQ(common::json_error_text(refused.error()), "invalid type: sequence, expected struct UserRule at line 1 column 0");
}

TEST(RuleListJson, ReadsTheRulesValue) {
  const std::string text = "[" + rule_object("") + "," + positional_rule("") + "] tail";
  common::JsonReader reader(text);
  auto rules = read_rule_list_json(reader);
  ASSERT_TRUE(rules) << rules.error().message;
  EXPECT_EQ(rules->size(), 2u);
  common::JsonReader null_reader("null");
  auto refused = read_rule_list_json(null_reader);
  ASSERT_FALSE(refused);
  EXPECT_EQ(common::json_error_text(refused.error()), "invalid type: null, expected a sequence at line 1 column 4");
}

}  // namespace
}  // namespace quarnel::config
