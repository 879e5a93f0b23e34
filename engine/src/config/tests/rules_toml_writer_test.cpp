#include "config/rules_toml_writer.h"

#include <gtest/gtest.h>

#include "config/tests/rule_test_util.h"

namespace quarnel::config {
namespace {

using testing::full_rule;
using testing::required_only_rule;
using testing::telnet_rule;

std::string render(std::vector<UserRule> rules) {
  auto text = render_rules_toml(rules);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
  return text.value_or("");
}

TEST(RenderRulesToml, EmptyList) { EXPECT_EQ(render({}), "rules = []\n"); }

TEST(RenderRulesToml, RequiredFieldsOnlyGiveSixLines) {
  auto rule = required_only_rule();
  rule.domain = "";
  EXPECT_EQ(render({rule}),
            "[[rules]]\n"
            "id = \"r2\"\n"
            "name = \"Allow all\"\n"
            "domain = \"\"\n"
            "rule_type = \"Allow\"\n"
            "active = false\n"
            "priority = -5\n");
}

TEST(RenderRulesToml, TwoRulesWithSubTablesByteForByte) {
  EXPECT_EQ(render({telnet_rule(), required_only_rule()}),
            "[[rules]]\n"
            "id = \"r1\"\n"
            "name = \"Block telnet\"\n"
            "domain = \"\"\n"
            "rule_type = \"Block\"\n"
            "active = true\n"
            "protocol = \"Tcp\"\n"
            "priority = 10\n"
            "process_path = 'C:\\Windows\\System32\\telnet.exe'\n"
            "bogon = false\n"
            "country_codes = [\n"
            "    \"CN\",\n"
            "    \"RU\",\n"
            "]\n"
            "\n"
            "[rules.dst_port]\n"
            "start = 23\n"
            "end = 23\n"
            "\n"
            "[rules.schedule]\n"
            "days = [\n"
            "    1,\n"
            "    2,\n"
            "    3,\n"
            "]\n"
            "start_minute = 480\n"
            "end_minute = 1020\n"
            "\n"
            "[[rules]]\n"
            "id = \"r2\"\n"
            "name = \"Allow all\"\n"
            "domain = \"global\"\n"
            "rule_type = \"Allow\"\n"
            "active = false\n"
            "priority = -5\n");
}

TEST(RenderRulesToml, EveryFieldInDeclarationOrder) {
  const std::string text = render({full_rule()});
  // Plain lines in declaration order, then the sub-tables in declaration order.
  std::size_t last = 0;
  for (const char* needle :
       {"id = ", "rule_type = \"Block\"", "protocol = \"Tcp\"", "priority = 10",
        "rate_limit_pps = 4294967295", "shape_rate_bps = 9223372036854775807",
        "l7_protocol = \"Memcached\"", "tcp_flags = 1", "direction = \"Inbound\"",
        "country_codes = [", "tls_version_below = 770", "dns_qtype = 771",
        "stun_user_pattern = \"v84*\"", "require_fragmented = ", "l3_protocol = \"EtherIp\"",
        "require_signed = ", "[rules.src_ip]\naddr = \"10.0.0.0\"\nprefix_len = 8\n",
        "[rules.dst_ip]\naddr = \"2001:db8::1\"\nprefix_len = 64\n",
        "[rules.src_port]\nstart = 1024\nend = 80\n", "[rules.dst_port]", "[rules.schedule]"}) {
    auto at = text.find(needle, last);
    ASSERT_NE(at, std::string::npos) << needle << "\n" << text;
    last = at;
  }
}

TEST(RenderRulesToml, ShortArraysStayOnTheKeyLine) {
  auto rule = required_only_rule();
  rule.country_codes = std::vector<std::string>{};
  rule.schedule = RuleSchedule{{6}, 0, 0};
  const std::string text = render({rule});
  EXPECT_NE(text.find("\ncountry_codes = []\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n[rules.schedule]\ndays = [6]\n"), std::string::npos) << text;
  rule.country_codes = std::vector<std::string>{"DE"};
  EXPECT_NE(render({rule}).find("\ncountry_codes = [\"DE\"]\n"), std::string::npos);
}

TEST(RenderRulesToml, ShapeRateAboveLargestTomlIntegerFailsWhole) {
  auto rule = required_only_rule();
  rule.shape_rate_bps = 9223372036854775807ull;
  EXPECT_NE(render({rule}).find("\nshape_rate_bps = 9223372036854775807\n"), std::string::npos);

  rule.shape_rate_bps = 9223372036854775808ull;
  for (auto value : {9223372036854775808ull, ~0ull}) {
    rule.shape_rate_bps = value;
    auto text = render_rules_toml(std::vector<UserRule>{required_only_rule(), rule});
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "out-of-range value for u64 type");
  }
}

TEST(TomlStringText, ChoosesTheStringForm) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"it's", "\"it's\""},
      {"tab\there", "\"tab\\there\""},
      {"\b\f\r", "\"\\b\\f\\r\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001F\\u007F\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      // Backslashes go into literal strings when one can hold the text.
      {"C:\\Temp\\x", "'C:\\Temp\\x'"},
      {"a\\b\tc", "'a\\b\tc'"},
      {"it's C:\\x", "'''\nit's C:\\x'''"},
      {"a\\b\nc", "'''\na\\b\nc'''"},
      {"C:\\x'", "\"C:\\\\x'\""},
      {"a'''\\b", "\"a'''\\\\b\""},
      {"a\\b\rc", "\"a\\\\b\\rc\""},
      // Other texts with line breaks become multi-line basic strings.
      {"one\ntwo", "\"\"\"\none\ntwo\"\"\""},
      {"\"q\"\n\r", "\"\"\"\n\\\"q\\\"\n\\r\"\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(toml_string_text(c.text), c.written) << c.text;
}

TEST(TomlWriterSteps, AbsentFieldsWriteNothing) {
  RuleTomlTable table;
  toml_write_rule_cidr(table, "src_ip", std::nullopt);
  toml_write_rule_port_range(table, "dst_port", std::nullopt);
  toml_write_rule_protocol(table, std::nullopt);
  toml_write_rule_rate_limit_pps(table, std::nullopt);
  ASSERT_TRUE(toml_write_rule_shape_rate_bps(table, std::nullopt));
  toml_write_rule_l7_protocol(table, std::nullopt);
  toml_write_rule_direction(table, std::nullopt);
  toml_write_rule_schedule(table, std::nullopt);
  toml_write_rule_country_codes(table, std::nullopt);
  toml_write_rule_l3_protocol(table, std::nullopt);
  EXPECT_TRUE(table.entries.empty());
  EXPECT_TRUE(table.tables.empty());
  toml_write_rule_priority(table, 0);
  ASSERT_EQ(table.entries.size(), 1u);
  EXPECT_EQ(table.entries[0].key, "priority");
  EXPECT_EQ(table.entries[0].value, "0");
}

}  // namespace
}  // namespace quarnel::config
