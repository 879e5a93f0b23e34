#include "state/rule_bridge.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "state/tests/rule_generator.h"

namespace quarnel::state {
namespace {

using config::UserRule;

AppUserRule base_rule() { return testing_rules::minimal_rule(10); }

UserRule to_engine(const AppUserRule& r) { return user_rule_to_engine_rule(r); }
AppUserRule round_trip(const AppUserRule& r) { return engine_rule_to_user_rule(to_engine(r)); }

TEST(RuleBridge, ProtocolNames) {
  struct Case {
    const char* text;
    std::optional<config::Protocol> want;
  };
  const Case cases[] = {{"Tcp", config::Protocol::Tcp},  {"tcp", config::Protocol::Tcp},   {"TCP", config::Protocol::Tcp},
                        {"udp", config::Protocol::Udp},  {"ICMP", config::Protocol::Icmp}, {"tCp", std::nullopt},
                        {"uDp", std::nullopt},           {"ANY", std::nullopt},            {"Unknown", std::nullopt},
                        {" tcp", std::nullopt},          {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_protocol_name(c.text), c.want) << c.text;
}

TEST(RuleBridge, DifferingFieldsConvertBothWays) {
  AppUserRule r = base_rule();
  r.rule_type = "allow";
  EXPECT_EQ(to_engine(r).rule_type, config::RuleAction::Block);
  r.rule_type = "Allow";
  EXPECT_EQ(to_engine(r).rule_type, config::RuleAction::Allow);
  EXPECT_EQ(round_trip(r).rule_type, "Allow");

  r.src_ip = "10.0.0.5";
  EXPECT_EQ(round_trip(r).src_ip, "10.0.0.5/32");
  r.src_ip = "192.168.1.7/24";
  EXPECT_EQ(to_engine(r).src_ip->prefix_len, 24);
  EXPECT_EQ(round_trip(r).src_ip, "192.168.1.7/24");
  r.dst_ip = "2001:0db8:0:0::1";
  EXPECT_EQ(round_trip(r).dst_ip, "2001:db8::1/128");
  r.src_ip = "10.0.0.1/40";
  EXPECT_EQ(to_engine(r).src_ip->prefix_len, 40);

  r.protocol = "udp";
  EXPECT_EQ(to_engine(r).protocol, config::Protocol::Udp);
  EXPECT_EQ(round_trip(r).protocol, "Udp");
  r.protocol = "ANY";
  EXPECT_EQ(round_trip(r).protocol, std::nullopt);

  r.direction = "INBOUND";
  EXPECT_EQ(to_engine(r).direction, std::nullopt);
  r.direction = "inbound";
  EXPECT_EQ(to_engine(r).direction, config::Direction::Inbound);
  EXPECT_EQ(round_trip(r).direction, "Inbound");

  r.l7_protocol = "Http";
  EXPECT_EQ(to_engine(r).l7_protocol, config::L7Protocol::Http);
  for (const char* bad : {"http", "Ht\"tp", "Http\"", ""}) {
    r.l7_protocol = bad;
    EXPECT_EQ(to_engine(r).l7_protocol, std::nullopt) << bad;
  }
  r.l7_protocol = "DnsOverTls";
  EXPECT_EQ(round_trip(r).l7_protocol, "DnsOverTls");

  r.l3_protocol = 47;
  EXPECT_EQ(to_engine(r).l3_protocol, config::L3Protocol::Gre);
  EXPECT_EQ(round_trip(r).l3_protocol, 47);
  r.l3_protocol = 200;
  EXPECT_EQ(to_engine(r).l3_protocol, config::L3Protocol::Unknown);
  EXPECT_EQ(round_trip(r).l3_protocol, 255);

  r.dst_port = AppPortRange{8080, 80};
  EXPECT_EQ(to_engine(r).dst_port, (config::PortRange{8080, 80}));
  EXPECT_EQ(round_trip(r).dst_port, r.dst_port);

  r.time_window = TimeWindow{{1, 2}, 480, 1020};
  EXPECT_EQ(to_engine(r).schedule, (config::RuleSchedule{{1, 2}, 480, 1020}));
  EXPECT_EQ(round_trip(r).time_window, r.time_window);

  r.acknowledge_unenforceable = true;
  EXPECT_FALSE(round_trip(r).acknowledge_unenforceable);
}

TEST(RuleBridge, PriorityNeverWrapsNegative) {
  common::testing::LogCapture logs;
  AppUserRule r = base_rule();
  r.priority = 2147483647u;
  EXPECT_EQ(to_engine(r).priority, 2147483647);
  EXPECT_TRUE(logs.lines().empty());
  r.priority = 4294967295u;
  EXPECT_EQ(to_engine(r).priority, 2147483647);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("priority 4294967295 of rule 'r1' is above 2147483647"), std::string::npos);

  UserRule engine = to_engine(base_rule());
  engine.priority = -5;
  EXPECT_EQ(engine_rule_to_user_rule(std::move(engine)).priority, 0u);
}

TEST(RuleBridge, BadAddressesWarnEveryConversion) {
  common::testing::LogCapture logs;
  for (const char* text : {"", " 10.0.0.1", "10.0.0.1/x"}) {
    AppUserRule r = base_rule();
    r.src_ip = text;
    EXPECT_EQ(to_engine(r).src_ip, std::nullopt) << text;
    EXPECT_EQ(to_engine(r).src_ip, std::nullopt) << text;
  }
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find("[rule-bridge]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("bad CIDR '': invalid IP '': "), std::string::npos) << lines[0];
  EXPECT_NE(lines[4].find("bad CIDR '10.0.0.1/x': invalid prefix 'x': "), std::string::npos) << lines[4];
}

TEST(RuleBridge, ListsKeepOrder) {
  EXPECT_TRUE(user_rules_to_engine_rules({}).empty());
  std::vector<AppUserRule> rules{base_rule(), base_rule()};
  rules[1].id = "r2";
  rules[1].priority = 1;
  auto out = user_rules_to_engine_rules(rules);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "r1");
  EXPECT_EQ(out[1].id, "r2");
}

TEST(RuleBridge, GeneratedRulesAreSkipped) {
  std::vector<UserRule> rules;
  for (const char* id : {"auto-block-7", "lockdown-1", "ioc-block-9", "Lockdown-1", "lockdown", "ioc-block", "x"}) {
    UserRule r;
    r.id = id;
    rules.push_back(r);
  }
  UserRuleCursor cursor{rules};
  std::vector<std::string> seen;
  while (auto r = next_non_generated_rule(cursor)) seen.push_back(r->id);
  EXPECT_EQ(seen, (std::vector<std::string>{"Lockdown-1", "lockdown", "ioc-block", "x"}));
  EXPECT_EQ(cursor.next, rules.size());
  EXPECT_FALSE(next_non_generated_rule(cursor).has_value());
}

// Desktop rules whose texts are already in the engine's normal forms come
// back unchanged; an engine rule comes back unchanged except for the
// normalisations the bridge documents.
TEST(RuleBridge, GeneratedRulesRoundTrip) {
  std::mt19937_64 rng(7);
  const char* protocols[] = {"Tcp", "Udp", "Icmp"};
  const char* directions[] = {"Inbound", "Outbound", "Unknown"};
  const char* l7[] = {"Http", "DnsOverTls", "Ssh", "Unknown"};
  const char* addresses[] = {"10.0.0.0/8", "192.168.1.7/24", "::1/128", "2001:db8::/32"};
  const std::uint8_t l3[] = {1, 6, 17, 47, 97, 137, 255};
  for (int i = 0; i < 300; ++i) {
    AppUserRule r = testing_rules::random_app_rule(rng);
    r.rule_type = rng() % 2 ? "Allow" : "Block";
    r.priority &= kMaxEnginePriority;
    r.acknowledge_unenforceable = false;
    auto pick = [&](auto& field, const auto& pool) {
      if (field) field = pool[rng() % std::size(pool)];
    };
    pick(r.protocol, protocols);
    pick(r.direction, directions);
    pick(r.l7_protocol, l7);
    pick(r.src_ip, addresses);
    pick(r.dst_ip, addresses);
    pick(r.l3_protocol, l3);
    UserRule engine = to_engine(r);
    EXPECT_EQ(engine_rule_to_user_rule(UserRule(engine)), r);
    EXPECT_EQ(to_engine(engine_rule_to_user_rule(UserRule(engine))), engine);
  }
}

}  // namespace
}  // namespace quarnel::state
