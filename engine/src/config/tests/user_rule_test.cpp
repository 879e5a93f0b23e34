#include "config/user_rule.h"

#include <gtest/gtest.h>

namespace quarnel::config {
namespace {

TEST(UserRuleFields, MatcherFindsEveryKeyAtItsIndex) {
  std::size_t index = 0;
  for_each_user_rule_field([&](const auto& field) {
    EXPECT_EQ(match_user_rule_field(field.key), index) << field.key;
    EXPECT_EQ(user_rule_field_key(index), field.key);
    ++index;
  });
  EXPECT_EQ(index, 96u);
}

TEST(UserRuleFields, DeclarationOrderLandmarks) {
  struct Case {
    const char* key;
    std::size_t index;
  };
  const Case cases[] = {{"id", 0},          {"name", 1},           {"domain", 2},
                        {"rule_type", 3},   {"active", 4},         {"src_ip", 5},
                        {"dst_port", 8},    {"protocol", 9},       {"priority", 10},
                        {"process_path", 11}, {"shape_rate_bps", 13}, {"schedule", 22},
                        {"country_codes", 23}, {"stun_user_pattern", 84}, {"l3_protocol", 91},
                        {"require_signed", 95}};
  for (const auto& c : cases) EXPECT_EQ(match_user_rule_field(c.key), c.index) << c.key;
}

TEST(UserRuleFields, MatcherIgnoresNearMisses) {
  const char* cases[] = {"Priority", "priority ", "priorit", "", "time_window",
                         "acknowledge_unenforceable", "src_is_bogon", "ID", "zzz"};
  for (const char* key : cases) EXPECT_FALSE(match_user_rule_field(key).has_value()) << key;
}

TEST(UserRuleFields, PresenceOfFields) {
  std::size_t required = 0, positional = 0;
  for_each_user_rule_field([&](const auto& field) {
    if (field.presence == RuleFieldPresence::Required) ++required;
    if (field.presence == RuleFieldPresence::OptionalPositional) ++positional;
  });
  EXPECT_EQ(required, 6u);
  EXPECT_EQ(positional, 5u);
  for (auto key : user_rule_required_keys) {
    auto index = match_user_rule_field(key);
    ASSERT_TRUE(index);
    EXPECT_LT(*index, user_rule_min_positional_length);
  }
}

TEST(UserRuleSort, StableByAscendingPriority) {
  std::vector<UserRule> rules(4);
  rules[0].id = "a"; rules[0].priority = 5;
  rules[1].id = "b"; rules[1].priority = -1;
  rules[2].id = "c"; rules[2].priority = 5;
  rules[3].id = "d"; rules[3].priority = 0;
  sort_user_rules_by_priority(rules);
  std::string order;
  for (const auto& r : rules) order += r.id;
  EXPECT_EQ(order, "bdac");

  // Longer cycles, equal priorities kept in order, reversed and sorted lists.
  struct Case {
    std::vector<int> priorities;  // the rules' ids are their first positions
    std::string order;
  };
  const Case cases[] = {
      {{3, 1, 2, 0, 6, 5, 4}, "3120654"},
      {{2, 2, 1, 1, 0, 0}, "452301"},
      {{5, 4, 3, 2, 1, 0}, "543210"},
      {{0, 1, 1, 2}, "0123"},
      {{1, 0, 1, 0, 1, 0}, "135024"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::vector<UserRule> list(c.priorities.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      list[i].id = std::to_string(i);
      list[i].priority = c.priorities[i];
      list[i].process_path = "p" + std::to_string(i);  // moves carry what the rule holds
    }
    sort_user_rules_by_priority(list);
    std::string got;
    for (const auto& r : list) {
      got += r.id;
      EXPECT_EQ(r.process_path.view(), "p" + r.id);
    }
    EXPECT_EQ(got, c.order);
  }
}

}  // namespace
}  // namespace quarnel::config
