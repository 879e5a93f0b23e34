// Automatic response on a manual clock: the decision for each kind of hit,
// the rules it puts into the engine's live list, their expiry on the
// once-a-second task, reverting one, and the policy rebuilt from the shared
// state.
#include "bridge/detection/auto_responder.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootstrap/tests/virtual_time.h"
#include "bridge/tests/event_id.h"
#include "bridge/tests/recording_sink.h"

namespace quarnel::bridge {
namespace {

using namespace std::chrono_literals;
using testing::RecordingSink;

const config::IpAddress kOwnAddress = config::IpAddress::v4(192, 168, 1, 10);

// The payload without its id (which carries the process-wide sequence), and
// a check that the id has its form and the event's time.
std::string without_id(const std::string& payload, std::uint64_t at_ms) {
  const auto id = testing::split_event_id(payload, "aresp");
  EXPECT_TRUE(id) << payload;
  if (!id) return payload;
  EXPECT_EQ(id->at_ms, std::to_string(at_ms));
  return "{" + id->rest;
}

std::vector<std::string> ids(const core::RuleList& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

class AutoResponderTest : public ::testing::Test {
 protected:
  AutoResponderTest() {
    rules_.clock = clock_;
    live_ = std::make_shared<core::EngineRuleList>(core::RuleList{user_rule()});
    EXPECT_TRUE(rules_.engine_handles.set(EngineRuleHandles{live_, nullptr, nullptr, nullptr}));
  }

  static config::UserRule user_rule() {
    config::UserRule r;
    r.id = "u1";
    r.name = "user";
    r.domain = "global";
    r.active = true;
    return r;
  }

  void respond(std::string_view detector, std::string_view source, std::string_view severity = "High",
               std::uint32_t matched = 10) {
    responder_.respond(detector, "SSH Brute Force", source, severity, matched, ui_.get());
  }
  std::uint64_t now_ms() const { return static_cast<std::uint64_t>(clock_->wall_ms()); }
  std::vector<std::string> live_ids() const { return ids(*live_->load()); }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  GeneratedRuleState rules_;
  std::shared_ptr<core::EngineRuleList> live_;
  AutoResponder responder_{rules_, clock_, [] { return std::vector<config::IpAddress>{kOwnAddress}; }};
  std::shared_ptr<RecordingSink> ui_ = std::make_shared<RecordingSink>();
};

TEST_F(AutoResponderTest, DecisionTable) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> actions;
    bool kill_switch;
    std::string source;
    std::string severity;
    std::uint32_t matched;
    std::string expected;  // the payload after its id; empty: no event
  };
  const std::string rule = "auto-block-ssh-brute-force-203.0.113.9";
  const auto downgraded = [&](const char* reason, std::string source = "203.0.113.9", std::string severity = "high") {
    return R"({"kind":"downgraded","detector_id":"ssh-brute-force","rule_id":"auto-block-ssh-brute-force-)" +
           source + R"(","src_ip":")" + source + R"(","severity":")" + severity +
           R"(","ttl_secs":null,"downgrade_reason":")" + reason + R"(","at_ms":)" + std::to_string(now_ms()) + "}";
  };
  const std::map<std::string, std::string> block{{"ssh-brute-force", "block"}};
  const std::map<std::string, std::string> alert{{"ssh-brute-force", "alert"}};
  const std::vector<Case> cases{
      {"no action", {}, false, "203.0.113.9", "High", 10, ""},
      {"alert only", alert, false, "203.0.113.9", "High", 10, ""},
      {"another detector blocks", {{"rdp-spray", "block"}}, false, "203.0.113.9", "High", 10, ""},
      {"kill switch, observe", {}, true, "203.0.113.9", "High", 10, ""},
      {"kill switch, alert", alert, true, "203.0.113.9", "High", 10, downgraded("kill-switch")},
      {"kill switch, block", block, true, "203.0.113.9", "High", 10, downgraded("kill-switch")},
      {"Info", block, false, "203.0.113.9", "Info", 10, downgraded("below-severity-floor", "203.0.113.9", "info")},
      {"Medium", block, false, "203.0.113.9", "Medium", 10,
       downgraded("below-severity-floor", "203.0.113.9", "medium")},
      {"two matches", block, false, "203.0.113.9", "High", 2, downgraded("below-count-floor")},
      {"this machine's address", block, false, "192.168.1.10", "High", 10,
       downgraded("critical-source-exempt", "192.168.1.10")},
      {"loopback", block, false, "127.0.0.1", "Critical", 10,
       downgraded("critical-source-exempt", "127.0.0.1", "critical")},
      {"IPv6 loopback", block, false, "::1", "High", 10, downgraded("critical-source-exempt", "::1")},
      {"enforcement off", block, false, "203.0.113.9", "High", 3,
       R"({"kind":"withheld","detector_id":"ssh-brute-force","rule_id":")" + rule +
           R"(","src_ip":"203.0.113.9","severity":"high","ttl_secs":3600,"downgrade_reason":null,"at_ms":)" +
           std::to_string(now_ms()) + "}"},
  };
  std::uint64_t evaluated = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ui = std::make_shared<RecordingSink>();
    responder_.set_policy(c.actions, c.kill_switch, false);
    responder_.respond("ssh-brute-force", "SSH Brute Force", c.source, c.severity, c.matched, ui.get());
    ++evaluated;
    const auto events = ui->payloads("auto-response");
    if (c.expected.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(without_id(events[0], now_ms()), c.expected);
    }
    EXPECT_EQ(live_ids(), std::vector<std::string>{"u1"});  // nothing was enforced
  }
  const auto status = responder_.status();
  EXPECT_EQ(status.evaluated, evaluated);
  EXPECT_EQ(status.enforced, 0u);
  EXPECT_EQ(status.withheld_observe_only, 1u);
  EXPECT_TRUE(status.active_rules.empty());
}

TEST_F(AutoResponderTest, TheOperatorsCriticalSourcesAreNeverBlocked) {
  AutoResponsePolicy policy;
  policy.detector_actions.emplace("ssh-brute-force", DetectorAction::Block);
  policy.critical_sources = {*config::parse_ip_address("2001:db8::7")};
  responder_.replace_policy(policy, true);
  respond("ssh-brute-force", "2001:db8::7");
  ASSERT_EQ(ui_->payloads("auto-response").size(), 1u);
  EXPECT_NE(ui_->payloads("auto-response")[0].find(R"("downgrade_reason":"critical-source-exempt")"),
            std::string::npos);
  EXPECT_EQ(live_ids(), std::vector<std::string>{"u1"});
}

TEST_F(AutoResponderTest, EnforcedRuleEntersTheLiveListAndARepeatExtendsIt) {
  responder_.set_policy({{"ssh-brute-force", "block"}}, false, true);
  respond("ssh-brute-force", "203.0.113.9");
  const std::uint64_t first_secs = now_ms() / 1000;
  ASSERT_EQ(ui_->payloads("auto-response").size(), 1u);
  EXPECT_EQ(without_id(ui_->payloads("auto-response")[0], now_ms()),
            R"({"kind":"enforced","detector_id":"ssh-brute-force","rule_id":"auto-block-ssh-brute-force-203.0.113.9",)"
            R"("src_ip":"203.0.113.9","severity":"high","ttl_secs":3600,"downgrade_reason":null,"at_ms":)" +
                std::to_string(now_ms()) + "}");
  // The user's rules first, then the generated one.
  EXPECT_EQ(live_ids(), (std::vector<std::string>{"u1", "auto-block-ssh-brute-force-203.0.113.9"}));
  auto status = responder_.status();
  ASSERT_EQ(status.active_rules.size(), 1u);
  EXPECT_EQ(status.active_rules[0].expires_at_secs, first_secs + 3600);

  clock_->advance(100s);
  respond("ssh-brute-force", "203.0.113.9");
  status = responder_.status();
  ASSERT_EQ(status.active_rules.size(), 1u);  // one rule, a later expiry
  EXPECT_EQ(status.active_rules[0].expires_at_secs, first_secs + 100 + 3600);
  EXPECT_EQ(status.enforced, 2u);
  EXPECT_EQ(live_ids(), (std::vector<std::string>{"u1", "auto-block-ssh-brute-force-203.0.113.9"}));
}

TEST_F(AutoResponderTest, TheCapIsCheckedBeforeAnActiveRuleIsReplaced) {
  responder_.set_policy({{"ssh-brute-force", "block"}}, false, true);
  for (int i = 0; i < 64; ++i) respond("ssh-brute-force", "203.0.113." + std::to_string(i));
  ASSERT_EQ(responder_.status().active_rules.size(), 64u);
  const auto before = responder_.status().active_rules[0].expires_at_secs;
  clock_->advance(10s);
  for (const std::string source : {"198.51.100.1", "203.0.113.0"}) {  // a new source, then an active one
    auto ui = std::make_shared<RecordingSink>();
    responder_.respond("ssh-brute-force", "SSH Brute Force", source, "High", 10, ui.get());
    ASSERT_EQ(ui->payloads("auto-response").size(), 1u) << source;
    EXPECT_NE(ui->payloads("auto-response")[0].find(R"("downgrade_reason":"max-auto-rules-reached")"),
              std::string::npos);
  }
  EXPECT_EQ(responder_.status().active_rules.size(), 64u);
  EXPECT_EQ(responder_.status().active_rules[0].expires_at_secs, before);  // not renewed
  EXPECT_EQ(live_->load()->size(), 65u);
}

TEST_F(AutoResponderTest, TheAutoBlockRuleBlocksTheSourceBothWays) {
  const auto v4 = auto_block_rule("c2-beacon", "C2 Beacon Detection", config::IpAddress::v4(203, 0, 113, 9));
  EXPECT_EQ(v4.id, "auto-block-c2-beacon-203.0.113.9");
  EXPECT_EQ(v4.name, "Auto-block: C2 Beacon Detection from 203.0.113.9");
  EXPECT_EQ(v4.rule_type, config::RuleAction::Block);
  EXPECT_EQ(v4.domain, "global");
  EXPECT_EQ(v4.src_ip, (config::CidrNetwork{config::IpAddress::v4(203, 0, 113, 9), 32}));
  EXPECT_EQ(v4.priority, -1000);
  EXPECT_TRUE(v4.active);
  EXPECT_FALSE(v4.direction.has_value());
  EXPECT_FALSE(v4.dst_ip.has_value());
  const auto v6 = auto_block_rule("c2-beacon", "C2 Beacon Detection", *config::parse_ip_address("2001:db8::9"));
  EXPECT_EQ(v6.id, "auto-block-c2-beacon-2001:db8::9");
  EXPECT_EQ(v6.src_ip->prefix_len, 128);
}

TEST_F(AutoResponderTest, TheExpiryTaskRemovesARuleOnceAtItsSecond) {
  responder_.set_policy({{"ssh-brute-force", "block"}}, false, true);
  bootstrap::testing::VirtualTime vt;
  vt.clock = clock_;  // the responder's clock moves with the task's sleeps
  // Enforced half-way through a second, so the expiry second is reached
  // before a whole hour has passed.
  clock_->advance(500ms);
  respond("ssh-brute-force", "203.0.113.9");
  const std::int64_t expiry_ms = (clock_->wall_ms() / 1000 + 3600) * 1000;

  auto shell = std::make_shared<state::SharedShellState>();
  AutoResponseTaskInputs in;
  in.ui = ui_;
  in.shell = shell;
  in.responder = std::shared_ptr<AutoResponder>(std::shared_ptr<void>(), &responder_);  // the fixture's, not owned
  in.timing = vt.timing();
  std::uint64_t dropped = 7;
  in.dropped_events = [&] { return dropped++; };
  common::CancellationToken stop;
  in.stop = stop;
  std::vector<std::pair<std::int64_t, std::size_t>> seen;  // tick time, rules live then
  vt.on_sleep = [&](std::size_t n) {
    seen.emplace_back(clock_->wall_ms(), live_->load()->size());
    if (n == 0) {
      // After the first tick: the heartbeat and the dropped count are in.
      auto s = shell->lock();
      EXPECT_EQ(s->status.last_heartbeat_ms, static_cast<std::uint64_t>(clock_->wall_ms()));
      EXPECT_EQ(s->status.pipe_dropped, 7u);
      // The wall clock jumps to two seconds before the expiry (a monotonic
      // jump would make the ticker catch up on an hour of ticks).
      clock_->set_wall_ns((expiry_ms - 2000) * 1'000'000);
    }
    if (n == 3) stop.cancel();
  };
  bootstrap::testing::run_to_end(run_auto_response_task(std::move(in)));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], std::make_pair(expiry_ms - 1000, std::size_t{2}));  // a second before: still there
  EXPECT_EQ(seen[2], std::make_pair(expiry_ms, std::size_t{1}));         // gone at the expiry second
  EXPECT_EQ(seen[3], std::make_pair(expiry_ms + 1000, std::size_t{1}));
  EXPECT_EQ(live_ids(), std::vector<std::string>{"u1"});
  const auto events = ui_->payloads("auto-response");
  ASSERT_EQ(events.size(), 2u);  // enforced, then expired once
  EXPECT_EQ(without_id(events[1], static_cast<std::uint64_t>(expiry_ms)),
            R"({"kind":"expired","detector_id":"","rule_id":"auto-block-ssh-brute-force-203.0.113.9","src_ip":"",)"
            R"("severity":"","ttl_secs":null,"downgrade_reason":null,"at_ms":)" +
                std::to_string(expiry_ms) + "}");
  EXPECT_EQ(shell->lock()->status.pipe_dropped, 10u);
}

TEST_F(AutoResponderTest, RevertRemovesTheRuleAndSaysSo) {
  responder_.set_policy({{"ssh-brute-force", "block"}}, false, true);
  respond("ssh-brute-force", "203.0.113.9");
  EXPECT_FALSE(revert_auto_block("auto-block-ssh-brute-force-203.0.113.8", ui_.get(), responder_));
  EXPECT_TRUE(revert_auto_block("auto-block-ssh-brute-force-203.0.113.9", ui_.get(), responder_));
  EXPECT_EQ(live_ids(), std::vector<std::string>{"u1"});
  const auto events = ui_->payloads("auto-response");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].find(R"("kind":"reverted","detector_id":"","rule_id":"auto-block-ssh-brute-force-203.0.113.9")"),
            std::string::npos);
}

TEST_F(AutoResponderTest, PolicyIsRebuiltFromTheSharedState) {
  state::SharedShellState shell;
  {
    auto s = shell.lock();
    s->detector_actions = {{"ssh-brute-force", "block"}, {"rdp-spray", "alert"}, {"c2-beacon", "observe"}};
    s->auto_response_kill_switch = true;
    s->auto_response_enforcement = true;
  }
  // Limits changed earlier go back to their defaults.
  AutoResponsePolicy tight;
  tight.max_auto_rules = 1;
  responder_.replace_policy(tight, false);
  shell.poison();  // a failed holder's lock is taken over
  apply_auto_response_policy(shell, responder_);
  const auto policy = responder_.policy();
  EXPECT_EQ(policy.detector_actions,
            (std::map<std::string, DetectorAction, std::less<>>{{"c2-beacon", DetectorAction::None},
                                                                 {"rdp-spray", DetectorAction::Alert},
                                                                 {"ssh-brute-force", DetectorAction::Block}}));
  EXPECT_TRUE(policy.kill_switch);
  EXPECT_EQ(policy.max_auto_rules, 64u);
  EXPECT_EQ(policy.rule_ttl_secs, 3600u);
  EXPECT_EQ(policy.count_floor, 3u);
  EXPECT_EQ(policy.severity_floor, 3);
  EXPECT_TRUE(policy.critical_sources.empty());
  EXPECT_TRUE(responder_.status().enforcement_enabled);
}

TEST(SeverityLevel, ExactTextsOnly) {
  EXPECT_EQ(severity_level("Low"), 1);
  EXPECT_EQ(severity_level("Medium"), 2);
  EXPECT_EQ(severity_level("High"), 3);
  EXPECT_EQ(severity_level("Critical"), 4);
  EXPECT_EQ(severity_level("Info"), 0);
  EXPECT_EQ(severity_level("high"), 0);
}

}  // namespace
}  // namespace quarnel::bridge
