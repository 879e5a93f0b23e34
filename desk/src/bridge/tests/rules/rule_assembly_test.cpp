#include "bridge/rules/rule_assembly.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/tests/recording_sink.h"
#include "common/testing/log_capture.h"
#include "config/ip_address.h"
#include "core/address.h"
#include "core/enforcer_state.h"
#include "state/rule_bridge.h"

namespace quarnel::bridge::rule_assembly_test {
namespace {

constexpr std::string_view kCapLine =
    "[quarnel_desk_lib::engine_bridge] warn: IOC auto-block cap reached \u2014 further matches keep alerting but stop "
    "auto-blocking cap=256";

config::UserRule user_rule(std::string id, std::int32_t priority = 10) {
  config::UserRule rule;
  rule.id = std::move(id);
  rule.name = rule.id;
  rule.domain = "global";
  rule.rule_type = config::RuleAction::Allow;
  rule.active = true;
  rule.priority = priority;
  return rule;
}

std::vector<std::string> ids(const core::RuleList& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

class RuleAssemblyTest : public ::testing::Test {
 protected:
  RuleAssemblyTest() {
    state_.executable_path = [] { return std::optional<std::string>("/opt/quarnel/quarnel-desk"); };
    state_.clock = clock_;
  }

  // Starts the engine side with a live list holding `initial`.
  void start_engine(core::RuleList initial) {
    live_ = std::make_shared<core::EngineRuleList>(std::move(initial));
    ASSERT_TRUE(state_.engine_handles.set(EngineRuleHandles{live_, nullptr, nullptr, nullptr}));
  }
  core::RuleList live() const { return *live_->load(); }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  GeneratedRuleState state_;
  std::shared_ptr<core::EngineRuleList> live_;
  testing::RecordingSink ui_;
};

TEST_F(RuleAssemblyTest, LockdownGivesFourRulesInTableOrder) {
  EXPECT_TRUE(build_lockdown_rules(state_).empty());
  state_.lockdown.active = true;
  const auto rules = build_lockdown_rules(state_);
  ASSERT_EQ(rules.size(), 4u);
  struct Row {
    const char* id;
    const char* name;
    const char* type;
    std::optional<std::string> dst_ip;
    std::optional<std::string> process_path;
    std::uint32_t priority;
  };
  const Row expected[] = {
      {"lockdown-allow-loopback4", "Lockdown \u2014 allow loopback (IPv4)", "Allow", "127.0.0.0/8", std::nullopt, 2100},
      {"lockdown-allow-loopback6", "Lockdown \u2014 allow loopback (IPv6)", "Allow", "::1/128", std::nullopt, 2100},
      {"lockdown-allow-self", "Lockdown \u2014 allow Quarnel", "Allow", std::nullopt, "/opt/quarnel/quarnel-desk", 2100},
      {"lockdown-block-outbound", "Lockdown \u2014 block all new outbound", "Block", std::nullopt, std::nullopt, 2000},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    state::AppUserRule want;
    want.id = expected[i].id;
    want.name = expected[i].name;
    want.rule_type = expected[i].type;
    want.domain = "global";
    want.active = true;
    want.priority = expected[i].priority;
    want.direction = "Outbound";
    want.dst_ip = expected[i].dst_ip;
    want.process_path = expected[i].process_path;
    EXPECT_EQ(rules[i], want);  // every other field absent
  }
  const auto engine = lockdown_engine_rules(state_);
  ASSERT_EQ(engine.size(), 4u);
  EXPECT_EQ(engine[0].dst_ip, core::parse_cidr("127.0.0.0/8").value());
  EXPECT_EQ(engine[3].rule_type, config::RuleAction::Block);
  EXPECT_EQ(engine[3].direction, config::Direction::Outbound);
}

TEST_F(RuleAssemblyTest, LockdownWithoutAnExecutablePathLeavesOutAllowSelf) {
  state_.executable_path = [] { return std::optional<std::string>(); };
  state_.lockdown.active = true;
  const auto rules = build_lockdown_rules(state_);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[2].id, "lockdown-block-outbound");
}

TEST_F(RuleAssemblyTest, RebuildAppendsGeneratedRulesAfterTheUsersInOrderUnsorted) {
  start_engine({user_rule("u1", 5000), user_rule("ioc-block-1.2.3.4", 1), user_rule("u2", 3),
                user_rule("lockdown-old", 2000), user_rule("auto-block-x", 50)});
  // With no generator active a rebuild keeps only the non-generated rules.
  push_rules_to_engine(state_);
  EXPECT_EQ(ids(live()), (std::vector<std::string>{"u1", "u2"}));

  ASSERT_TRUE(state_.auto_response_rules.set([] { return core::RuleList{user_rule("auto-block-9.9.9.9", 1)}; }));
  state_.lockdown.active = true;
  state_.ioc_auto_block_switch = true;
  auto_block_ioc_address("8.8.8.8", ui_, state_);
  EXPECT_EQ(ids(live()), (std::vector<std::string>{"u1", "u2", "auto-block-9.9.9.9", "lockdown-allow-loopback4",
                                                   "lockdown-allow-loopback6", "lockdown-allow-self",
                                                   "lockdown-block-outbound", "ioc-block-8.8.8.8"}));
  const config::UserRule ioc = live().back();
  EXPECT_EQ(ioc.name, "IOC auto-block: 8.8.8.8");
  EXPECT_EQ(ioc.priority, 1);
  EXPECT_EQ(ioc.rule_type, config::RuleAction::Block);
  EXPECT_EQ(ioc.dst_ip, core::parse_cidr("8.8.8.8/32").value());
  EXPECT_FALSE(ioc.direction.has_value());

  // Lockdown off: all four go at the next rebuild.
  state_.lockdown.active = false;
  push_rules_to_engine(state_);
  EXPECT_EQ(ids(live()), (std::vector<std::string>{"u1", "u2", "auto-block-9.9.9.9", "ioc-block-8.8.8.8"}));
}

TEST_F(RuleAssemblyTest, AutoBlockEmitsTheEventWithTheCountAfterTheRebuild) {
  start_engine({});
  clock_->set_wall_ns(1'700'000'000'123'000'000);
  auto_block_ioc_address("8.8.8.8", ui_, state_);
  auto_block_ioc_address("2001:4860:4860::8888", ui_, state_);
  const auto events = ui_.payloads("ioc-auto-block");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"at_ms":1700000000123,"blocked_count":1,"ip":"8.8.8.8"})");
  EXPECT_EQ(events[1], R"({"at_ms":1700000000123,"blocked_count":2,"ip":"2001:4860:4860::8888"})");
  EXPECT_EQ(live().back().id, "ioc-block-2001:4860:4860::8888");
  EXPECT_EQ(live().back().dst_ip, core::parse_cidr("2001:4860:4860::8888/128").value());
}

TEST_F(RuleAssemblyTest, LoopbackPrivateBogonAndUnparsableAddressesAreNeverBlocked) {
  start_engine({});
  common::testing::LogCapture log;
  for (const char* address : {"127.0.0.1", "127.9.9.9", "::1", "10.0.0.1", "192.168.1.1", "172.16.0.1", "0.0.0.0",
                              "fe80::1", "not-an-ip", "8.8.8.8:53", "", "[::1]"}) {
    auto_block_ioc_address(address, ui_, state_);
    EXPECT_TRUE(lock_ioc_auto_blocks(state_)->empty()) << address;
  }
  EXPECT_TRUE(ui_.events().empty());
  EXPECT_TRUE(live().empty());
  EXPECT_TRUE(log.matching("[quarnel_desk_lib::engine_bridge]").empty());
}

TEST_F(RuleAssemblyTest, TheCapStopsBlockingAndWarnsOnEveryNewAddress) {
  start_engine({});
  common::testing::LogCapture log;
  for (int i = 0; i < 256; ++i) auto_block_ioc_address(fmt::format("8.8.{}.{}", i / 200, i % 200 + 1), ui_, state_);
  EXPECT_EQ(lock_ioc_auto_blocks(state_)->size(), 256u);
  EXPECT_EQ(ui_.payloads("ioc-auto-block").size(), 256u);
  EXPECT_EQ(log.count(kCapLine), 0u);

  auto_block_ioc_address("9.9.9.9", ui_, state_);  // the 257th
  auto_block_ioc_address("9.9.9.10", ui_, state_);
  EXPECT_EQ(log.count(kCapLine), 2u);
  EXPECT_FALSE(lock_ioc_auto_blocks(state_)->contains(*config::parse_ip_address("9.9.9.9")));
  EXPECT_EQ(ui_.payloads("ioc-auto-block").size(), 256u);
  EXPECT_EQ(live().size(), 256u);

  // A repeat of a blocked address: neither a warning nor an event.
  auto_block_ioc_address("8.8.0.1", ui_, state_);
  EXPECT_EQ(log.count(kCapLine), 2u);
  EXPECT_EQ(ui_.payloads("ioc-auto-block").size(), 256u);
}

TEST_F(RuleAssemblyTest, SetOrdersIpv4BeforeIpv6NumericallyWithinEachFamily) {
  start_engine({});
  for (const char* a : {"2001:db9::1", "9.9.9.9", "2001:db9::", "100.1.1.1", "8.8.8.8", "11.0.0.1"})
    auto_block_ioc_address(a, ui_, state_);
  EXPECT_EQ(ids(ioc_block_engine_rules(state_)),
            (std::vector<std::string>{"ioc-block-8.8.8.8", "ioc-block-9.9.9.9", "ioc-block-11.0.0.1",
                                      "ioc-block-100.1.1.1", "ioc-block-2001:db9::", "ioc-block-2001:db9::1"}));
}

TEST_F(RuleAssemblyTest, SwitchingIocAutoBlockOffForgetsEveryAddress) {
  start_engine({user_rule("u1")});
  set_ioc_auto_block_switch(true, state_);
  auto_block_ioc_address("8.8.8.8", ui_, state_);
  auto_block_ioc_address("1.1.1.1", ui_, state_);
  EXPECT_EQ(live().size(), 3u);
  set_ioc_auto_block_switch(false, state_);
  EXPECT_EQ(ids(live()), (std::vector<std::string>{"u1"}));
  set_ioc_auto_block_switch(true, state_);
  EXPECT_EQ(ids(live()), (std::vector<std::string>{"u1"}));  // not restored
}

TEST_F(RuleAssemblyTest, WithoutTheEngineRebuildsDoNothingButLockdownStillSwitches) {
  EXPECT_FALSE(engine_rule_hooks(state_).active_rule_set);
  push_rules_to_engine(state_);
  clock_->set_wall_ns(1'000'000'000);
  EXPECT_TRUE(switch_lockdown(true, ui_, state_));
  EXPECT_FALSE(switch_lockdown(true, ui_, state_));  // unchanged: nothing happens
  EXPECT_EQ(state_.lockdown.since_ms.load(), 1000u);
  EXPECT_TRUE(switch_lockdown(false, ui_, state_));
  EXPECT_EQ(state_.lockdown.since_ms.load(), 0u);
  EXPECT_EQ(ui_.payloads("lockdown-changed"),
            (std::vector<std::string>{R"({"at_ms":1000,"enabled":true,"rule_count":4})",
                                      R"({"at_ms":1000,"enabled":false,"rule_count":0})"}));
}

TEST_F(RuleAssemblyTest, RebuildWakesTheEnforcerAndReleasesHeldFlowsUnlessTheCoreIsBusy) {
  core::EnforcerState enforcer;
  auto live = std::make_shared<core::EngineRuleList>(core::RuleList{});
  auto filter = std::make_shared<core::PacketFilter>(1, live, std::nullopt, enforcer, clock_);
  auto lock = std::make_shared<std::mutex>();
  ASSERT_TRUE(state_.engine_handles.set(EngineRuleHandles{live, lock, filter, nullptr}));
  auto hold_one = [&] {
    auto held = filter->held.lock();
    held->by_key.emplace(core::FlowKey{}, core::HeldFlow{7, 1});
    held->by_id.emplace(7, core::FlowKey{});
  };
  hold_one();
  {
    std::lock_guard busy(*lock);
    push_rules_to_engine(state_);
  }
  EXPECT_EQ(filter->held.lock()->by_key.size(), 1u);  // skipped, not waited for
  push_rules_to_engine(state_);
  EXPECT_TRUE(filter->held.lock()->by_key.empty());

  const auto hooks = engine_rule_hooks(state_);
  EXPECT_EQ(hooks.active_rule_set, live);
  EXPECT_EQ(hooks.held_flow_guard, lock);
  ASSERT_TRUE(hooks.lockdown_rules && hooks.ioc_block_rules && hooks.release_held_flows);
  EXPECT_TRUE(hooks.lockdown_rules().empty());
}

TEST(EngineRuleHandlesCell, SetOnceLaterOffersAreDropped) {
  GeneratedRuleState s;
  auto first = std::make_shared<core::EngineRuleList>();
  auto second = std::make_shared<core::EngineRuleList>();
  EXPECT_TRUE(s.engine_handles.set(EngineRuleHandles{first, nullptr, nullptr, nullptr}));
  EXPECT_FALSE(s.engine_handles.set(EngineRuleHandles{second, nullptr, nullptr, nullptr}));
  EXPECT_EQ(s.engine_handles.get()->live_rules, first);
}

}  // namespace
}  // namespace quarnel::bridge::rule_assembly_test
