// The automatic-response commands over the fake host, whose responder feeds
// a live rule list of its own: the status record, the switches reaching the
// live policy (and deciding what a later hit does), and a revert taking
// exactly its rule out of the list with its "auto-response" event.
#include "commands/auto_response_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/detection/auto_responder.h"
#include "bridge/tests/event_id.h"
#include "fake_host.h"

namespace quarnel::commands {
namespace {

using testing::FakeHost;
// One JSON type for the whole file: the status's key order is checked, and
// each JSON type a unit of tests uses compiles its own parser and writer.
using Json = nlohmann::ordered_json;

std::vector<std::string> live_ids(const FakeHost& host) {
  std::vector<std::string> ids;
  for (const auto& r : *host.live_rules->load()) ids.push_back(r.id);
  return ids;
}

std::vector<std::string> auto_response_payloads(const FakeHost& host) {
  std::vector<std::string> out;
  for (const auto& e : host.sink.events())
    if (e.name == "auto-response") out.push_back(e.payload);
  return out;
}

// A qualifying hit of ssh-brute-force from `source`.
void hit(FakeHost& host, std::string_view source) {
  host.responder.respond("ssh-brute-force", "SSH Brute Force", source, "High", 10, &host.sink);
}

constexpr std::string_view kRuleA = "auto-block-ssh-brute-force-203.0.113.9";
constexpr std::string_view kRuleB = "auto-block-ssh-brute-force-2001:db8::7";

TEST(AutoResponseStatus, DefaultsAndWhenTheEngineCountsAsActive) {
  struct Case {
    bool running;
    std::string_view source;
    bool active;
  };
  const std::vector<Case> cases{
      {true, "engine", true}, {false, "engine", false}, {true, "pipe", false}, {true, "conntrack", false}};
  for (const auto& c : cases) {
    FakeHost host;
    host.shell.status.engine_running = c.running;
    host.shell.status.data_source = c.source;
    host.shell.auto_response_kill_switch = true;  // whatever the switches say
    host.shell.auto_response_enforcement = true;
    EXPECT_EQ(host.call("get_auto_response_status"),
              CommandAnswer(std::string(R"({"engine_active":)") + (c.active ? "true" : "false") +
                            R"(,"enforcement_enabled":true,"kill_switch":true,"evaluated":0,"enforced":0,)"
                            R"("withheld_observe_only":0,"active_rules":[],"detector_actions":{}})"))
        << c.source;
  }
}

TEST(AutoResponseEnforcement, SwitchesReachTheLivePolicyAndDecideLaterHits) {
  FakeHost host;
  host.shell.detector_actions = {{"ssh-brute-force", "block"}};
  host.shell.auto_response_kill_switch = true;
  struct Step {
    std::string payload;
    bool enforcement, kill_switch;
  };
  const std::vector<Step> steps{
      {R"({"args":{"enabled":true}})", true, true},  // an absent kill switch stays
      {R"({"args":{"enabled":true,"kill_switch":null}})", true, true},
      {R"({"args":{"enabled":false,"kill_switch":false}})", false, false},
      {R"({"args":{"enabled":true,"kill_switch":false}})", true, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.payload);
    ASSERT_EQ(host.call("set_auto_response_enforcement", s.payload), CommandAnswer("null"));
    EXPECT_EQ(host.shell.auto_response_enforcement, s.enforcement);
    EXPECT_EQ(host.shell.auto_response_kill_switch, s.kill_switch);
    const auto live = host.responder.status();
    EXPECT_EQ(live.enforcement_enabled, s.enforcement);
    EXPECT_EQ(live.kill_switch, s.kill_switch);
  }
  EXPECT_TRUE(host.sink.events().empty()) << "the switch itself announces nothing";
  EXPECT_EQ(host.responder_reached_under_shell, 0);

  // Enforcement on: a hit puts a rule into the engine's list.
  hit(host, "203.0.113.9");
  EXPECT_EQ(live_ids(host), std::vector<std::string>{std::string(kRuleA)});
  auto events = auto_response_payloads(host);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("kind":"enforced")"), std::string::npos) << events[0];

  // Enforcement off: the next qualifying hit is only reported as withheld.
  ASSERT_EQ(host.call("set_auto_response_enforcement", R"({"args":{"enabled":false}})"), CommandAnswer("null"));
  hit(host, "198.51.100.77");
  events = auto_response_payloads(host);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].find(R"("kind":"withheld")"), std::string::npos) << events[1];
  EXPECT_EQ(live_ids(host), std::vector<std::string>{std::string(kRuleA)});
}

TEST(AutoResponseEnforcement, RefusedArgumentsChangeNothing) {
  FakeHost host;
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"args":{}})", "invalid args `args` for command `set_auto_response_enforcement`: missing field `enabled`"},
      {R"({})",
       "invalid args `args` for command `set_auto_response_enforcement`: command set_auto_response_enforcement "
       "missing required key args"},
  };
  for (const auto& [payload, error] : cases) {
    EXPECT_EQ(host.call("set_auto_response_enforcement", payload), CommandAnswer(std::unexpected(error)));
  }
  EXPECT_FALSE(host.call("set_auto_response_enforcement", R"({"args":{"enabled":"yes"}})"));
  EXPECT_FALSE(host.call("set_auto_response_enforcement", R"({"args":{"enabled":true,"kill_switch":1}})"));
  EXPECT_FALSE(host.shell.auto_response_enforcement);
  EXPECT_FALSE(host.shell.auto_response_kill_switch);
  EXPECT_FALSE(host.responder.status().enforcement_enabled);
}

TEST(AutoResponseRevert, RemovesExactlyTheRuleAndAnnouncesIt) {
  FakeHost host;
  host.shell.detector_actions = {{"ssh-brute-force", "block"}};
  host.shell.status.data_source = "engine";
  ASSERT_EQ(host.call("set_auto_response_enforcement", R"({"args":{"enabled":true}})"), CommandAnswer("null"));
  hit(host, "203.0.113.9");
  hit(host, "2001:db8::7");
  ASSERT_EQ(live_ids(host), (std::vector<std::string>{std::string(kRuleB), std::string(kRuleA)}));
  const std::size_t before = host.sink.events().size();

  const std::uint64_t expires = host.responder_clock->wall_ns() / 1'000'000'000 + 3600;
  const auto status = Json::parse(*host.call("get_auto_response_status"));
  EXPECT_EQ(status["engine_active"], true);
  EXPECT_EQ(status["evaluated"], 2);
  EXPECT_EQ(status["enforced"], 2);
  EXPECT_EQ(status["detector_actions"].dump(), R"({"ssh-brute-force":"block"})");
  ASSERT_EQ(status["active_rules"].size(), 2u);
  EXPECT_EQ(status["active_rules"][1].dump(),
            std::string(R"({"id":")") + std::string(kRuleA) +
                R"(","name":"Auto-block: SSH Brute Force from 203.0.113.9","src_ip":"203.0.113.9","expires_at_secs":)" +
                std::to_string(expires) + "}");
  EXPECT_EQ(status["active_rules"][0]["src_ip"], "2001:db8::7");
  EXPECT_EQ(*host.call("get_auto_response_status"),
            R"({"engine_active":true,"enforcement_enabled":true,"kill_switch":false,"evaluated":2,"enforced":2,)"
            R"("withheld_observe_only":0,"active_rules":[{"id":")" + std::string(kRuleB) +
                R"(","name":"Auto-block: SSH Brute Force from 2001:db8::7","src_ip":"2001:db8::7","expires_at_secs":)" +
                std::to_string(expires) + R"(},{"id":")" + std::string(kRuleA) +
                R"(","name":"Auto-block: SSH Brute Force from 203.0.113.9","src_ip":"203.0.113.9","expires_at_secs":)" +
                std::to_string(expires) + R"(}],"detector_actions":{"ssh-brute-force":"block"}})");

  // A key must match exactly.
  for (const std::string& id : std::vector<std::string>{"auto-block-ssh-brute-force", std::string(kRuleA) + " ",
                                                        "AUTO-BLOCK-SSH-BRUTE-FORCE-203.0.113.9", ""}) {
    EXPECT_EQ(host.call("revert_auto_block", Json{{"args", {{"rule_id", id}}}}.dump()), CommandAnswer("false"))
        << id;
  }
  EXPECT_EQ(host.sink.events().size(), before);
  EXPECT_EQ(live_ids(host).size(), 2u);

  const std::string payload = Json{{"args", {{"rule_id", kRuleA}}}}.dump();
  ASSERT_EQ(host.call("revert_auto_block", payload), CommandAnswer("true"));
  EXPECT_EQ(live_ids(host), std::vector<std::string>{std::string(kRuleB)});
  auto events = host.sink.events();
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().name, "auto-response");
  const std::string at_ms = std::to_string(host.responder_clock->wall_ns() / 1'000'000);
  const auto id = bridge::testing::split_event_id(events.back().payload, "aresp");
  ASSERT_TRUE(id && id->rest.ends_with('}')) << events.back().payload;
  EXPECT_EQ(id->at_ms, at_ms);
  EXPECT_EQ(id->rest.substr(0, id->rest.size() - 1), std::string(R"("kind":"reverted","detector_id":"","rule_id":")") + std::string(kRuleA) +
                            R"(","src_ip":"","severity":"","ttl_secs":null,"downgrade_reason":null,"at_ms":)" + at_ms);

  // Again: nothing is active under that id any more.
  EXPECT_EQ(host.call("revert_auto_block", payload), CommandAnswer("false"));
  EXPECT_EQ(host.sink.events().size(), before + 1);

  // Two reversals in the same millisecond carry different ids.
  ASSERT_EQ(host.call("revert_auto_block", Json{{"args", {{"rule_id", kRuleB}}}}.dump()), CommandAnswer("true"));
  events = host.sink.events();
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_NE(Json::parse(events[before].payload)["id"], Json::parse(events[before + 1].payload)["id"]);
  EXPECT_TRUE(live_ids(host).empty());
  const auto after = Json::parse(*host.call("get_auto_response_status"));
  EXPECT_TRUE(after["active_rules"].empty());
  EXPECT_EQ(host.responder_reached_under_shell, 0);
}

TEST(AutoResponseRevert, ARefusedArgumentLeavesTheRules) {
  FakeHost host;
  host.shell.detector_actions = {{"ssh-brute-force", "block"}};
  ASSERT_EQ(host.call("set_auto_response_enforcement", R"({"args":{"enabled":true}})"), CommandAnswer("null"));
  hit(host, "203.0.113.9");
  EXPECT_EQ(host.call("revert_auto_block", R"({"args":{"rule_id":5}})").has_value(), false);
  EXPECT_EQ(host.call("revert_auto_block", R"({"args":{}})"),
            CommandAnswer(std::unexpected(
                std::string("invalid args `args` for command `revert_auto_block`: missing field `rule_id`"))));
  EXPECT_EQ(live_ids(host), std::vector<std::string>{std::string(kRuleA)});
}

}  // namespace
}  // namespace quarnel::commands
