#include "core/wfp_left_rules.h"

#include <gtest/gtest.h>

#include <thread>

namespace quarnel::core {
namespace {

UserRule rule(std::string id, config::RuleAction action, std::optional<std::string> path) {
  UserRule r;
  r.id = std::move(id);
  r.rule_type = action;
  r.active = true;
  r.process_path = std::move(path);
  return r;
}

PacketContext ctx_to(std::uint16_t port, std::string path) {
  PacketContext c;
  c.src = {config::parse_ip_address("192.168.1.10").value(), 50000};
  c.dst = {config::parse_ip_address("203.0.113.7").value(), port};
  c.protocol = Protocol::Tcp;
  c.direction = Direction::Outbound;
  c.l3_protocol = L3Protocol::Tcp;
  c.ip_version = 4;
  c.process_path = std::move(path);
  return c;
}

// A stand-in translation: a rule is WFP-expressible when its path has no "*".
bool expressible(const UserRule& r) { return r.process_path && r.process_path->find('*') == std::string::npos; }

class WfpLeftRulesTest : public ::testing::Test {
 protected:
  std::shared_ptr<EngineRuleList> rules_ = std::make_shared<EngineRuleList>();
  EnforcerState enforcer_;
  std::shared_ptr<WfpLeftRules> left_ = std::make_shared<WfpLeftRules>(expressible);
  PacketFilter filter_{1, rules_, std::nullopt, enforcer_, std::make_shared<common::ManualClock>()};

  void SetUp() override { filter_.set_wfp_enforceable(WfpLeftRules::predicate(left_)); }

  // What the enforcer does after a successful sync of the current list.
  void sync() {
    const auto snapshot = rules_->load();
    left_->prepare(snapshot);
    std::uint64_t generation = 0;
    {
      auto lock = enforcer_.lock_reconcile_signal();
      generation = enforcer_.generation(lock);
    }
    enforcer_.wfp_synced_rules = snapshot.get();
    enforcer_.wfp_synced_generation = generation;
    enforcer_.wfp_enforcing = true;
  }
};

TEST_F(WfpLeftRulesTest, AnswersComeFromThePreparedSnapshot) {
  rules_->store(RuleList{rule("a", config::RuleAction::Block, "C:\\a.exe"), rule("b", config::RuleAction::Block, "*"),
                         rule("c", config::RuleAction::Allow, std::nullopt)});
  const auto snap = rules_->load();
  EXPECT_FALSE(left_->left_to_wfp((*snap)[0]));  // not prepared: evaluated per packet
  left_->prepare(snap);
  EXPECT_TRUE(left_->left_to_wfp((*snap)[0]));
  EXPECT_FALSE(left_->left_to_wfp((*snap)[1]));
  EXPECT_FALSE(left_->left_to_wfp((*snap)[2]));
  EXPECT_EQ(left_->translations(), 3u);
  left_->prepare(snap);  // same snapshot: nothing recomputed
  EXPECT_EQ(left_->translations(), 3u);

  // A copy of a rule outside the list is not the list's rule.
  const UserRule copy = (*snap)[0];
  EXPECT_FALSE(left_->left_to_wfp(copy));

  // Another thread reads the same table.
  bool other = false;
  std::thread([&] { other = left_->left_to_wfp((*snap)[0]); }).join();
  EXPECT_TRUE(other);
}

TEST_F(WfpLeftRulesTest, InSyncRulesAreSkippedAndNeverRetranslatedPerPacket) {
  rules_->store(RuleList{rule("wfp-block", config::RuleAction::Block, "C:\\Apps\\tool.exe"),
                         rule("glob-block", config::RuleAction::Block, "C:\\Apps\\*.exe")});
  // Not in sync: every rule is tried.
  EXPECT_EQ(evaluate_packet(filter_, ctx_to(443, "C:\\Apps\\tool.exe")), Verdict::Block);
  EXPECT_EQ(filter_.hit_count("wfp-block"), 1u);

  sync();
  const auto after_sync = left_->translations();
  for (std::uint16_t port = 1000; port < 1100; ++port)
    EXPECT_EQ(evaluate_packet(filter_, ctx_to(port, "C:\\Apps\\tool.exe")), Verdict::Block);
  // The WFP rule is left out (not counted); the glob rule still matches per packet.
  EXPECT_EQ(filter_.hit_count("wfp-block"), 1u);
  EXPECT_EQ(filter_.hit_count("glob-block"), 100u);
  EXPECT_EQ(left_->translations(), after_sync);  // nothing computed per packet

  // A rule push: a new snapshot that nobody synced is evaluated whole.
  rules_->store(RuleList{rule("wfp-block", config::RuleAction::Block, "C:\\Apps\\tool.exe")});
  enforcer_.notify_wfp_enforcer();
  EXPECT_EQ(evaluate_packet(filter_, ctx_to(2000, "C:\\Apps\\tool.exe")), Verdict::Block);
  EXPECT_EQ(filter_.hit_count("wfp-block"), 2u);

  sync();
  EXPECT_EQ(evaluate_packet(filter_, ctx_to(2001, "C:\\Apps\\tool.exe")), Verdict::Accept);
  EXPECT_EQ(filter_.hit_count("wfp-block"), 2u);
  EXPECT_EQ(left_->translations(), after_sync + 1);
}

}  // namespace
}  // namespace quarnel::core
