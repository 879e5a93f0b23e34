#include "config/rule_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/tests/rule_test_util.h"

namespace quarnel::config {
namespace {

using nlohmann::json;
using testing::full_rule;
using testing::required_only_rule;

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(RuleJsonValue, AbsentFieldsAreNullAndKeysAscend) {
  auto rule = required_only_rule();
  rule.domain = "";
  const json value = rule_to_json_value(rule);
  ASSERT_TRUE(value.is_object());
  ASSERT_EQ(value.size(), 96u);
  const auto keys = keys_of(value);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
            (std::vector<std::string>{"active", "alpn_contains", "amqp_login_pattern"}));
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"ttl_below", "user_name_pattern", "xmpp_jid_pattern"}));
  std::size_t nulls = 0;
  for (const auto& [key, item] : value.items()) nulls += item.is_null();
  EXPECT_EQ(nulls, 90u);
  EXPECT_EQ(value["id"], "r2");
  EXPECT_EQ(value["domain"], "");
  EXPECT_EQ(value["rule_type"], "Allow");
  EXPECT_EQ(value["active"], false);
  EXPECT_TRUE(value["priority"].is_number_integer());
  EXPECT_EQ(value["priority"].get<std::int64_t>(), -5);
  // Every field name is a key.
  for_each_user_rule_field([&](const auto& field) { EXPECT_TRUE(value.contains(field.key)) << field.key; });
}

TEST(RuleJsonValue, SetValuesKeepTheirForm) {
  auto rule = required_only_rule();
  rule.tls_sni = "";
  rule.bogon = false;
  rule.country_codes = std::vector<std::string>{};
  rule.shape_rate_bps = ~0ull;
  rule.l7_protocol = L7Protocol::Unknown;
  rule.src_port = PortRange{443, 443};
  rule.dst_port = PortRange{2000, 1000};
  rule.schedule = RuleSchedule{{9, 0}, 5000, 10};
  const json value = rule_to_json_value(rule);
  EXPECT_EQ(value["tls_sni"], "");
  EXPECT_EQ(value["bogon"], false);
  EXPECT_TRUE(value["country_codes"].is_array());
  EXPECT_TRUE(value["country_codes"].empty());
  EXPECT_TRUE(value["shape_rate_bps"].is_number_unsigned());
  EXPECT_EQ(value["shape_rate_bps"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(value["l7_protocol"], "Unknown");
  EXPECT_EQ(value["src_port"].dump(), R"({"end":443,"start":443})");
  EXPECT_EQ(value["dst_port"].dump(), R"({"end":1000,"start":2000})");
  EXPECT_EQ(value["schedule"].dump(), R"({"days":[9,0],"end_minute":10,"start_minute":5000})");

  rule.country_codes.reset();
  EXPECT_TRUE(rule_to_json_value(rule)["country_codes"].is_null());
}

TEST(RuleJsonValue, AddressObjects) {
  struct Case {
    const char* addr;
    std::uint8_t prefix;
    const char* dumped;
  };
  const Case cases[] = {
      {"10.0.0.0", 8, R"({"addr":"10.0.0.0","prefix_len":8})"},
      {"::1", 128, R"({"addr":"::1","prefix_len":128})"},
      {"0:0:0:0:0:0:0:0", 0, R"({"addr":"::","prefix_len":0})"},
      {"::FFFF:192.0.2.1", 200, R"({"addr":"::ffff:192.0.2.1","prefix_len":200})"},
  };
  for (const auto& c : cases) {
    auto rule = required_only_rule();
    rule.src_ip = CidrNetwork{*parse_ip_address(c.addr), c.prefix};
    EXPECT_EQ(rule_to_json_value(rule)["src_ip"].dump(), c.dumped) << c.addr;
  }
}

TEST(RuleJsonValue, FullRuleHasNoNull) {
  const json value = rule_to_json_value(full_rule());
  EXPECT_EQ(value.size(), 96u);
  for (const auto& [key, item] : value.items()) EXPECT_FALSE(item.is_null()) << key;
  EXPECT_EQ(value["l3_protocol"], "EtherIp");
  EXPECT_EQ(value["direction"], "Inbound");
  EXPECT_EQ(value["protocol"], "Tcp");
  EXPECT_EQ(value["rate_limit_pps"].get<std::uint64_t>(), 4294967295u);
  EXPECT_EQ(value["country_codes"].dump(), R"(["CN","RU"])");
}

}  // namespace
}  // namespace quarnel::config
