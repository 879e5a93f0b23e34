#include "core/packet_filter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <mutex>
#include <random>
#include <thread>
#include <stdexcept>

#include "common/log.h"
#include "common/testing/log_capture.h"

namespace quarnel::core::packet_filter_test {
namespace {

using namespace std::chrono_literals;

IpAddress ip(std::string_view t) { return config::parse_ip_address(t).value(); }

PacketContext tcp_ctx(std::string_view src, std::uint16_t sport, std::string_view dst, std::uint16_t dport) {
  PacketContext c;
  c.src = {ip(src), sport};
  c.dst = {ip(dst), dport};
  c.protocol = Protocol::Tcp;
  c.direction = Direction::Outbound;
  c.l3_protocol = L3Protocol::Tcp;
  c.ip_version = c.src.ip.is_v4() ? 4 : 6;
  c.payload_len = 100;
  return c;
}

UserRule rule(std::string id, config::RuleAction action) {
  UserRule r;
  r.id = std::move(id);
  r.name = r.id;
  r.rule_type = action;
  r.active = true;
  return r;
}

using common::testing::LogCapture;

class PacketFilterTest : public ::testing::Test {
 protected:
  void make(std::size_t shards, std::size_t channel_capacity = 1024, bool with_monitor = true) {
    auto [tx, rx] = common::make_channel<FlowEvent>(channel_capacity);
    rx_ = std::move(rx);
    std::optional<common::Sender<FlowEvent>> monitor;
    if (with_monitor) monitor = std::move(tx);
    filter_ = std::make_unique<PacketFilter>(shards, rules_, std::move(monitor), enforcer_, clock_);
  }
  void set_rules(RuleList rules) { rules_->store(std::move(rules)); }
  std::vector<FlowEvent> drain() {
    std::vector<FlowEvent> out;
    while (auto e = rx_.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  const FlowEntry* entry(const FlowKey& key) {
    auto g = filter_->shard(flow_shard_index(*filter_, key)).read();
    auto it = g->find(key);
    return it == g->end() ? nullptr : &it->second;
  }

  std::shared_ptr<EngineRuleList> rules_ = std::make_shared<EngineRuleList>();
  EnforcerState enforcer_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>(1'700'000'000'250'000'000);
  common::Receiver<FlowEvent> rx_;
  std::unique_ptr<PacketFilter> filter_;
};

TEST_F(PacketFilterTest, SecondPacketComesFromTheCache) {
  set_rules({rule("allow-all", config::RuleAction::Allow)});
  make(4);
  auto ctx = tcp_ctx("10.0.0.5", 50000, "93.184.216.34", 443);
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Accept);
  clock_->advance(5ms);
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Accept);
  const FlowEntry* e = entry(ctx.key());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->packets.load(), 2u);
  EXPECT_EQ(e->bytes.load(), 200u);
  EXPECT_EQ(e->last_seen_ns.load(), static_cast<std::uint64_t>(clock_->wall_ns()));
  EXPECT_EQ(e->matched_rule, "allow-all");
  EXPECT_EQ(filter_->hit_count("allow-all"), 1u);  // no rule ran for the second packet
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, FlowEventKind::Created);
  EXPECT_EQ(events[0].timestamp_ms, 1'700'000'000'250u);
  EXPECT_EQ(events[0].first_seen_ns, 1'700'000'000'250'000'000);
  EXPECT_EQ(events[0].matched_rule, "allow-all");
}

TEST_F(PacketFilterTest, SniArrivingLaterReevaluatesAndSticks) {
  auto block = rule("block-sni", config::RuleAction::Block);
  block.tls_sni = "*.tracker.example";
  set_rules({block});
  make(2);
  auto ctx = tcp_ctx("10.0.0.5", 50001, "203.0.113.50", 443);
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Accept);
  auto hello = ctx;
  hello.meta.set_tls_sni("ads.tracker.example");
  hello.meta.ech_present = false;
  EXPECT_EQ(evaluate_packet(*filter_, hello), Verdict::Block);
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Block);  // no evaluation: cached Block
  EXPECT_EQ(filter_->hit_count("block-sni"), 1u);
  const FlowEntry* e = entry(ctx.key());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->matched_rule, "block-sni");
  EXPECT_EQ(e->meta.tls_sni(), "ads.tracker.example");
  EXPECT_EQ(e->meta.ech_present, false);
  auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, FlowEventKind::Updated);
  EXPECT_EQ(events[1].verdict, Verdict::Block);
  EXPECT_EQ(events[1].matched_rule, "block-sni");
  EXPECT_EQ(events[1].packets, 2u);
  EXPECT_EQ(events[1].bytes, 200u);
}

TEST_F(PacketFilterTest, ReevaluationToAcceptKeepsMatchedRule) {
  auto allow = rule("allow-web", config::RuleAction::Allow);
  allow.dst_port = config::PortRange{443, 443};
  set_rules({allow});
  make(1);
  auto ctx = tcp_ctx("10.0.0.5", 50002, "203.0.113.50", 443);
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Accept);
  auto later = ctx;
  later.domain = "example.com";
  set_rules({});  // nothing matches any more: Accept without a rule
  EXPECT_EQ(evaluate_packet(*filter_, later), Verdict::Accept);
  EXPECT_EQ(entry(ctx.key())->matched_rule, "allow-web");
  EXPECT_EQ(entry(ctx.key())->domain, "example.com");
  EXPECT_EQ(drain().size(), 1u);  // no Updated: the verdict did not change
}

TEST_F(PacketFilterTest, ProvenanceFactsArrivingLaterDecideTheFlowAgain) {
  // A program's first connection: the signature and lineage answers come off
  // the packet path, a few packets after the first.
  struct Case {
    const char* what;
    RuleList rules;
    void (*facts)(PacketContext&);
    Verdict first, later;
    const char* rule;
  };
  auto block_unsigned = rule("block-unsigned", config::RuleAction::Block);
  block_unsigned.require_signed = false;
  auto allow_signed = rule("allow-signed", config::RuleAction::Allow);
  allow_signed.require_signed = true;
  auto block_all = rule("block-all", config::RuleAction::Block);
  auto block_lineage = rule("block-lineage", config::RuleAction::Block);
  block_lineage.require_suspicious_lineage = true;
  auto block_downloaded = rule("block-downloaded", config::RuleAction::Block);
  block_downloaded.require_from_internet = true;
  const std::vector<Case> cases = {
      {"unsigned program blocked once known", {block_unsigned},
       [](PacketContext& c) { c.meta.code_signed = false; }, Verdict::Accept, Verdict::Block, "block-unsigned"},
      {"signed program let through once known", {allow_signed, block_all},
       [](PacketContext& c) { c.meta.code_signed = true; }, Verdict::Block, Verdict::Accept, "allow-signed"},
      {"suspicious lineage blocked once known", {block_lineage},
       [](PacketContext& c) { c.meta.suspicious_lineage = true; }, Verdict::Accept, Verdict::Block, "block-lineage"},
      {"downloaded program blocked once known", {block_downloaded},
       [](PacketContext& c) { c.meta.from_internet = true; }, Verdict::Accept, Verdict::Block, "block-downloaded"},
  };
  std::uint16_t port = 51000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_rules(c.rules);
    make(2);
    auto first = tcp_ctx("10.0.0.5", ++port, "203.0.113.60", 443);
    first.process_path = "C:\\Apps\\New.exe";
    EXPECT_EQ(evaluate_packet(*filter_, first), c.first);
    auto known = first;
    c.facts(known);
    EXPECT_EQ(evaluate_packet(*filter_, known), c.later);
    EXPECT_EQ(evaluate_packet(*filter_, first), c.later);  // it sticks
    const FlowEntry* e = entry(first.key());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->matched_rule, c.rule);
    auto events = drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, FlowEventKind::Updated);
    EXPECT_EQ(events[1].verdict, c.later);
  }
}

TEST_F(PacketFilterTest, FlowHeldForTheUserStaysHeldWhenFactsArrive) {
  make(1);
  filter_->prompt_mode = true;
  auto ctx = tcp_ctx("10.0.0.5", 50110, "203.0.113.10", 8080);
  ctx.process_path = "C:\\Apps\\New.exe";
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Drop);
  auto known = ctx;
  known.meta.code_signed = true;
  EXPECT_EQ(evaluate_packet(*filter_, known), Verdict::Drop);
  EXPECT_EQ(filter_->held.lock()->by_key.size(), 1u);
}

TEST_F(PacketFilterTest, RateLimitTurnsTheThirdNewFlowRateLimited) {
  auto limited = rule("limit", config::RuleAction::Block);
  limited.rate_limit_pps = 2;
  set_rules({limited});
  make(4);
  std::vector<Verdict> got;
  for (std::uint16_t port = 40000; port < 40003; ++port)
    got.push_back(evaluate_packet(*filter_, tcp_ctx("10.0.0.5", port, "198.51.100.7", 80)));
  EXPECT_EQ(got, (std::vector<Verdict>{Verdict::Accept, Verdict::Accept, Verdict::RateLimited}));
  EXPECT_EQ(evaluate_packet(*filter_, tcp_ctx("10.0.0.5", 40002, "198.51.100.7", 80)), Verdict::RateLimited);
  clock_->advance(1s);  // a new second: a new allowance
  EXPECT_EQ(evaluate_packet(*filter_, tcp_ctx("10.0.0.5", 40003, "198.51.100.7", 80)), Verdict::Accept);
  EXPECT_EQ(evaluate_packet(*filter_, tcp_ctx("10.0.0.5", 40002, "198.51.100.7", 80)), Verdict::RateLimited);
  EXPECT_EQ(filter_->hit_count("limit"), 4u);
}

TEST_F(PacketFilterTest, ZeroRateStillAllowsTheFirstOfEachSecond) {
  auto limited = rule("zero", config::RuleAction::Block);
  limited.rate_limit_pps = 0;
  set_rules({limited});
  make(1);
  EXPECT_EQ(evaluate_packet(*filter_, tcp_ctx("10.0.0.5", 1, "198.51.100.7", 80)), Verdict::Accept);
  EXPECT_EQ(evaluate_packet(*filter_, tcp_ctx("10.0.0.5", 2, "198.51.100.7", 80)), Verdict::RateLimited);
}

TEST_F(PacketFilterTest, ProfilesComeBeforeGlobalRules) {
  set_rules({rule("allow-all", config::RuleAction::Allow)});
  make(2);
  AppProfile inactive{"p0", "off", "*game.exe", config::RuleAction::Allow, {}, false};
  AppProfile strict{"p1", "strict", "*\\game.exe", config::RuleAction::Block, {}, true};
  auto lan = rule("lan-ok", config::RuleAction::Allow);
  lan.dst_ip = config::CidrNetwork{ip("192.168.0.0"), 16};
  strict.rules.push_back(lan);
  filter_->profiles.store(ProfileList{inactive, strict});

  auto game = tcp_ctx("10.0.0.5", 50010, "203.0.113.9", 443);
  game.process_path = "C:\\Games\\GAME.EXE";
  EXPECT_EQ(evaluate_packet(*filter_, game), Verdict::Block);
  EXPECT_EQ(entry(game.key())->matched_rule, "profile:p1");
  EXPECT_EQ(filter_->hit_count("allow-all"), 0u);

  auto game_lan = tcp_ctx("10.0.0.5", 50011, "192.168.1.20", 445);
  game_lan.process_path = "C:\\Games\\game.exe";
  EXPECT_EQ(evaluate_packet(*filter_, game_lan), Verdict::Accept);
  EXPECT_EQ(entry(game_lan.key())->matched_rule, "lan-ok");

  auto other = tcp_ctx("10.0.0.5", 50012, "203.0.113.9", 443);
  other.process_path = "C:\\Apps\\editor.exe";
  EXPECT_EQ(evaluate_packet(*filter_, other), Verdict::Accept);
  EXPECT_EQ(entry(other.key())->matched_rule, "allow-all");

  // Without a process path no profile applies.
  auto unknown = tcp_ctx("10.0.0.5", 50013, "203.0.113.9", 443);
  EXPECT_EQ(evaluate_packet(*filter_, unknown), Verdict::Accept);
  EXPECT_EQ(entry(unknown.key())->matched_rule, "allow-all");
}

TEST_F(PacketFilterTest, BypassPreventionCases) {
  make(4);
  enforcer_.bypass_prevention_enabled = true;
  enforcer_.replace_bypass_allowlist({"Trusted.exe"});
  struct Case {
    const char* name;
    const char* dst;
    std::uint16_t port;
    Protocol proto;
    const char* path;  // nullptr: none
    const char* sni;   // nullptr: none
    Verdict verdict;
  };
  const Case cases[] = {
      {"dot anywhere", "198.51.100.1", 853, Protocol::Tcp, "C:\\B\\browser.exe", nullptr, Verdict::Block},
      {"doq over udp", "198.51.100.1", 853, Protocol::Udp, "C:\\B\\browser.exe", nullptr, Verdict::Block},
      {"known doh address", "8.8.8.8", 443, Protocol::Tcp, "C:\\B\\browser.exe", nullptr, Verdict::Block},
      {"known doh address mapped", "::ffff:8.8.8.8", 443, Protocol::Tcp, "C:\\B\\browser.exe", nullptr, Verdict::Block},
      {"known doh v6", "2606:4700:4700::1111", 443, Protocol::Tcp, "/usr/bin/browser", nullptr, Verdict::Block},
      {"known doh name", "198.51.100.1", 443, Protocol::Tcp, "C:\\B\\browser.exe", "DNS.Google.", Verdict::Block},
      {"unlisted", "198.51.100.1", 443, Protocol::Tcp, "C:\\B\\browser.exe", "www.example.com", Verdict::Accept},
      {"allow-listed exe", "8.8.8.8", 853, Protocol::Tcp, "C:\\Tools\\TRUSTED.EXE ", nullptr, Verdict::Accept},
      // Unicode white space (no-break space, vertical tab) around the name is trimmed too.
      {"allow-listed exe, unicode space", "8.8.8.8", 853, Protocol::Tcp, "C:\\Tools\\\u00a0Trusted.exe\v", nullptr,
       Verdict::Accept},
      {"no process path", "8.8.8.8", 853, Protocol::Tcp, nullptr, nullptr, Verdict::Accept},
      {"icmp", "8.8.8.8", 0, Protocol::Icmp, "C:\\B\\browser.exe", nullptr, Verdict::Accept},
      {"loopback", "127.0.0.1", 853, Protocol::Tcp, "C:\\B\\browser.exe", nullptr, Verdict::Accept},
      {"loopback mapped", "::ffff:127.0.0.1", 853, Protocol::Tcp, "C:\\B\\browser.exe", nullptr, Verdict::Accept},
      {"other port", "8.8.8.8", 80, Protocol::Tcp, "C:\\B\\browser.exe", nullptr, Verdict::Accept},
  };
  std::uint16_t sport = 30000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = tcp_ctx(config::parse_ip_address(c.dst)->is_v4() ? "10.0.0.5" : "2001:db8::5", sport++, c.dst, c.port);
    ctx.protocol = c.proto;
    if (c.path) ctx.process_path = c.path;
    if (c.sni) ctx.meta.set_tls_sni(c.sni);
    EXPECT_EQ(evaluate_packet(*filter_, ctx), c.verdict);
    const FlowEntry* e = entry(ctx.key());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->matched_rule, c.verdict == Verdict::Block ? std::optional<std::string>("bypass-prevention")
                                                           : std::nullopt);
  }
  enforcer_.bypass_prevention_enabled = false;
  auto off = tcp_ctx("10.0.0.5", 1, "8.8.8.8", 853);
  off.process_path = "C:\\B\\browser.exe";
  EXPECT_EQ(evaluate_packet(*filter_, off), Verdict::Accept);
}

TEST_F(PacketFilterTest, PromptModeHoldsUndecidedFlows) {
  auto blocked = rule("block-telnet", config::RuleAction::Block);
  blocked.dst_port = config::PortRange{23, 23};
  set_rules({blocked});
  make(4);
  filter_->prompt_mode = true;
  auto ctx = tcp_ctx("10.0.0.5", 50100, "203.0.113.10", 8080);
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Drop);
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Drop);
  {
    auto held = filter_->held.lock();
    ASSERT_EQ(held->by_key.size(), 1u);
    EXPECT_EQ(held->by_key.at(ctx.key()).prompt_id, 0u);
    EXPECT_EQ(held->by_key.at(ctx.key()).held_at_ns, clock_->wall_ns());
    EXPECT_EQ(held->by_id.at(0), ctx.key());
    EXPECT_EQ(held->next_id, 1u);
  }
  // A flow a rule decided is not held.
  EXPECT_EQ(evaluate_packet(*filter_, tcp_ctx("10.0.0.5", 50101, "203.0.113.10", 23)), Verdict::Block);
  EXPECT_EQ(filter_->held.lock()->by_key.size(), 1u);

  filter_->prompt_mode = false;
  release_held_flows(*filter_);
  EXPECT_TRUE(filter_->held.lock()->by_key.empty());
  EXPECT_TRUE(filter_->held.lock()->by_id.empty());
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Accept);  // evaluated afresh
}

TEST_F(PacketFilterTest, TakeHeldFlowRemovesFromOneMap) {
  HeldFlows h;
  FlowKey k = tcp_ctx("10.0.0.5", 1, "10.0.0.6", 2).key();
  h.by_key.emplace(k, HeldFlow{7, 99});
  h.by_id.emplace(7, k);
  auto taken = take_held_flow(h, k);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->prompt_id, 7u);
  EXPECT_EQ(taken->held_at_ns, 99);
  EXPECT_FALSE(take_held_flow(h, k));
  EXPECT_EQ(take_held_flow_by_id(h, 7), k);
  EXPECT_FALSE(take_held_flow_by_id(h, 7));
}

// The hold ends after the prompt's countdown: the flow leaves both held
// maps and the table, its next packet gets the rules' verdict and is not
// held again, and a new connection of the same program is held afresh.
TEST_F(PacketFilterTest, HeldFlowExpiresAfterTheTimeoutAndPassesOnce) {
  make(4);
  filter_->prompt_mode = true;
  auto ctx = tcp_ctx("10.0.0.5", 50120, "203.0.113.10", 8080);
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Drop);
  drain();

  clock_->advance(kHeldFlowTimeout - 1ns);
  EXPECT_EQ(expire_held_flows(*filter_), 0u);
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Drop);
  EXPECT_EQ(filter_->held.lock()->by_key.size(), 1u);

  clock_->advance(1ns);
  EXPECT_EQ(expire_held_flows(*filter_), 1u);
  {
    auto held = filter_->held.lock();
    EXPECT_TRUE(held->by_key.empty());
    EXPECT_TRUE(held->by_id.empty());
  }
  EXPECT_EQ(entry(ctx.key()), nullptr);

  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Accept);
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Accept);
  EXPECT_TRUE(filter_->held.lock()->by_key.empty());
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, FlowEventKind::Created);
  EXPECT_EQ(events[0].verdict, Verdict::Accept);

  auto next_connection = tcp_ctx("10.0.0.5", 50121, "203.0.113.10", 8080);
  EXPECT_EQ(evaluate_packet(*filter_, next_connection), Verdict::Drop);
  EXPECT_EQ(filter_->held.lock()->by_key.size(), 1u);
}

TEST_F(PacketFilterTest, ReplyAfterExpiryIsNotHeldEither) {
  make(8);
  filter_->prompt_mode = true;
  auto out = tcp_ctx("10.0.0.5", 50130, "203.0.113.10", 8080);
  EXPECT_EQ(evaluate_packet(*filter_, out), Verdict::Drop);
  clock_->advance(kHeldFlowTimeout);
  EXPECT_EQ(expire_held_flows(*filter_), 1u);
  auto reply = tcp_ctx("203.0.113.10", 8080, "10.0.0.5", 50130);
  reply.direction = Direction::Inbound;
  EXPECT_EQ(evaluate_packet(*filter_, reply), Verdict::Accept);
  EXPECT_TRUE(filter_->held.lock()->by_key.empty());
}

// Far more holds than one pass used to remember end in the same pass: each
// one's next packet passes once, none is held a second time.
TEST_F(PacketFilterTest, EveryHoldEndingInOnePassIsReleasedOnce) {
  make(8, 1);
  filter_->prompt_mode = true;
  constexpr std::uint16_t kFlows = 10'000;
  const auto ctx_of = [](std::uint16_t i) {
    return tcp_ctx("10.0.0.5", static_cast<std::uint16_t>(20'000 + i), "203.0.113.10", 8080);
  };
  for (std::uint16_t i = 0; i < kFlows; ++i) ASSERT_EQ(evaluate_packet(*filter_, ctx_of(i)), Verdict::Drop) << i;
  ASSERT_EQ(filter_->held.lock()->by_key.size(), kFlows);
  clock_->advance(kHeldFlowTimeout);
  EXPECT_EQ(expire_held_flows(*filter_), kFlows);
  std::size_t passed = 0;
  for (std::uint16_t i = 0; i < kFlows; ++i)
    if (evaluate_packet(*filter_, ctx_of(i)) == Verdict::Accept) ++passed;
  EXPECT_EQ(passed, kFlows);
  EXPECT_TRUE(filter_->held.lock()->by_key.empty());
  EXPECT_EQ(filter_->held.lock()->passed_over_cap, 0u);
}

// The hold table is bounded: past its cap a new flow gets the rules' verdict
// at once, is counted, and the first such flow is logged, once.
TEST_F(PacketFilterTest, FullHoldTableLetsNewFlowsPassCountedAndLoggedOnce) {
  LogCapture logs;
  make(4);
  filter_->prompt_mode = true;
  filter_->held.lock()->cap = 3;
  std::vector<Verdict> verdicts;
  for (std::uint16_t p = 1; p <= 6; ++p) verdicts.push_back(evaluate_packet(*filter_, tcp_ctx("10.0.0.5", p, "203.0.113.10", 80)));
  EXPECT_EQ(verdicts, (std::vector<Verdict>{Verdict::Drop, Verdict::Drop, Verdict::Drop, Verdict::Accept,
                                            Verdict::Accept, Verdict::Accept}));
  // A held flow's own next packet is still held.
  EXPECT_EQ(evaluate_packet(*filter_, tcp_ctx("10.0.0.5", 1, "203.0.113.10", 80)), Verdict::Drop);
  EXPECT_EQ(filter_->held.lock()->by_key.size(), 3u);
  EXPECT_EQ(filter_->held.lock()->passed_over_cap, 3u);
  EXPECT_EQ(logs.matching("[quarnel_engine::core] warn: Held-flow table full (3 flows").size(), 1u);

  // Room again once holds end: the next new flow is held.
  clock_->advance(kHeldFlowTimeout);
  EXPECT_EQ(expire_held_flows(*filter_), 3u);
  EXPECT_EQ(evaluate_packet(*filter_, tcp_ctx("10.0.0.5", 7, "203.0.113.10", 80)), Verdict::Drop);
}

TEST_F(PacketFilterTest, ResolvingAHeldFlow) {
  struct Case {
    HeldFlowAnswer answer;
    Verdict next_packet;
    bool entry_kept;
  };
  for (const Case c : {Case{HeldFlowAnswer::Allow, Verdict::Accept, false},
                       Case{HeldFlowAnswer::Block, Verdict::Drop, true}}) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    make(4);
    filter_->prompt_mode = true;
    auto ctx = tcp_ctx("10.0.0.5", 50140, "203.0.113.10", 8080);
    auto other = tcp_ctx("10.0.0.5", 50141, "203.0.113.11", 8080);
    EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Drop);
    EXPECT_EQ(evaluate_packet(*filter_, other), Verdict::Drop);
    drain();

    EXPECT_TRUE(resolve_held_flow(*filter_, ctx.key(), c.answer));
    EXPECT_FALSE(resolve_held_flow(*filter_, ctx.key(), c.answer));  // answered once
    EXPECT_FALSE(resolve_held_flow(*filter_, ctx.key().reversed(), c.answer));
    {
      auto held = filter_->held.lock();
      EXPECT_EQ(held->by_key.size(), 1u);  // the other flow still waits
      EXPECT_TRUE(held->by_key.contains(other.key()));
      EXPECT_EQ(held->by_id.size(), 1u);
    }
    EXPECT_EQ(entry(ctx.key()) != nullptr, c.entry_kept);
    EXPECT_EQ(evaluate_packet(*filter_, ctx), c.next_packet);

    // Expiry takes the other flow only; a blocked flow stays dropped and
    // is never announced again.
    clock_->advance(kHeldFlowTimeout);
    EXPECT_EQ(expire_held_flows(*filter_), 1u);
    EXPECT_EQ(evaluate_packet(*filter_, ctx), c.next_packet);
    std::size_t created = 0;
    for (const auto& e : drain())
      if (e.kind == FlowEventKind::Created && e.key == ctx.key()) ++created;
    EXPECT_EQ(created, c.answer == HeldFlowAnswer::Allow ? 1u : 0u);
  }
}

TEST_F(PacketFilterTest, ReleasedKeysAreBounded) {
  auto key = [](std::uint16_t port) { return tcp_ctx("10.0.0.5", port, "203.0.113.10", 80).key(); };
  ReleasedFlowKeys keys;
  keys.add(key(0));
  for (std::uint16_t p = 1; p < kReleasedFlowKeysCap; ++p) keys.add(key(p));
  EXPECT_EQ(keys.size(), kReleasedFlowKeysCap);
  keys.add(key(0));  // added again: now the newest
  keys.add(key(60000));
  EXPECT_EQ(keys.size(), kReleasedFlowKeysCap);
  EXPECT_TRUE(keys.contains(key(0)));
  EXPECT_FALSE(keys.contains(key(1)));  // the oldest went
  EXPECT_TRUE(keys.take(key(0)));
  EXPECT_FALSE(keys.take(key(0)));
}

// A shard at 25,000 starts a round that removes the 2,500 least recently
// seen flows, a slice per insert: the shard never holds more than 25,000,
// no insert removes more than a slice, and flows seen again after their
// insert (ports 1..100 here) count by when they were last seen.
TEST_F(PacketFilterTest, EvictionRoundRemovesTheOldest2500ASliceAtATime) {
  make(1, 16, false);
  auto old_flow = [](std::uint32_t i) {
    return tcp_ctx("10.0.0.5", static_cast<std::uint16_t>(i % 50'000 + 1), "198.51.100.7",
                   static_cast<std::uint16_t>(1000 + i / 50'000));
  };
  for (std::uint32_t i = 0; i < 25'000; ++i) {
    evaluate_packet(*filter_, old_flow(i));
    clock_->advance(1us);
  }
  for (std::uint32_t i = 0; i < 100; ++i) {
    evaluate_packet(*filter_, old_flow(i));  // from the cache: only last_seen moves
    clock_->advance(1us);
  }
  EXPECT_EQ(filter_->flow_count(), 25'000u);
  EXPECT_EQ(filter_->flows_evicted.load(), 0u);

  std::vector<PacketContext> fresh;
  while (filter_->flows_evicted.load() < 2'500u) {
    ASSERT_LT(fresh.size(), 2'500u) << "the round never ends";
    const std::size_t before = filter_->flow_count();
    fresh.push_back(tcp_ctx("10.0.0.9", static_cast<std::uint16_t>(fresh.size() + 1), "198.51.100.7", 1000));
    evaluate_packet(*filter_, fresh.back());
    clock_->advance(1us);
    const std::size_t after = filter_->flow_count();
    ASSERT_LE(after, 25'000u);
    ASSERT_GE(after + kShardEvictSlice, before + 1) << "one insert removed more than a slice";
  }
  EXPECT_EQ(filter_->flows_evicted.load(), 2'500u);
  EXPECT_GT(fresh.size(), 1u);
  EXPECT_EQ(filter_->flow_count(), 22'500u + fresh.size());
  for (std::uint32_t i = 0; i < 100; ++i) EXPECT_NE(entry(old_flow(i).key()), nullptr) << i;
  for (std::uint32_t i = 100; i < 2'600; ++i) EXPECT_EQ(entry(old_flow(i).key()), nullptr) << i;
  EXPECT_NE(entry(old_flow(2'600).key()), nullptr);
  for (const auto& c : fresh) EXPECT_NE(entry(c.key()), nullptr);
  EXPECT_TRUE(filter_->shard_slot(0).ages.consistent(
      [](const FlowMap::value_type& n) { return n.second.last_seen_ns.load(); }));

  // Below the bound again: the next insert removes nothing.
  evaluate_packet(*filter_, tcp_ctx("10.0.0.10", 1, "198.51.100.7", 1000));
  EXPECT_EQ(filter_->flows_evicted.load(), 2'500u);
}

// Inserts, packets of known flows, removals and prunes in a random mix on a
// full shard: the bound holds after every step and the age order always
// matches the map.
TEST_F(PacketFilterTest, ShardBoundAndAgeOrderHoldUnderAMixedLoad) {
  make(1, 16, false);
  std::mt19937 rng(19);
  std::vector<PacketContext> known;
  auto seen = [](const FlowMap::value_type& n) { return n.second.last_seen_ns.load(); };
  auto check = [&] {
    auto& slot = filter_->shard_slot(0);
    auto g = slot.shard.read();
    ASSERT_EQ(slot.ages.size(), g->size());
    ASSERT_TRUE(slot.ages.consistent(seen));
  };
  std::uint32_t next = 0;
  // Prunes come in the first third only, so the shard fills up afterwards.
  for (int step = 0; step < 60'000; ++step) {
    const unsigned op = step < 20'000 ? rng() % 100 : rng() % 99;
    if (op < 70 || known.empty()) {
      auto c = tcp_ctx("10.1.0.1", static_cast<std::uint16_t>(next % 60'000 + 1), "198.51.100.7",
                       static_cast<std::uint16_t>(2000 + next / 60'000));
      ++next;
      evaluate_packet(*filter_, c);
      known.push_back(c);
    } else if (op < 97) {
      evaluate_packet(*filter_, known[rng() % known.size()]);
    } else if (op < 99) {
      flow_table_remove(*filter_, known[rng() % known.size()].key());
    } else {
      prune_filter_shards(*filter_, 1);  // flows idle for over a second
    }
    clock_->advance(std::chrono::microseconds(rng() % 200));
    ASSERT_LE(filter_->flow_count(), 25'000u) << "step " << step;
    if (step % 4'000 == 0) {
      check();
    }
  }
  EXPECT_GT(filter_->flows_evicted.load(), 0u);
  check();
}

TEST_F(PacketFilterTest, FullMonitorChannelDropsAndCountsEvents) {
  LogCapture logs;
  make(2, 2);
  for (std::uint16_t p = 1; p <= 5; ++p)
    EXPECT_EQ(evaluate_packet(*filter_, tcp_ctx("10.0.0.5", p, "198.51.100.7", 80)), Verdict::Accept);
  EXPECT_EQ(filter_->flow_count(), 5u);
  EXPECT_EQ(filter_->events_dropped.load(), 3u);
  EXPECT_EQ(drain().size(), 2u);
  int dropped_lines = 0;
  for (const auto& l : logs.lines())
    if (l == "[quarnel_engine::core] trace: monitor channel full — dropping Created event") ++dropped_lines;
  EXPECT_EQ(dropped_lines, 3);
}

TEST_F(PacketFilterTest, ClosedChannelCountsToo) {
  make(1);
  rx_ = common::Receiver<FlowEvent>();  // the desktop went away
  evaluate_packet(*filter_, tcp_ctx("10.0.0.5", 1, "198.51.100.7", 80));
  EXPECT_EQ(filter_->events_dropped.load(), 1u);
}

// The reply of a connection is one flow with its request, whatever shard the
// reversed key hashes to.
TEST_F(PacketFilterTest, ReplyFindsTheRequestInItsOwnShard) {
  make(8);
  // A connection whose two directions fall into different shards.
  PacketContext out;
  for (std::uint16_t p = 40000;; ++p) {
    out = tcp_ctx("10.0.0.5", p, "198.51.100.7", 443);
    if (flow_shard_index(*filter_, out.key()) != flow_shard_index(*filter_, out.key().reversed())) break;
  }
  PacketContext reply = tcp_ctx("198.51.100.7", 443, "10.0.0.5", out.src.port);
  reply.direction = Direction::Inbound;
  EXPECT_EQ(evaluate_packet(*filter_, out), Verdict::Accept);
  EXPECT_EQ(evaluate_packet(*filter_, reply), Verdict::Accept);
  EXPECT_EQ(evaluate_packet(*filter_, reply), Verdict::Accept);
  EXPECT_EQ(filter_->flow_count(), 1u);
  EXPECT_EQ(entry(out.key())->packets.load(), 3u);
  EXPECT_EQ(drain().size(), 1u);  // one Created, not two

  // A blocked flow's reply is blocked from the cache too, and held flows are held once.
  auto block = rule("block", config::RuleAction::Block);
  block.dst_port = config::PortRange{8443, 8443};
  set_rules({block});
  PacketContext b_out;
  for (std::uint16_t p = 41000;; ++p) {
    b_out = tcp_ctx("10.0.0.5", p, "198.51.100.7", 8443);
    if (flow_shard_index(*filter_, b_out.key()) != flow_shard_index(*filter_, b_out.key().reversed())) break;
  }
  EXPECT_EQ(evaluate_packet(*filter_, b_out), Verdict::Block);
  EXPECT_EQ(evaluate_packet(*filter_, tcp_ctx("198.51.100.7", 8443, "10.0.0.5", b_out.src.port)), Verdict::Block);
  EXPECT_EQ(filter_->hit_count("block"), 1u);
  EXPECT_EQ(filter_->flow_count(), 2u);
}

TEST_F(PacketFilterTest, RemoveTouchesOnlyTheExactKey) {
  make(8);
  auto ctx = tcp_ctx("10.0.0.5", 1234, "198.51.100.7", 443);
  evaluate_packet(*filter_, ctx);
  flow_table_remove(*filter_, ctx.key().reversed());
  EXPECT_EQ(filter_->flow_count(), 1u);
  flow_table_remove(*filter_, ctx.key());
  EXPECT_EQ(filter_->flow_count(), 0u);
}

TEST_F(PacketFilterTest, PoisonedShardIsTakenOverByEvaluationButNotByRemove) {
  LogCapture logs;
  make(1);
  auto ctx = tcp_ctx("10.0.0.5", 1234, "198.51.100.7", 443);
  evaluate_packet(*filter_, ctx);
  filter_->shard(0).poison();
  flow_table_remove(*filter_, ctx.key());
  EXPECT_EQ(filter_->flow_count(), 1u);
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Accept);
  evaluate_packet(*filter_, tcp_ctx("10.0.0.5", 1235, "198.51.100.7", 443));
  EXPECT_EQ(filter_->flow_count(), 2u);
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[quarnel_engine::core] error: filter shard read lock poisoned; recovering data"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[quarnel_engine::core] error: filter shard write lock poisoned during insert; recovering data"),
            lines.end());
}

TEST_F(PacketFilterTest, WfpEnforcedRulesAreLeftOutOnlyWhileInSync) {
  auto wfp_rule = rule("wfp-block", config::RuleAction::Block);
  wfp_rule.process_path = "C:\\Apps\\tool.exe";
  set_rules({wfp_rule});
  make(1);
  filter_->set_wfp_enforceable([](const UserRule& r) { return r.process_path && r.process_path->find('*') == std::string::npos; });
  auto ctx = tcp_ctx("10.0.0.5", 5000, "198.51.100.7", 443);
  ctx.process_path = "C:\\Apps\\tool.exe";
  enforcer_.wfp_enforcing = true;
  enforcer_.wfp_synced_rules = rules_->load().get();
  enforcer_.wfp_synced_generation = 0;
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Accept);
  EXPECT_EQ(filter_->hit_count("wfp-block"), 0u);
  enforcer_.notify_wfp_enforcer();  // a push: out of sync until the next sync
  auto ctx2 = ctx;
  ctx2.src.port = 5001;
  EXPECT_EQ(evaluate_packet(*filter_, ctx2), Verdict::Block);
  EXPECT_EQ(filter_->hit_count("wfp-block"), 1u);
}

TEST_F(PacketFilterTest, PrunerClosesIdleFlows) {
  make(4);
  auto old_flow = tcp_ctx("10.0.0.5", 1, "198.51.100.7", 443);
  old_flow.process_path = "C:\\a.exe";
  evaluate_packet(*filter_, old_flow);
  clock_->advance(2s);
  evaluate_packet(*filter_, old_flow);
  clock_->advance(100s);
  auto fresh = tcp_ctx("10.0.0.5", 2, "198.51.100.7", 443);
  evaluate_packet(*filter_, fresh);
  drain();
  clock_->advance(250s);  // old: idle 350 s, fresh: idle 250 s
  EXPECT_EQ(prune_filter_shards(*filter_, 300), 1u);
  EXPECT_EQ(filter_->flow_count(), 1u);
  auto events = drain();
  ASSERT_EQ(events.size(), 1u);
  const FlowEvent& c = events[0];
  EXPECT_EQ(c.kind, FlowEventKind::Closed);
  EXPECT_EQ(c.key, old_flow.key());
  EXPECT_EQ(c.timestamp_ms, 1'700'000'002'250u);  // last_seen
  EXPECT_EQ(c.duration, std::chrono::nanoseconds(352s));
  EXPECT_EQ(c.packets, 2u);
  EXPECT_EQ(c.bytes, 200u);
  EXPECT_EQ(c.process_path, "C:\\a.exe");
  EXPECT_FALSE(c.matched_rule);
}

// More idle flows than one lock hold removes: all go, least recently seen
// first, and the flows seen within the timeout stay.
TEST_F(PacketFilterTest, PrunerRemovesManyIdleFlowsOldestFirst) {
  make(1, 4096);
  const std::size_t idle = 2 * kPruneSlice + 7;
  for (std::size_t i = 0; i < idle + 10; ++i) {
    evaluate_packet(*filter_, tcp_ctx("10.0.0.5", static_cast<std::uint16_t>(i + 1), "198.51.100.7", 443));
    clock_->advance(1ms);
  }
  // The first ten are seen again later, so they are not idle.
  clock_->advance(200s);
  for (std::uint16_t p = 1; p <= 10; ++p) evaluate_packet(*filter_, tcp_ctx("10.0.0.5", p, "198.51.100.7", 443));
  drain();
  clock_->advance(150s);
  EXPECT_EQ(prune_filter_shards(*filter_, 300), idle);
  EXPECT_EQ(filter_->flow_count(), 10u);
  const auto events = drain();
  ASSERT_EQ(events.size(), idle);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, FlowEventKind::Closed);
    EXPECT_EQ(events[i].key.src.port, i + 11) << i;
  }
  EXPECT_EQ(prune_filter_shards(*filter_, 300), 0u);
}

TEST_F(PacketFilterTest, SnapshotSendsTheFiftyBusiestLargestFirst) {
  make(4);
  for (std::uint16_t p = 1; p <= 60; ++p) {
    auto ctx = tcp_ctx("10.0.0.5", p, "198.51.100.7", 443);
    ctx.payload_len = p * 10u;
    evaluate_packet(*filter_, ctx);
  }
  drain();
  EXPECT_EQ(publish_flow_snapshot(*filter_), 50u);
  auto events = drain();
  ASSERT_EQ(events.size(), 50u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].kind, FlowEventKind::Updated);
    EXPECT_EQ(events[i].bytes, (60 - i) * 10u);
  }
}

TEST_F(PacketFilterTest, ConcurrentPacketsOfOneFlowAreAllCounted) {
  make(4);
  auto ctx = tcp_ctx("10.0.0.5", 4242, "198.51.100.7", 443);
  auto reply = tcp_ctx("198.51.100.7", 443, "10.0.0.5", 4242);
  evaluate_packet(*filter_, ctx);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) evaluate_packet(*filter_, (t % 2) ? reply : ctx);
      });
  }
  EXPECT_EQ(filter_->flow_count(), 1u);
  EXPECT_EQ(entry(ctx.key())->packets.load(), 8001u);
  EXPECT_EQ(entry(ctx.key())->bytes.load(), 800'100u);
}

// Counters belong to the rule id, not to one list: a swapped-in list that
// keeps a rule keeps its count, and the index of the new list is used at once.
TEST_F(PacketFilterTest, SwapKeepsHitCountsAndUsesTheNewList) {
  auto web = rule("web", config::RuleAction::Block);
  web.dst_port = config::PortRange{443, 443};
  set_rules({web});
  make(2);
  EXPECT_EQ(evaluate_packet(*filter_, tcp_ctx("10.0.0.5", 1, "93.184.216.34", 443)), Verdict::Block);
  auto mail = rule("mail", config::RuleAction::Block);
  mail.dst_port = config::PortRange{25, 25};
  filter_->swap_rules({mail, web});
  EXPECT_EQ(evaluate_packet(*filter_, tcp_ctx("10.0.0.5", 2, "93.184.216.34", 443)), Verdict::Block);
  EXPECT_EQ(evaluate_packet(*filter_, tcp_ctx("10.0.0.5", 3, "93.184.216.34", 25)), Verdict::Block);
  // Stored directly on the shared list: the next evaluation rebuilds.
  set_rules({mail});
  EXPECT_EQ(evaluate_packet(*filter_, tcp_ctx("10.0.0.5", 4, "93.184.216.34", 443)), Verdict::Accept);
  EXPECT_EQ(filter_->hit_count("web"), 2u);
  EXPECT_EQ(filter_->hit_count("mail"), 1u);
  EXPECT_EQ(filter_->hit_count("never"), 0u);
  auto counts = filter_->hit_counts();
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::uint64_t>>{{"mail", 1}, {"web", 2}}));
}

// Two engines in one process share nothing: not the enforcer state (allow
// list, bypass switch), not the rule counters, not the payload patterns.
TEST(PacketFilterMisc, TwoFiltersInOneProcessAreIndependent) {
  auto clock = std::make_shared<common::ManualClock>(1'700'000'000'000'000'000);
  EnforcerState state_a, state_b;
  auto limited = rule("limited", config::RuleAction::Block);
  limited.rate_limit_pps = 1;
  auto payload = rule("payload", config::RuleAction::Block);
  payload.payload_pattern = "secret";
  auto rules_a = std::make_shared<EngineRuleList>(RuleList{payload, limited});
  auto rules_b = std::make_shared<EngineRuleList>(RuleList{payload, limited});
  PacketFilter a(1, rules_a, std::nullopt, state_a, clock);
  PacketFilter b(1, rules_b, std::nullopt, state_b, clock);
  state_a.bypass_prevention_enabled = true;
  state_b.replace_bypass_allowlist({"browser.exe"});

  auto dot = tcp_ctx("10.0.0.5", 1, "198.51.100.1", 853);
  dot.process_path = "C:\\B\\Browser.exe";
  // Both filters let the first rate-limited flow of the second through: each has its own window.
  EXPECT_EQ(evaluate_packet(a, dot), Verdict::Accept);
  EXPECT_EQ(evaluate_packet(b, dot), Verdict::Accept);
  auto second = tcp_ctx("10.0.0.5", 2, "198.51.100.1", 853);
  EXPECT_EQ(evaluate_packet(a, second), Verdict::RateLimited);
  EXPECT_EQ(a.hit_count("limited"), 2u);
  EXPECT_EQ(b.hit_count("limited"), 1u);

  auto with_payload = tcp_ctx("10.0.0.5", 3, "198.51.100.1", 80);
  const std::string bytes = "a secret here";
  with_payload.payload = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  EXPECT_EQ(evaluate_packet(a, with_payload), Verdict::Block);
  EXPECT_EQ(a.payload_patterns.compilations(), 1u);
  EXPECT_EQ(b.payload_patterns.compilations(), 0u);
  EXPECT_FALSE(state_a.bypass_allowlist_contains_folded("browser.exe"));
  EXPECT_TRUE(state_b.bypass_allowlist_contains_folded("BROWSER.exe"));
}

TEST(PacketFilterMisc, ShardCountAndRuleListIdentity) {
  EXPECT_EQ(resolve_shard_count(3), 3u);
  EXPECT_GE(resolve_shard_count(0), 1u);
  EngineRuleList list;
  auto a = list.load();
  list.store(RuleList{});
  auto b = list.load();
  EXPECT_NE(a.get(), b.get());  // every replacement is a new snapshot
  EXPECT_EQ(b.get(), list.load().get());
  RuleList rules{UserRule{}, UserRule{}};
  rules[0].id = "x";
  auto copy = clone_rule_list(rules);
  EXPECT_EQ(copy, rules);
  EnforcerState enforcer;
  PacketFilter zero(0, nullptr, std::nullopt, enforcer);
  EXPECT_EQ(zero.shard_count(), 1u);
  auto [tx, rx] = make_monitor_channel();
  EXPECT_EQ(tx.capacity(), 16'384u);
}

}  // namespace
}  // namespace quarnel::core::packet_filter_test
