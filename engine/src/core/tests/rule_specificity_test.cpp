#include "core/rule_specificity.h"

#include <gtest/gtest.h>

#include <string>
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

TEST(RuleSpecificity, JsonTermCountsSetValues) {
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
