#include "commands/rule_commands.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "fake_host.h"
#include "state/app_rule_json.h"
#include "state/validators.h"

namespace quarnel::commands::rule_commands_test {
namespace {

using state::AppUserRule;
using testing::FakeHost;
using testing::RecordedEvent;

AppUserRule rule(std::string id, std::uint32_t priority, bool active = true) {
  AppUserRule r;
  r.id = std::move(id);
  r.name = "rule " + r.id;
  r.rule_type = "Block";
  r.active = active;
  r.priority = priority;
  r.dst_ip = "203.0.113.7";
  return r;
}

std::string add_rule_args(const AppUserRule& r) {
  const std::string list = state::serialize_user_rules(std::span<const AppUserRule>(&r, 1));
  // The list's one element is the rule object.
  return R"({"args":{"rule":)" + list.substr(1, list.size() - 2) + "}}";
}

std::vector<std::pair<std::string, std::uint32_t>> order(const std::vector<AppUserRule>& rules) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& r : rules) out.emplace_back(r.id, r.priority);
  return out;
}

const RecordedEvent kRulesChanged{"rules-changed", "null"};

TEST(RuleCommands, ReorderNamesFirstSkipsUnknownIdsAndKeepsTheRestInOrder) {
  FakeHost host;
  host.shell.rules = {rule("A", 1), rule("B", 2), rule("C", 3)};
  EXPECT_EQ(host.call("reorder_rules", R"({"args":{"rule_ids":["C","nope","A"]}})"), CommandAnswer("3"));
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {{"C", 10}, {"A", 20}, {"B", 30}};
  EXPECT_EQ(order(host.shell.rules), expected);
  ASSERT_EQ(host.rule_commits.size(), 1u);
  EXPECT_EQ(order(host.rule_commits[0]), expected);
  EXPECT_EQ(host.sink.events(), std::vector<RecordedEvent>{kRulesChanged});
}

TEST(RuleCommands, ReorderEdgeCases) {
  struct Case {
    std::vector<AppUserRule> rules;
    std::string ids;
    std::vector<std::pair<std::string, std::uint32_t>> expected;
  };
  const std::vector<Case> cases = {
      // Nothing named: present order renumbered.
      {{rule("x", 5), rule("y", 5), rule("z", 9)}, "[]", {{"x", 10}, {"y", 20}, {"z", 30}}},
      // Named twice: the later place wins, and a number is used each time.
      {{rule("a", 1), rule("b", 2)}, R"(["a","b","a"])", {{"b", 20}, {"a", 30}}},
      // No rules at all.
      {{}, R"(["a"])", {}},
      // An id stored twice: the first such rule takes the named place; the
      // other is neither named nor renumbered with the rest.
      {{rule("a", 1), rule("a", 2), rule("b", 3)}, R"(["a"])", {{"a", 2}, {"a", 10}, {"b", 20}}},
      // A long list of names, most of them unknown, around the known ones.
      {{rule("p", 1), rule("q", 2)}, [] {
         std::string ids = "[";
         for (int i = 0; i < 2000; ++i) ids += "\"n" + std::to_string(i) + "\",";
         return ids + R"("q","p"])";
       }(),
       {{"q", 10}, {"p", 20}}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.shell.rules = c.rules;
    EXPECT_EQ(host.call("reorder_rules", R"({"args":{"rule_ids":)" + c.ids + "}}"),
              CommandAnswer(std::to_string(c.expected.size())));
    EXPECT_EQ(order(host.shell.rules), c.expected) << c.ids;
  }
}

TEST(RuleCommands, ReorderNumbersStopAtTheLargestPriority) {
  EXPECT_EQ(next_rule_priority(10), 20u);
  EXPECT_EQ(next_rule_priority(4294967285u), 4294967295u);
  EXPECT_EQ(next_rule_priority(4294967286u), 4294967295u);
  EXPECT_EQ(next_rule_priority(4294967295u), 4294967295u);
}

TEST(RuleCommands, AddRuleStoresSortsAndAnnounces) {
  FakeHost host;
  host.shell.rules = {rule("a", 10), rule("c", 30)};
  EXPECT_EQ(host.call("add_rule", add_rule_args(rule("b", 20))), CommandAnswer(R"("b")"));
  EXPECT_EQ(order(host.shell.rules),
            (std::vector<std::pair<std::string, std::uint32_t>>{{"a", 10}, {"b", 20}, {"c", 30}}));
  EXPECT_EQ(host.shell.rules_count, 3u);
  // Same id: replaced and moved by its new priority, count unchanged.
  auto moved = rule("a", 40, false);
  EXPECT_EQ(host.call("add_rule", add_rule_args(moved)), CommandAnswer(R"("a")"));
  EXPECT_EQ(order(host.shell.rules),
            (std::vector<std::pair<std::string, std::uint32_t>>{{"b", 20}, {"c", 30}, {"a", 40}}));
  EXPECT_FALSE(host.shell.rules.back().active);
  EXPECT_EQ(host.shell.rules_count, 3u);
  ASSERT_EQ(host.rule_commits.size(), 2u);
  EXPECT_EQ(host.rule_commits[1], host.shell.rules);
  EXPECT_EQ(host.sink.events(), (std::vector<RecordedEvent>{kRulesChanged, kRulesChanged}));
}

TEST(RuleCommands, AddRuleRefusesWhatTheValidatorRefuses) {
  FakeHost host;
  auto bad = rule("a", 1);
  bad.rule_type = "Drop";
  EXPECT_EQ(host.call("add_rule", add_rule_args(bad)),
            std::unexpected(std::string(R"(rule_type must be "Allow" or "Block" (got "Drop"))")));
  auto blank = rule("  ", 1);
  EXPECT_EQ(host.call("add_rule", add_rule_args(blank)), std::unexpected(std::string("rule id must not be empty")));
  auto huge = rule("big", 1);
  huge.name.assign(10 << 20, 'n');
  EXPECT_EQ(host.call("add_rule", add_rule_args(huge)),
            std::unexpected(std::string("name is 10485760 bytes long; a rule's text fields hold at most 4096 bytes")));
  EXPECT_TRUE(host.shell.rules.empty());
  EXPECT_TRUE(host.rule_commits.empty());
  EXPECT_TRUE(host.sink.events().empty());
}

// A rule whose every text is near its bound: about 4 KiB in the listing.
AppUserRule wide_rule(std::string id, std::uint32_t priority) {
  AppUserRule r = rule(std::move(id), priority);
  r.name.assign(state::kMaxRuleTextBytes - r.id.size(), 'n');
  return r;
}

TEST(RuleCommands, ListingBytesAreThoseOfTheListing) {
  std::vector<AppUserRule> rules;
  EXPECT_EQ(state::user_rules_listing_bytes(rules), state::serialize_user_rules(rules).size());
  for (const char* id : {"a", "b\"q\u00e9", "c"}) {
    rules.push_back(wide_rule(id, 5));
    rules.back().country_codes = std::vector<std::string>{"DE", "ch"};
    EXPECT_EQ(state::user_rules_listing_bytes(rules), state::serialize_user_rules(rules).size()) << rules.size();
  }
}

// Rules the validator accepts could still make a list that no rules reply
// can carry, and then nobody could list the rules to delete them: the write
// that would pass the limit is refused, naming it.
TEST(RuleCommands, AddRuleKeepsTheListWithinAReply) {
  FakeHost host;
  const std::size_t per_rule = state::user_rule_listing_bytes(wide_rule("r0000", 1)) + 1;
  const std::size_t fit = (state::max_rules_listing_bytes() - 2) / per_rule;
  for (std::size_t i = 0; i < fit; ++i) host.shell.rules.push_back(wide_rule(fmt::format("r{:04}", i), 1));
  ASSERT_TRUE(state::check_rules_listing_fits(state::user_rules_listing_bytes(host.shell.rules)));
  const auto before = host.shell.rules;

  auto answer = host.call("add_rule", add_rule_args(wide_rule("r9999", 2)));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("the rule list would take ")) << answer.error();
  EXPECT_NE(answer.error().find("over the 8388608-byte limit of a control-pipe reply"), std::string::npos);
  EXPECT_EQ(host.shell.rules, before);
  EXPECT_TRUE(host.rule_commits.empty());

  // Replacing a rule by one of the same size keeps the list's size: allowed;
  // a small new rule still fits in what is left.
  auto same = wide_rule("r0000", 3);
  EXPECT_EQ(host.call("add_rule", add_rule_args(same)), CommandAnswer(R"("r0000")"));
  EXPECT_EQ(host.call("add_rule", add_rule_args(rule("s", 4))), CommandAnswer(R"("s")"));
  EXPECT_EQ(host.shell.rules.size(), fit + 1);
  EXPECT_TRUE(state::check_rules_listing_fits(state::user_rules_listing_bytes(host.shell.rules)));

  // A profile that would be past the limit is refused whole.
  std::vector<AppUserRule> profile = host.shell.rules;
  profile.push_back(wide_rule("r9999", 2));
  std::string args = R"({"args":{"id":"big","rules":)" + state::serialize_user_rules(profile) + "}}";
  auto applied = host.call("apply_profile", args);
  ASSERT_FALSE(applied.has_value());
  EXPECT_TRUE(applied.error().starts_with("profile 'big': the rule list would take ")) << applied.error();
  EXPECT_EQ(host.shell.rules.size(), fit + 1);
}

TEST(RuleCommands, TheStoreHoldsAtMostTenThousandRules) {
  FakeHost host;
  for (std::uint32_t i = 0; i < 9999; ++i) host.shell.rules.push_back(rule("r" + std::to_string(i), i));
  EXPECT_EQ(host.call("add_rule", add_rule_args(rule("new-1", 5))), CommandAnswer(R"("new-1")"));
  EXPECT_EQ(host.shell.rules.size(), 10000u);
  EXPECT_EQ(host.shell.rules_count, 10000u);
  EXPECT_EQ(host.call("add_rule", add_rule_args(rule("new-2", 5))),
            std::unexpected(std::string(
                "rule store is at the hard limit of 10000 rules; delete some before adding more")));
  EXPECT_EQ(host.shell.rules.size(), 10000u);
  EXPECT_EQ(host.rule_commits.size(), 1u);
  // A stored id is replaced even at the limit.
  EXPECT_EQ(host.call("add_rule", add_rule_args(rule("r7", 99999, false))), CommandAnswer(R"("r7")"));
  EXPECT_EQ(host.shell.rules.size(), 10000u);
  EXPECT_EQ(host.shell.rules.back().id, "r7");
  EXPECT_EQ(host.rule_commits.size(), 2u);
}

TEST(RuleCommands, SwitchingAndDeletingUnknownIdsStillCommitsAndAnnounces) {
  FakeHost host;
  host.shell.rules = {rule("a", 10), rule("b", 20)};
  host.shell.rule_hit_counts = {{"a", 4}, {"b", 6}};
  EXPECT_EQ(host.call("set_rule_active", R"({"args":{"rule_id":"b","active":false}})"), CommandAnswer(R"("b")"));
  EXPECT_FALSE(host.shell.rules[1].active);
  EXPECT_EQ(host.call("set_rule_active", R"({"args":{"rule_id":"B","active":false}})"), CommandAnswer(R"("B")"));
  EXPECT_EQ(host.call("delete_rule", R"({"args":{"rule_id":"ghost"}})"), CommandAnswer(R"("ghost")"));
  EXPECT_EQ(host.shell.rules.size(), 2u);
  EXPECT_EQ(host.call("delete_rule", R"({"args":{"rule_id":"a"}})"), CommandAnswer(R"("a")"));
  EXPECT_EQ(order(host.shell.rules), (std::vector<std::pair<std::string, std::uint32_t>>{{"b", 20}}));
  EXPECT_EQ(host.shell.rules_count, 1u);
  EXPECT_EQ(host.shell.rule_hit_counts, (RuleHitCounts{{"b", 6}}));
  EXPECT_EQ(host.rule_commits.size(), 4u);
  EXPECT_EQ(host.sink.events().size(), 4u);
  EXPECT_EQ(host.call("set_rule_active", R"({"args":{"rule_id":"b"}})"),
            std::unexpected(std::string("invalid args `args` for command `set_rule_active`: missing field `active`")));
}

// A rule store that could not be read at start is never saved over: every
// change still reaches the engine and is announced, but the caller is told
// it is not kept instead of being told it succeeded.
TEST(RuleCommands, AChangeTheStoreCannotKeepIsLiveButAnsweredAsNotSaved) {
  const std::string reason = "/data/rules.toml is not saved over: it could not be read at the last load";
  const std::string error = "the change is live in the engine but was not saved, and will be lost at restart: " + reason;
  struct Case {
    std::string command;
    std::string payload;
    std::string answer;  // "": the error above
  };
  const std::vector<Case> cases = {
      {"add_rule", add_rule_args(rule("new", 5)), ""},
      {"set_rule_active", R"({"args":{"rule_id":"a","active":false}})", ""},
      {"delete_rule", R"({"args":{"rule_id":"b"}})", ""},
      {"reorder_rules", R"({"args":{"rule_ids":["b","a"]}})", ""},
      {"apply_profile", R"({"args":{"id":"builtin-work","rules":[]}})",
       "profile 'builtin-work' is live in the engine but its rules were not saved, and will be lost at restart: " + reason},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.shell.rules = {rule("a", 10), rule("b", 20)};
    host.rule_save_failure = reason;
    EXPECT_EQ(host.call(c.command, c.payload), CommandAnswer(std::unexpected(c.answer.empty() ? error : c.answer)))
        << c.command;
    ASSERT_EQ(host.rule_commits.size(), 1u) << c.command;
    EXPECT_EQ(host.rule_commits[0], host.shell.rules) << c.command;
    EXPECT_FALSE(host.sink.events().empty()) << c.command;
  }
  // Saved, the same call answers as before.
  FakeHost host;
  EXPECT_EQ(host.call("add_rule", add_rule_args(rule("new", 5))), CommandAnswer(R"("new")"));
}

TEST(RuleCommands, GetRulesAnswersTheListInOrder) {
  FakeHost host;
  host.shell.rules = {rule("a", 10), rule("b", 20)};
  EXPECT_EQ(host.call("get_rules"), CommandAnswer(state::serialize_user_rules(host.shell.rules)));
  EXPECT_TRUE(host.rule_commits.empty());
}

TEST(RuleCommands, HitCountsComeFromTheEngineOnceItRuns) {
  FakeHost host;
  EXPECT_EQ(host.call("get_rule_hits"), CommandAnswer("{}"));
  host.shell.rule_hit_counts = {{"pipe\"rule", 2}};
  EXPECT_EQ(host.call("get_rule_hits"), CommandAnswer(R"({"pipe\"rule":2})"));
  host.engine_hits = RuleHitCounts{{"a", 18446744073709551615u}, {"b", 0}};
  EXPECT_EQ(host.call("get_rule_hits"), CommandAnswer(R"({"a":18446744073709551615,"b":0})"));
}

TEST(RuleCommands, ConflictPolicyIsOneOfTwoExactNames) {
  FakeHost host;
  host.shell.rules = {rule("a", 10)};
  host.shell.active_profile_id = "work";
  for (std::string_view bad : {"First-Match", "most_specific", ""}) {
    EXPECT_EQ(host.call("set_rule_conflict_policy", R"({"args":{"policy":")" + std::string(bad) + R"("}})"),
              std::unexpected("conflict policy must be one of: first-match, most-specific (got '" + std::string(bad) +
                              "')"));
  }
  EXPECT_TRUE(host.settings_commits.empty());
  auto answer = host.call("set_rule_conflict_policy", R"({"args":{"policy":"most-specific"}})");
  auto expected = state::default_engine_settings();
  expected.conflict_policy = "most-specific";
  common::JsonWriter out;
  state::serialize_engine_settings(expected, out);
  EXPECT_EQ(answer, CommandAnswer(out.text()));
  EXPECT_EQ(host.shell.settings.conflict_policy, "most-specific");
  ASSERT_EQ(host.settings_commits.size(), 1u);
  EXPECT_EQ(host.settings_commits[0].first, expected);
  EXPECT_EQ(host.settings_commits[0].second, std::optional<std::string>("work"));
  // The rules are reinstalled under the new policy; no event of its own.
  EXPECT_EQ(host.rule_commits.size(), 1u);
  EXPECT_TRUE(host.sink.events().empty());
}

}  // namespace
}  // namespace quarnel::commands::rule_commands_test
