#include "interception/packet_pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "interception/tests/test_support.h"

namespace quarnel::interception {
namespace {

using config::Direction;
using config::Protocol;
using core::Verdict;
using testing::ctx_of;
using namespace std::chrono_literals;

constexpr std::uint64_t kMs = 1'000'000;

config::UserRule rule(std::string id, config::RuleAction action, Protocol proto) {
  config::UserRule r;
  r.id = std::move(id);
  r.name = r.id;
  r.rule_type = action;
  r.active = true;
  r.protocol = proto;
  return r;
}

struct PumpFixture : ::testing::Test {
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::shared_ptr<core::EngineRuleList> rules = std::make_shared<core::EngineRuleList>();
  core::EnforcerState enforcer;
  PumpContext pump;
  PumpState state;

  void SetUp() override {
    pump.engine = std::make_shared<core::PacketFilter>(4, rules, std::nullopt, enforcer, clock);
    pump.clock = clock;
    state.start_mono_ns = clock->mono_ns();
  }
  void set_rules(std::vector<config::UserRule> list) { rules->store(std::move(list)); }

  PumpPacket packet(std::uint64_t id, std::size_t bytes, std::uint16_t sport = 40000, Protocol proto = Protocol::Tcp) {
    PumpPacket p;
    p.packet_id = id;
    p.data.assign(bytes, 0);
    p.ctx = ctx_of("192.168.1.5", sport, "93.184.216.34", 443, proto);
    return p;
  }
  PumpOutcome process(PumpPacket p) { return pump_process_packet(pump, state, p); }
};

TEST(PumpContextFromSettings, TakesTheSwitchesAndCapacity) {
  config::PumpSettings settings;
  settings.channel_capacity = 17;
  settings.log_accepted = true;
  settings.log_blocked = false;
  auto clock = std::make_shared<common::ManualClock>();
  core::EnforcerState enforcer;
  auto engine = std::make_shared<core::PacketFilter>(1, std::make_shared<core::EngineRuleList>(), std::nullopt, enforcer);
  const auto pump = make_pump_context(engine, settings, clock);
  EXPECT_EQ(pump.engine, engine);
  EXPECT_EQ(pump.channel_capacity, 17u);
  EXPECT_TRUE(pump.log_accepted);
  EXPECT_FALSE(pump.log_blocked);
  EXPECT_EQ(pump.clock, clock);
  EXPECT_FALSE(pump.enrichment);
}

// The back end hears of replies when the pump is about to sleep (never left
// asleep on replies), when the oldest has waited long enough, or when many
// wait; not every few replies of a quick run, each wake-up of it costing a
// context switch.
TEST(PumpReplyWakes, OnlyWhenThePumpRunsDryOrRepliesGrowOldOrMany) {
  using namespace std::chrono_literals;
  struct Case {
    std::size_t unannounced;
    std::chrono::nanoseconds oldest_waited;
    bool input_dry;
    bool due;
  };
  const Case cases[] = {
      {0, 0ns, true, false},  // nothing to announce
      {0, 1s, false, false},
      {1, 0ns, true, true},  // about to sleep: even one reply
      {16, 10us, false, false},  // a quick run goes on
      {64, 40us, false, false},
      {kReplyWakeCount - 1, kReplyWakeAge - 1ns, false, false},
      {kReplyWakeCount, 0ns, false, true},
      {1, kReplyWakeAge, false, true},  // a slow packet does not hold earlier replies
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(reply_wake_due(c.unannounced, c.oldest_waited, c.input_dry), c.due) << "case " << i;
  }
}

TEST(PumpDirection, InferredFromBogonFlagsOnlyWhenUnknown) {
  struct Case {
    const char* src;
    const char* dst;
    Direction given;
    Direction expected;
    bool src_bogon, dst_bogon;
  };
  const Case cases[] = {
      {"192.168.1.5", "8.8.8.8", Direction::Unknown, Direction::Outbound, true, false},
      {"8.8.8.8", "192.168.1.5", Direction::Unknown, Direction::Inbound, false, true},
      {"192.168.1.5", "10.0.0.1", Direction::Unknown, Direction::Unknown, true, true},
      {"1.1.1.1", "8.8.8.8", Direction::Unknown, Direction::Unknown, false, false},
      {"192.168.1.5", "8.8.8.8", Direction::Inbound, Direction::Inbound, true, false},
      {"fd00::5", "2001:4860:4860::8888", Direction::Unknown, Direction::Outbound, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
    auto ctx = ctx_of(c.src, 1, c.dst, 2);
    ctx.direction = c.given;
    apply_bogon_flags_and_direction(ctx);
    EXPECT_EQ(ctx.direction, c.expected);
    EXPECT_EQ(ctx.src_is_bogon, c.src_bogon);
    EXPECT_EQ(ctx.dst_is_bogon, c.dst_bogon);
  }
}

TEST_F(PumpFixture, ShapingDelaysThenDropsAtTheRuleRate) {
  auto shaped = rule("shape", config::RuleAction::Allow, Protocol::Tcp);
  shaped.shape_rate_bps = 1000;
  set_rules({shaped});
  struct Step {
    std::size_t bytes;
    Verdict verdict;
    std::uint64_t delay;
  };
  const Step steps[] = {{1500, Verdict::Accept, 0},
                        {100, Verdict::Accept, 100 * kMs},
                        {100, Verdict::Accept, 200 * kMs},
                        {100, Verdict::Drop, 0}};
  std::uint64_t id = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(id);
    const auto out = process(packet(++id, s.bytes));
    EXPECT_EQ(out.verdict, s.verdict);
    EXPECT_EQ(out.delay_ns, s.delay);
  }
  // One rule-list search for the flow; the other packets used the cache.
  EXPECT_EQ(state.shaping_lookups, 1u);
  // Time is measured from the loop's start: 1 s later the bucket is full again.
  clock->advance(1500ms);
  EXPECT_EQ(process(packet(++id, 1500)).delay_ns, 0u);
}

TEST_F(PumpFixture, BlockIsNeverShaped) {
  auto block = rule("block-udp", config::RuleAction::Block, Protocol::Udp);
  block.shape_rate_bps = 1;
  set_rules({block});
  const auto out = process(packet(1, 5000, 40000, Protocol::Udp));
  EXPECT_EQ(out.verdict, Verdict::Block);
  EXPECT_EQ(out.delay_ns, 0u);
  EXPECT_EQ(state.shaping_lookups, 0u);
}

TEST_F(PumpFixture, FlowKeepsItsFirstShapingDecisionUntilTheCacheEmpties) {
  set_rules({rule("allow", config::RuleAction::Allow, Protocol::Tcp)});
  EXPECT_EQ(process(packet(1, 100)).delay_ns, 0u);
  // A shaping rule added later does not reach the cached flow.
  auto shaped = rule("allow", config::RuleAction::Allow, Protocol::Tcp);
  shaped.shape_rate_bps = 1;
  set_rules({shaped});
  EXPECT_EQ(process(packet(2, 5000)).verdict, Verdict::Accept);
  EXPECT_EQ(state.shaping_lookups, 1u);

  // Fill the cache to its limit with other flows; the next new flow empties it.
  set_rules({rule("allow", config::RuleAction::Allow, Protocol::Tcp)});
  for (std::size_t i = state.shaping_cache.size(); i < kShapingCacheLimit; ++i)
    state.shaping_cache.emplace(core::FlowKey{{testing::ip("10.9.0.1"), static_cast<std::uint16_t>(i)},
                                              {testing::ip("10.9.0.2"), 1},
                                              Protocol::Tcp},
                                std::nullopt);
  ASSERT_EQ(state.shaping_cache.size(), kShapingCacheLimit);
  process(packet(3, 100, 40001));
  EXPECT_EQ(state.shaping_cache.size(), 1u);
}

TEST_F(PumpFixture, ProfileRulesDecideShapingForItsProcesses) {
  auto global = rule("global", config::RuleAction::Allow, Protocol::Tcp);
  global.shape_rate_bps = 5000;
  set_rules({global});
  config::AppProfile prof;
  prof.id = "p";
  prof.exe_glob = "*browser.exe";
  prof.active = true;
  auto in_profile = rule("prof-rule", config::RuleAction::Allow, Protocol::Udp);
  in_profile.shape_rate_bps = 7;
  prof.rules = {in_profile};
  pump.engine->profiles.store(std::vector<config::AppProfile>{prof});

  auto ctx = ctx_of("192.168.1.5", 1, "93.184.216.34", 2);
  EXPECT_EQ(shaping_rule_for_packet(*pump.engine, ctx), ShapingChoice(std::make_pair(std::string("global"), 5000)));
  ctx.process_path = "C:\\x\\browser.exe";
  // The profile matches but none of its rules does: not shaped, globals not searched.
  EXPECT_EQ(shaping_rule_for_packet(*pump.engine, ctx), std::nullopt);
  ctx.protocol = Protocol::Udp;
  EXPECT_EQ(shaping_rule_for_packet(*pump.engine, ctx), ShapingChoice(std::make_pair(std::string("prof-rule"), 7)));
  EXPECT_TRUE(any_shaping_rule(*pump.engine));
}

TEST_F(PumpFixture, EnrichmentSeamRunsBeforeEvaluation) {
  set_rules({rule("block-udp", config::RuleAction::Block, Protocol::Udp)});
  pump.enrichment = [](std::span<const std::uint8_t> data, core::PacketContext& ctx) {
    ctx.protocol = data.size() == 3 ? Protocol::Udp : ctx.protocol;
  };
  EXPECT_EQ(process(packet(1, 3)).verdict, Verdict::Block);
  EXPECT_EQ(process(packet(2, 4, 40002)).verdict, Verdict::Accept);
}

// A back end that sends its packets, optionally collects the replies, and
// ends (successfully or not).
class FakeInterceptor : public Interceptor {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<VerdictReply> replies;
  };
  FakeInterceptor(std::vector<PumpPacket> packets, bool read_replies, std::optional<std::string> failure,
                  std::shared_ptr<Shared> shared)
      : packets_(std::move(packets)), read_(read_replies), failure_(std::move(failure)), shared_(std::move(shared)) {}

  common::Result<void> run(PacketSender& tx, VerdictReceiver& rx) override {
    const std::size_t n = packets_.size();
    for (auto& p : packets_)
      if (!tx.send(std::move(p))) return common::fail("pump gone");
    if (read_) {
      for (std::size_t i = 0; i < n; ++i) {
        auto r = rx.recv_for(5s);
        if (!r) return common::fail("verdict missing");
        std::lock_guard lock(shared_->mu);
        shared_->replies.push_back(*r);
      }
    }
    if (failure_) return common::fail(*failure_);
    return {};
  }

 private:
  std::vector<PumpPacket> packets_;
  bool read_;
  std::optional<std::string> failure_;
  std::shared_ptr<Shared> shared_;
};

TEST_F(PumpFixture, LoopAnswersEveryPacketWithItsIdAndEndsWithTheChannel) {
  set_rules({rule("block-udp", config::RuleAction::Block, Protocol::Udp)});
  std::vector<PumpPacket> packets;
  for (std::uint64_t i = 0; i < 50; ++i)
    packets.push_back(packet(1000 + i, 60, static_cast<std::uint16_t>(40000 + i), i % 2 ? Protocol::Udp : Protocol::Tcp));
  auto shared = std::make_shared<FakeInterceptor::Shared>();
  common::testing::LogCapture logs(common::LogLevel::Info);
  pump.log_blocked = false;
  run_pump_loop(pump, std::make_unique<FakeInterceptor>(std::move(packets), true, std::nullopt, shared));
  ASSERT_EQ(shared->replies.size(), 50u);
  for (std::uint64_t i = 0; i < 50; ++i) {
    EXPECT_EQ(shared->replies[i].packet_id, 1000 + i);
    EXPECT_EQ(shared->replies[i].verdict, i % 2 ? Verdict::Block : Verdict::Accept);
  }
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[quarnel_engine::interception::pump] info: PacketPump entering processing loop",
                              "[quarnel_engine::interception::pump] warn: PacketPump exiting: packet channel closed"}));
}

TEST_F(PumpFixture, FailingBackEndStillGetsQueuedPacketsProcessedThenPumpExits) {
  set_rules({rule("block-tcp", config::RuleAction::Block, Protocol::Tcp)});
  std::vector<PumpPacket> packets;
  packets.push_back(packet(1, 60));
  packets.push_back(packet(2, 60, 40001));
  auto shared = std::make_shared<FakeInterceptor::Shared>();
  common::testing::LogCapture logs(common::LogLevel::Info);
  pump.log_blocked = true;
  run_pump_loop(pump, std::make_unique<FakeInterceptor>(std::move(packets), false, "open failed", shared));
  const std::string p = "[quarnel_engine::interception::pump] ";
  // The back end runs on its own thread, so its failure line may come anywhere
  // before the pump's exit; the pump's own lines keep their order around it.
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back(), p + "warn: PacketPump exiting: packet channel closed");
  const std::string failure = p + "error: Interceptor failed: open failed";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), failure), 1);
  std::vector<std::string> pump_lines;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i] != failure) pump_lines.push_back(lines[i]);
  EXPECT_EQ(pump_lines, (std::vector<std::string>{
                            p + "info: PacketPump entering processing loop",
                            p + "warn: BLOCKED packet_id=1 src=192.168.1.5:40000 dst=93.184.216.34:443 proto=Tcp "
                                "process=\"<unknown>\" verdict=Block",
                            p + "warn: BLOCKED packet_id=2 src=192.168.1.5:40001 dst=93.184.216.34:443 proto=Tcp "
                                "process=\"<unknown>\" verdict=Block"}));
}

TEST_F(PumpFixture, UnreadVerdictChannelDropsRepliesWithoutStallingThePump) {
  pump.channel_capacity = 2;
  std::vector<PumpPacket> packets;
  for (std::uint64_t i = 1; i <= 6; ++i) packets.push_back(packet(i, 60, static_cast<std::uint16_t>(40000 + i)));
  auto shared = std::make_shared<FakeInterceptor::Shared>();
  common::testing::LogCapture logs(common::LogLevel::Trace);
  run_pump_loop(pump, std::make_unique<FakeInterceptor>(std::move(packets), false, std::nullopt, shared));
  const auto dropped = logs.matching("[quarnel_engine::interception::pump] trace: Verdict channel full");
  ASSERT_EQ(dropped.size(), 4u);
  EXPECT_EQ(dropped.front(), "[quarnel_engine::interception::pump] trace: Verdict channel full — dropping response for packet 3");
}

// A back end that sends its packets, then stays open without sending more
// until told to end: the pump sits waiting for packets meanwhile.
class IdleInterceptor : public Interceptor {
 public:
  IdleInterceptor(std::vector<PumpPacket> packets, std::shared_ptr<std::atomic<bool>> end)
      : packets_(std::move(packets)), end_(std::move(end)) {}
  common::Result<void> run(PacketSender& tx, VerdictReceiver& rx) override {
    for (auto& p : packets_)
      if (!tx.send(std::move(p))) return common::fail("pump gone");
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!end_->load() && std::chrono::steady_clock::now() < limit) (void)rx.recv_for(1ms);
    return {};
  }

 private:
  std::vector<PumpPacket> packets_;
  std::shared_ptr<std::atomic<bool>> end_;
};

// While the loop runs, the pump owns the flow table: a prune and a removal
// ordered from another thread wake it where it waits for packets and are
// done by it; once it has ended, the shards are locked again.
TEST_F(PumpFixture, TableWorkFromOtherThreadsWakesAnIdlePump) {
  auto [tx, rx] = core::make_monitor_channel();
  pump.engine = std::make_shared<core::PacketFilter>(4, rules, std::move(tx), enforcer, clock);
  std::vector<PumpPacket> packets;
  packets.push_back(packet(1, 60, 40001));
  packets.push_back(packet(2, 60, 40002));
  auto end = std::make_shared<std::atomic<bool>>(false);
  std::jthread loop([&] { run_pump_loop(pump, std::make_unique<IdleInterceptor>(std::move(packets), end)); });

  core::PacketFilter& table = *pump.engine;
  const auto limit = std::chrono::steady_clock::now() + common::testing::kHangGuard;
  while (table.flow_count() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_EQ(table.flow_count(), 2u);
  {
    auto& slot = table.shard_slot(0);
    auto guard = slot.shard.read();
    EXPECT_TRUE(slot.owned);
  }
  clock->advance(400s);
  EXPECT_EQ(core::prune_filter_shards(table, 300), 2u);
  EXPECT_EQ(table.flow_count(), 0u);
  std::size_t closed = 0;
  while (auto e = rx.try_recv()) closed += e->kind == core::FlowEventKind::Closed;
  EXPECT_EQ(closed, 2u);

  end->store(true);
  loop.join();
  auto& slot = table.shard_slot(0);
  auto guard = slot.shard.read();
  EXPECT_FALSE(slot.owned);
}

}  // namespace
}  // namespace quarnel::interception
