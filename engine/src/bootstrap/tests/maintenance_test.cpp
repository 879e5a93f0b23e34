#include "bootstrap/maintenance.h"

#include <gtest/gtest.h>

#include "bootstrap/periodic.h"
#include "bootstrap/tests/virtual_time.h"
#include "common/channel.h"
#include "config/ip_address.h"
#include <boost/asio/detached.hpp>

#include "dns/message.h"
#include "dns/tests/test_support.h"

namespace quarnel::bootstrap {
namespace {

using namespace std::chrono_literals;
using testing::run_to_end;
using testing::VirtualTime;

core::PacketContext tcp_packet(std::uint16_t sport, std::uint32_t payload) {
  core::PacketContext c;
  c.src = {config::parse_ip_address("10.0.0.5").value(), sport};
  c.dst = {config::parse_ip_address("198.51.100.7").value(), 443};
  c.protocol = core::Protocol::Tcp;
  c.direction = core::Direction::Outbound;
  c.l3_protocol = config::L3Protocol::Tcp;
  c.ip_version = 4;
  c.payload_len = payload;
  return c;
}

// --- the schedule ------------------------------------------------------------

TEST(PeriodicTicker, FirstTickAtOnceThenEveryPeriodCatchingUpMissedTicks) {
  VirtualTime vt;
  common::CancellationToken token;
  std::vector<std::int64_t> ticks_at;
  run_to_end([&]() -> Task<void> {
    PeriodicTicker ticks(10s, 0s, vt.timing());
    const std::int64_t start = vt.clock->mono_ns();
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(co_await ticks.next(token));
      ticks_at.push_back((vt.clock->mono_ns() - start) / 1'000'000'000);
    }
    // The task was busy for 35 s: the ticks due at 30, 40 and 50 come at once.
    vt.clock->advance(35s);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(co_await ticks.next(token));
    ticks_at.push_back((vt.clock->mono_ns() - start) / 1'000'000'000);
    // The schedule is not shifted: the next one is due at 60.
    EXPECT_FALSE(co_await ticks.next(token));
    ticks_at.push_back((vt.clock->mono_ns() - start) / 1'000'000'000);
  }());
  EXPECT_EQ(ticks_at, (std::vector<std::int64_t>{0, 10, 20, 55, 60}));
  EXPECT_EQ(vt.sleeps, (std::vector<std::chrono::nanoseconds>{10s, 10s, 5s}));
}

TEST(PeriodicTicker, SkippingMissedTicksWaitsForTheNextMultipleOfThePeriod) {
  VirtualTime vt;
  common::CancellationToken token;
  std::vector<std::int64_t> ticks_at;
  run_to_end([&]() -> Task<void> {
    PeriodicTicker ticks(30s, 0s, vt.timing(), MissedTicks::Skip);
    const std::int64_t start = vt.clock->mono_ns();
    auto at = [&] { ticks_at.push_back((vt.clock->mono_ns() - start) / 1'000'000'000); };
    EXPECT_FALSE(co_await ticks.next(token));
    at();
    // A round of 70 s: the ticks due at 30 and 60 are skipped; the one due at
    // 30 comes once, at 70, and the next is due at 90.
    vt.clock->advance(70s);
    EXPECT_FALSE(co_await ticks.next(token));
    at();
    EXPECT_FALSE(co_await ticks.next(token));
    at();
    // A round of exactly one period: the tick due at 120 comes on time.
    vt.clock->advance(30s);
    EXPECT_FALSE(co_await ticks.next(token));
    at();
    EXPECT_FALSE(co_await ticks.next(token));
    at();
  }());
  EXPECT_EQ(ticks_at, (std::vector<std::int64_t>{0, 70, 90, 120, 150}));
  EXPECT_EQ(vt.sleeps, (std::vector<std::chrono::nanoseconds>{20s, 30s}));
}

TEST(PeriodicTicker, DelayedFirstTickAndCancellationWhileWaiting) {
  VirtualTime vt;
  common::CancellationToken token;
  vt.on_sleep = [&](std::size_t n) {
    if (n == 1) token.cancel();
  };
  std::vector<bool> results;
  run_to_end([&]() -> Task<void> {
    PeriodicTicker ticks(60s, 60s, vt.timing());
    results.push_back(co_await ticks.next(token));
    results.push_back(co_await ticks.next(token));
  }());
  // The first sleep ends in the first tick; during the second the token fires.
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
  ASSERT_EQ(vt.sleeps.size(), 2u);
  EXPECT_EQ(vt.sleeps[0], 60s);
}

TEST(PeriodicTicker, DueTickAndFiredTokenEachWinSometimes) {
  int cancelled = 0;
  for (int i = 0; i < 200; ++i) {
    VirtualTime vt;
    common::CancellationToken token;
    token.cancel();
    run_to_end([&]() -> Task<void> {
      PeriodicTicker ticks(1s, 0s, vt.timing());
      if (co_await ticks.next(token)) ++cancelled;
    }());
  }
  EXPECT_GT(cancelled, 0);
  EXPECT_LT(cancelled, 200);
}

TEST(PeriodicTicker, ZeroPeriodIsTakenAsOneSecond) {
  EXPECT_EQ(period_from_secs(0), 1s);
  EXPECT_EQ(period_from_secs(30), 30s);
  PeriodicTicker t(0s, 0s, TaskTiming{});
  EXPECT_EQ(t.period(), 1s);
}

TEST(PeriodicTicker, RealSleepEndsWhenTheTokenFires) {
  common::CancellationToken token;
  bool cancelled = false;
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, [&]() -> Task<void> { cancelled = co_await sleep_or_cancel(1h, token); },
                        boost::asio::detached);
  ctx.poll();
  token.cancel();
  ctx.run();
  EXPECT_TRUE(cancelled);
}

// --- the flow tasks -----------------------------------------------------------

class FlowTasksTest : public ::testing::Test {
 protected:
  void make(std::size_t capacity = 1024) {
    auto [tx, rx] = common::make_channel<core::FlowEvent>(capacity);
    rx_ = std::move(rx);
    core_ = std::make_shared<EngineCore>(4, 300, std::make_shared<core::EngineRuleList>(), std::move(tx), vt_.clock);
  }
  std::vector<core::FlowEvent> drain() {
    std::vector<core::FlowEvent> out;
    while (auto e = rx_.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  VirtualTime vt_;
  common::CancellationToken cancel_;
  common::Receiver<core::FlowEvent> rx_;
  std::shared_ptr<EngineCore> core_;
};

TEST_F(FlowTasksTest, PrunerPassesAtStartAndEveryPeriodClosingIdleFlows) {
  make();
  core::evaluate_packet(core_->filter, tcp_packet(1, 100));  // idle from now
  drain();
  std::vector<std::size_t> flows_after_sleep;
  std::vector<std::size_t> closed_after_sleep;
  vt_.on_sleep = [&](std::size_t n) {
    flows_after_sleep.push_back(core_->filter.flow_count());
    std::size_t closed = 0;
    for (auto& e : drain()) closed += e.kind == core::FlowEventKind::Closed;
    closed_after_sleep.push_back(closed);
    if (n == 1) core::evaluate_packet(core_->filter, tcp_packet(2, 100));  // a second flow at 30 s
    if (n == 11) cancel_.cancel();
  };
  run_to_end(run_filter_shard_pruner(30, cancel_, core_, vt_.timing()));
  ASSERT_EQ(vt_.sleeps.size(), 12u);
  for (auto d : vt_.sleeps) EXPECT_EQ(d, 30s);
  // Sleep n starts after the pass at 30n s. The flow of 0 s is exactly 300 s
  // old at the pass of 300 s and survives it; the pass of 330 s removes it
  // with one Closed event; the token fires before the pass of 360 s.
  EXPECT_EQ(flows_after_sleep[9], 2u);
  EXPECT_EQ(flows_after_sleep[10], 2u);
  EXPECT_EQ(closed_after_sleep[10], 0u);
  EXPECT_EQ(flows_after_sleep[11], 1u);
  EXPECT_EQ(closed_after_sleep[11], 1u);
  EXPECT_EQ(core_->filter.flow_count(), 1u);
}

TEST_F(FlowTasksTest, PrunerWithAFullChannelStillRemovesAndCountsDrops) {
  make(1);
  for (std::uint16_t p = 1; p <= 3; ++p) core::evaluate_packet(core_->filter, tcp_packet(p, 100));
  // The Created event of the first flow fills the channel.
  const auto dropped_before = core_->filter.events_dropped.load();
  vt_.clock->advance(301s);
  vt_.on_sleep = [&](std::size_t) { cancel_.cancel(); };
  run_to_end(run_filter_shard_pruner(30, cancel_, core_, vt_.timing()));
  EXPECT_EQ(core_->filter.flow_count(), 0u);
  EXPECT_EQ(core_->filter.events_dropped.load() - dropped_before, 3u);
}

TEST_F(FlowTasksTest, PublisherSendsTheTopFiftyEveryTwoSeconds) {
  make(4096);
  for (std::uint16_t p = 1; p <= 120; ++p) core::evaluate_packet(core_->filter, tcp_packet(p, p * 10u));
  drain();
  std::vector<std::vector<core::FlowEvent>> per_tick;
  vt_.on_sleep = [&](std::size_t n) {
    per_tick.push_back(drain());
    if (n == 1) cancel_.cancel();
  };
  run_to_end(run_flow_update_publisher(cancel_, core_, vt_.timing()));
  EXPECT_EQ(vt_.sleeps, (std::vector<std::chrono::nanoseconds>{2s, 2s}));
  ASSERT_EQ(per_tick.size(), 2u);
  for (const auto& events : per_tick) {
    ASSERT_EQ(events.size(), 50u);
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, core::FlowEventKind::Updated);
      EXPECT_EQ(events[i].bytes, (120 - i) * 10u);
    }
  }
}

TEST_F(FlowTasksTest, PublisherWithoutFlowsOrWithoutMonitorSendsNothing) {
  make();
  vt_.on_sleep = [&](std::size_t) { cancel_.cancel(); };
  run_to_end(run_flow_update_publisher(cancel_, core_, vt_.timing()));
  EXPECT_TRUE(drain().empty());

  auto silent = std::make_shared<EngineCore>(2, 300, std::make_shared<core::EngineRuleList>(), std::nullopt, vt_.clock);
  core::evaluate_packet(silent->filter, tcp_packet(1, 10));
  common::CancellationToken other;
  vt_.on_sleep = [&](std::size_t) { other.cancel(); };
  run_to_end(run_flow_update_publisher(other, silent, vt_.timing()));
  EXPECT_EQ(silent->filter.events_dropped.load(), 0u);
}

// --- the cache task -------------------------------------------------------------

TEST(ExpiryPruner, ExpiredAnswerLeavesWithinOnePeriodAndCountsAnEviction) {
  VirtualTime vt;
  auto cache = std::make_shared<dns::ResponseCache>(vt.clock, 4);
  const dns::Name name = dns::testing::N("gone.example");
  dns::Message answer = dns::make_response(dns::make_query(name, dns::RecordType::A), dns::ResponseCode::NoError);
  answer.answers.push_back(dns::make_a_record(name, 90, {192, 0, 2, 1}));
  cache->response_cache_insert(name, dns::RecordType::A, answer);
  common::CancellationToken cancel;
  std::vector<std::size_t> entries;
  vt.on_sleep = [&](std::size_t n) {
    entries.push_back(cache->entry_count());
    if (n == 2) cancel.cancel();
  };
  const auto evictions_before = cache->evictions();
  run_to_end(run_expiry_pruner(60, cancel, cache, vt.timing()));
  // Passes at 0 s and 60 s keep it; the one at 120 s (after the 90 s TTL) removes it.
  EXPECT_EQ(entries, (std::vector<std::size_t>{1, 1, 0}));
  EXPECT_EQ(cache->evictions() - evictions_before, 1u);
}

}  // namespace
}  // namespace quarnel::bootstrap
