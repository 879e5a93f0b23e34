#include "bridge/engine/settings_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/rules/rule_assembly.h"
#include "common/testing/log_capture.h"
#include "config/ip_address.h"
#include "core/enforcer_state.h"

namespace quarnel::bridge {
namespace {

using common::testing::LogCapture;

class SettingsBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { push_settings_to_engine(state::default_engine_settings()); }
  void TearDown() override { push_settings_to_engine(state::default_engine_settings()); }

  // To the switches and the generated-rule state of one desktop state.
  void push_settings_to_engine(const state::EngineSettings& s) {
    bridge::push_settings_to_engine(s, *switches, rules);
  }
  std::vector<std::string> allowlist() {
    auto guard = switches->lock_bypass_allowlist();
    return *guard;
  }

  std::shared_ptr<core::EnforcerState> switches = std::make_shared<core::EnforcerState>();
  GeneratedRuleState rules;
};

TEST_F(SettingsBridgeTest, TheDefaultSettingsPushLogsItsSnapshotLine) {
  LogCapture logs;
  push_settings_to_engine(state::default_engine_settings());
  EXPECT_EQ(logs.matching("[settings-bridge] "),
            std::vector<std::string>{
                "[settings-bridge] info: snapshot updated (dns_profile_id=system log_level=info conflict=first-match "
                "bypass_prevention=true persistent_blocks=true terminate_on_block=false capture_all_ip=false "
                "capture_loopback=false)"});
  // Every push logs, also when nothing changed.
  push_settings_to_engine(state::default_engine_settings());
  EXPECT_EQ(logs.matching("[settings-bridge] ").size(), 2u);
}

TEST_F(SettingsBridgeTest, APushPublishesTheSnapshotSwitchesAndTheNormalisedAllowList) {
  state::EngineSettings s = state::default_engine_settings();
  s.dns_profile_id = "quad9";
  s.log_level = "debug";
  s.conflict_policy = "block-wins";
  s.bypass_prevention_enabled = false;
  s.persistent_blocks_enabled = false;
  s.terminate_on_block_enabled = true;
  s.capture_loopback_enabled = true;
  s.bypass_allowlist = {" Chrome.EXE ", "", "\tFIREFOX.exe\n", "chrome.exe", "Ünï.EXE"};
  const auto before = current_settings(rules);
  const auto generation = switches->wfp_requested_generation.load();

  LogCapture logs;
  push_settings_to_engine(s);
  EXPECT_EQ(*current_settings(rules), s);
  EXPECT_EQ(*before, state::default_engine_settings()) << "a reader keeps the record it took";
  EXPECT_FALSE(switches->bypass_prevention_enabled.load());
  EXPECT_FALSE(switches->persistent_blocks_enabled.load());
  EXPECT_EQ(switches->capture_switches(), (config::CaptureSwitches{true, false, true}));
  // Order, duplicates and empty entries kept; only A to Z change case.
  EXPECT_EQ(allowlist(), (std::vector<std::string>{"chrome.exe", "", "firefox.exe", "chrome.exe", "Ünï.exe"}));
  EXPECT_GT(switches->wfp_requested_generation.load(), generation) << "the enforcer was signalled";
  EXPECT_EQ(logs.matching("[settings-bridge] "),
            std::vector<std::string>{
                "[settings-bridge] info: snapshot updated (dns_profile_id=quad9 log_level=debug conflict=block-wins "
                "bypass_prevention=false persistent_blocks=false terminate_on_block=true capture_all_ip=false "
                "capture_loopback=true)"});

  state::EngineSettings chrome = state::default_engine_settings();
  chrome.bypass_allowlist = {" Chrome.EXE ", ""};
  push_settings_to_engine(chrome);
  EXPECT_EQ(allowlist(), (std::vector<std::string>{"chrome.exe", ""}));
}

TEST_F(SettingsBridgeTest, TheRuleStoreHooksOrderByThePushedConflictPolicy) {
  // The fixture's state, which runs no engine.
  auto policy = engine_rule_hooks(rules).conflict_policy;
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy(), "first-match");
  state::EngineSettings s = state::default_engine_settings();
  s.conflict_policy = "most-specific";
  push_settings_to_engine(s);
  EXPECT_EQ(policy(), "most-specific");  // read at commit time, not when the hooks were made
  EXPECT_EQ(engine_rule_hooks(rules).conflict_policy(), "most-specific");
  // Another desktop state's rules are ordered by its own pushes only.
  GeneratedRuleState other;
  EXPECT_EQ(engine_rule_hooks(other).conflict_policy(), "first-match");
  EXPECT_EQ(*current_settings(other), state::default_engine_settings());
}

TEST_F(SettingsBridgeTest, TurningIocAutoBlockOffForgetsTheBlockedAddresses) {
  const auto address = *config::parse_ip_address("203.0.113.9");
  auto blocked = [this] { return lock_ioc_auto_blocks(rules)->size(); };
  state::EngineSettings s = state::default_engine_settings();
  s.ioc_auto_block_enabled = true;
  push_settings_to_engine(s);
  EXPECT_TRUE(rules.ioc_auto_block_switch.load());
  lock_ioc_auto_blocks(rules)->insert(address);
  push_settings_to_engine(s);  // the same value again keeps the set
  EXPECT_EQ(blocked(), 1u);
  s.ioc_auto_block_enabled = false;
  push_settings_to_engine(s);
  EXPECT_FALSE(rules.ioc_auto_block_switch.load());
  EXPECT_EQ(blocked(), 0u);
  s.ioc_auto_block_enabled = true;
  push_settings_to_engine(s);  // on again: from an empty set
  EXPECT_EQ(blocked(), 0u);
}

}  // namespace
}  // namespace quarnel::bridge
