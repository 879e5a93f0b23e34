#include "state/app_rule_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "state/sorted_json.h"
#include "state/tests/rule_generator.h"

namespace quarnel::state {
namespace {

using nlohmann::json;

AppUserRule minimal_rule() { return testing_rules::minimal_rule(7); }

json minimal_object() {
  return json{{"id", "r1"}, {"name", "one"}, {"rule_type", "Block"}, {"domain", ""}, {"active", true}, {"priority", 7}};
}

std::string read_error(const json& value) {
  auto r = deserialize_user_rule(value);
  EXPECT_FALSE(r.has_value());
  return r ? std::string() : r.error().message;
}

TEST(AppRuleJson, MinimalRuleWritesTheFourteenKeys) {
  std::vector<AppUserRule> rules{minimal_rule()};
  EXPECT_EQ(serialize_user_rules(rules),
            R"([{"id":"r1","name":"one","rule_type":"Block","domain":"","active":true,"priority":7,)"
            R"("src_ip":null,"dst_ip":null,"src_port":null,"dst_port":null,"protocol":null,)"
            R"("process_path":null,"ldap_bind_dn_pattern":null,"db_user_pattern":null}])");
  rules[0].acknowledge_unenforceable = true;
  EXPECT_EQ(serialize_user_rules(rules),
            R"([{"id":"r1","name":"one","rule_type":"Block","domain":"","active":true,"priority":7,)"
            R"("src_ip":null,"dst_ip":null,"src_port":null,"dst_port":null,"protocol":null,)"
            R"("process_path":null,"acknowledge_unenforceable":true,"ldap_bind_dn_pattern":null,)"
            R"("db_user_pattern":null}])");
}

TEST(AppRuleJson, SortedFormPrintsKeysSorted) {
  std::vector<AppUserRule> rules{minimal_rule()};
  rules[0].dst_port = AppPortRange{443, 444};
  rules[0].time_window = TimeWindow{{1, 2}, 480, 1020};
  EXPECT_EQ(sorted_json_text(rules),
            R"([{"active":true,"db_user_pattern":null,"domain":"","dst_ip":null,"dst_port":{"max":444,"min":443},)"
            R"("id":"r1","ldap_bind_dn_pattern":null,"name":"one","priority":7,"process_path":null,)"
            R"("protocol":null,"rule_type":"Block","src_ip":null,"src_port":null,)"
            R"("time_window":{"days":[1,2],"end_min":1020,"start_min":480}}])");
  EXPECT_EQ(serialize_user_rules({}), "[]");
  EXPECT_EQ(sorted_json_text(std::vector<AppUserRule>{}), "[]");
}

TEST(AppRuleJson, RequiredKeysAreRefusedInDeclarationOrder) {
  for (const char* key : {"id", "name", "rule_type", "domain", "active", "priority"}) {
    json v = minimal_object();
    v.erase(key);
    EXPECT_EQ(read_error(v), std::string("missing field `") + key + "`") << key;
  }
  auto r = deserialize_user_rule(minimal_object());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, minimal_rule());
}

TEST(AppRuleJson, NumericRangesAndTypes) {
  struct Case {
    const char* key;
    json value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"priority", -1, false},
      {"priority", 4294967296ull, false},
      {"priority", 4294967295ull, true},
      {"priority", 1.5, false},
      {"active", "true", false},
      {"id", nullptr, false},
      {"src_port", nullptr, true},
      {"src_port", json{{"min", 1}}, false},
      {"src_port", json{{"min", 8080}, {"max", 80}}, true},
      {"src_port", json{{"min", 70000}, {"max", 80}}, false},
      {"src_port", json{{"min", 1}, {"max", 2}, {"other", json{{"x", 1}}}}, true},
      {"time_window", json{{"days", json::array()}, {"start_min", 1320}, {"end_min", 360}}, true},
      {"time_window", json{{"days", {256}}, {"start_min", 1}, {"end_min", 2}}, false},
      {"time_window", json::array({json::array({1}), 1, 2}), true},
      {"time_window", json::array({json::array({1}), 1}), false},
      {"country_codes", json{"de", 1}, false},
      {"unknown_key", json{{"deep", {1, 2}}}, true},
  };
  for (const auto& c : cases) {
    json v = minimal_object();
    v[c.key] = c.value;
    auto r = deserialize_user_rule(v);
    EXPECT_EQ(r.has_value(), c.ok) << c.key << " = " << c.value.dump() << (r ? "" : ": " + r.error().message);
  }
  json v = minimal_object();
  v["src_port"] = json{{"min", 1}};
  EXPECT_EQ(read_error(v), "missing field `max`");
  v = minimal_object();
  v["time_window"] = json::array({json::array({1}), 1});
  EXPECT_EQ(read_error(v), "invalid length 2, expected struct TimeWindow with 3 elements");
  v = minimal_object();
  v["src_port"] = json::array({1});
  EXPECT_EQ(read_error(v), "invalid length 1, expected struct PortRange with 2 elements");
  v = minimal_object();
  v["src_port"] = "80";
  EXPECT_NE(read_error(v).find("struct PortRange"), std::string::npos);
}

TEST(AppRuleJson, ArrayFormLengths) {
  const json object = json::parse(serialize_user_rules(std::vector<AppUserRule>{minimal_rule()}))[0];
  json array = json::array();
  for_each_app_rule_field([&](const auto& field) {
    const std::string key(field.key);
    array.push_back(object.contains(key) ? object[key] : (key == "acknowledge_unenforceable" ? json(false) : json()));
  });
  ASSERT_EQ(array.size(), 97u);
  auto r = deserialize_user_rule(array);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, minimal_rule());

  json shorter = array;
  shorter.erase(shorter.end() - 1);
  EXPECT_EQ(read_error(shorter), "invalid length 96, expected struct UserRule with 97 elements");
  json longer = array;
  longer.push_back(nullptr);
  EXPECT_EQ(read_error(longer), "invalid length 98, expected fewer elements in array");
  EXPECT_EQ(read_error(json("rule")), R"(invalid type: string "rule", expected struct UserRule)");
}

TEST(AppRuleJson, ListsAndProfiles) {
  auto bad_list = deserialize_user_rule_list(minimal_object());
  ASSERT_FALSE(bad_list.has_value());
  EXPECT_NE(bad_list.error().message.find("a sequence"), std::string::npos);

  json second = minimal_object();
  second.erase("priority");
  EXPECT_FALSE(deserialize_user_rule_list(json::array({minimal_object(), second})).has_value());

  json profile{{"id", "p"}, {"name", "P"}, {"exe_glob", "*chrome*"}, {"default_action", "Block"}, {"active", true}};
  auto profiles = deserialize_app_profile_list(json::array({profile}));
  ASSERT_TRUE(profiles.has_value()) << profiles.error().message;
  EXPECT_TRUE((*profiles)[0].rules.empty());
  EXPECT_EQ(serialize_app_profiles(*profiles),
            R"([{"id":"p","name":"P","exe_glob":"*chrome*","default_action":"Block","rules":[],"active":true}])");

  profile.erase("active");
  auto missing = deserialize_app_profile_list(json::array({profile}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `active`");
  auto short_array = deserialize_app_profile_list(json::array({json::array({"p", "P", "g", "Allow", json::array()})}));
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().message, "invalid length 5, expected struct AppProfileDto with 6 elements");

  EXPECT_EQ(take_bool_field(nullptr).error().message, "value is missing");
  EXPECT_EQ(take_profile_rules_field(nullptr).error().message, "value is missing");
  const json t = true;
  EXPECT_TRUE(*take_bool_field(&t));
}

TEST(AppRuleJson, TextReaders) {
  {
    common::JsonReader reader(R"( {"days":[],"start_min":1320,"end_min":360,"x":[1]} )");
    auto w = read_time_window_json(reader);
    ASSERT_TRUE(w.has_value()) << w.error().message;
    ASSERT_TRUE(w->has_value());
    EXPECT_EQ(**w, (TimeWindow{{}, 1320, 360}));
    AppUserRule r = minimal_rule();
    r.time_window = **w;
    EXPECT_NE(serialize_user_rules(std::vector<AppUserRule>{r}).find(R"("time_window":{"days":[],"start_min":1320,"end_min":360})"),
              std::string::npos);
  }
  {
    common::JsonReader reader("null");
    auto w = read_time_window_json(reader);
    ASSERT_TRUE(w.has_value());
    EXPECT_FALSE(w->has_value());
  }
  {
    common::JsonReader reader(R"({"days":[],"days":[],"start_min":1,"end_min":2})");
    auto w = read_time_window_json(reader);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message, "duplicate field `days`");
  }
  {
    common::JsonReader reader(R"(["US","de"])");
    auto l = read_optional_string_list_json(reader);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(**l, (std::vector<std::string>{"US", "de"}));
  }
  {
    common::JsonReader reader(R"("US")");
    auto l = read_json_string_list(reader);
    ASSERT_FALSE(l.has_value());
    EXPECT_NE(l.error().message.find("a sequence"), std::string::npos);
  }
}

TEST(AppRuleJson, GeneratedRulesRoundTripInBothForms) {
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 300; ++i) {
    std::vector<AppUserRule> rules{testing_rules::random_app_rule(rng), testing_rules::random_app_rule(rng)};
    const std::string text = serialize_user_rules(rules);
    auto from_text = deserialize_user_rule_list(json::parse(text));
    ASSERT_TRUE(from_text.has_value()) << from_text.error().message << "\n" << text;
    EXPECT_EQ(*from_text, rules) << text;
    // Sorted keys hold the same members.
    const std::string sorted = sorted_json_text(rules);
    auto from_sorted = deserialize_user_rule_list(json::parse(sorted));
    ASSERT_TRUE(from_sorted.has_value()) << from_sorted.error().message;
    EXPECT_EQ(*from_sorted, rules);
    EXPECT_EQ(json::parse(text), json::parse(sorted));
    EXPECT_EQ(json::parse(text).dump(), sorted);
  }
}

}  // namespace
}  // namespace quarnel::state
