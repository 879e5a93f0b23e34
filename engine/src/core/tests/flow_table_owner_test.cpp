// The flow table with an owner: the owning thread works on the shards
// without their locks, and other threads' work is handed to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "core/packet_filter.h"

namespace quarnel::core {
namespace flow_table_owner_test {

using namespace std::chrono_literals;

PacketContext tcp_ctx(std::uint8_t src_last, std::uint16_t sport, std::uint16_t dport) {
  PacketContext c;
  c.src = {config::IpAddress::v4(10, 0, 0, src_last), sport};
  c.dst = {config::IpAddress::v4(198, 51, 100, 7), dport};
  c.protocol = Protocol::Tcp;
  c.direction = Direction::Outbound;
  c.l3_protocol = L3Protocol::Tcp;
  c.ip_version = 4;
  c.payload_len = 100;
  return c;
}

// Waits (yielding, bounded) until `done()` holds; false when it never does.
template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = common::testing::kHangGuard) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A thread that owns the table, like the pump: it evaluates `packets` in
// turn (at most `limit` in all) and serves handed-over work before each,
// until stopped. With `serve` false it never serves (an owner busy
// elsewhere), so handed-over work waits for it to let go.
class OwnerThread {
 public:
  OwnerThread(PacketFilter& filter, std::vector<PacketContext> packets, std::uint64_t limit = UINT64_MAX,
              bool serve = true)
      : thread_([this, &filter, packets = std::move(packets), limit, serve] {
          FlowTableOwner owner(filter, [] {});  // never sleeps: polls instead of being woken
          owning_.store(true);
          std::size_t i = 0;
          while (!stop_.load()) {
            if (serve) filter.serve_table_tasks();
            if (!packets.empty() && evaluated_.load() < limit) {
              evaluate_packet(filter, packets[i++ % packets.size()]);
              evaluated_.fetch_add(1);
            } else {
              std::this_thread::yield();
            }
          }
        }) {}
  ~OwnerThread() { stop(); }

  bool started() { return eventually([&] { return owning_.load(); }); }
  std::uint64_t evaluated() const { return evaluated_.load(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> owning_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> evaluated_{0};
  std::jthread thread_;
};

class FlowTableOwnerTest : public ::testing::Test {
 protected:
  void make(std::size_t shards) {
    auto [tx, rx] = common::make_channel<FlowEvent>(1 << 14);
    rx_ = std::move(rx);
    filter_ = std::make_unique<PacketFilter>(shards, rules_, std::move(tx), enforcer_, clock_);
  }
  std::vector<FlowEvent> drain(FlowEventKind kind) {
    std::vector<FlowEvent> out;
    while (auto e = rx_.try_recv())
      if (e->kind == kind) out.push_back(std::move(*e));
    return out;
  }
  bool has_key(const FlowKey& key) {
    const auto keys = flow_keys(*filter_);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  }

  std::shared_ptr<EngineRuleList> rules_ = std::make_shared<EngineRuleList>();
  EnforcerState enforcer_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>(1'700'000'000'000'000'000);
  common::Receiver<FlowEvent> rx_;
  std::unique_ptr<PacketFilter> filter_;
};

// Flow p carries p bytes in every packet, so any flow read whole between two
// packets has bytes == p * packets. The snapshot runs on the owner, between
// its packets, however busy it is.
TEST_F(FlowTableOwnerTest, SnapshotTakenWhileTheOwnerCountsIsConsistent) {
  make(4);
  std::vector<PacketContext> flows;
  for (std::uint16_t p = 1; p <= 60; ++p) {
    flows.push_back(tcp_ctx(5, p, 443));
    flows.back().payload_len = p;
  }
  OwnerThread owner(*filter_, flows);
  ASSERT_TRUE(owner.started());
  ASSERT_TRUE(eventually([&] { return owner.evaluated() >= 600; }));
  for (int round = 0; round < 20; ++round) {
    drain(FlowEventKind::Created);
    ASSERT_EQ(publish_flow_snapshot(*filter_), 50u);
    const auto events = drain(FlowEventKind::Updated);
    ASSERT_EQ(events.size(), 50u);
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].bytes, events[i].packets * events[i].key.src.port) << "round " << round;
      if (i > 0) {
        EXPECT_GE(events[i - 1].bytes, events[i].bytes);
      }
    }
  }
  owner.stop();
  EXPECT_EQ(filter_->flow_count(), 60u);
}

TEST_F(FlowTableOwnerTest, PruneAndRemoveOrderedFromAnotherThreadHappenOnTheOwner) {
  make(4);
  for (std::uint16_t p = 1; p <= 10; ++p) evaluate_packet(*filter_, tcp_ctx(5, p, 443));
  clock_->advance(400s);
  const PacketContext recent = tcp_ctx(6, 1, 443);
  evaluate_packet(*filter_, recent);
  drain(FlowEventKind::Created);

  OwnerThread owner(*filter_, {tcp_ctx(7, 1, 443)});  // a busy owner, one flow of its own
  ASSERT_TRUE(owner.started());
  ASSERT_TRUE(eventually([&] { return owner.evaluated() > 100; }));
  EXPECT_FALSE(filter_->owned_here());

  EXPECT_EQ(prune_filter_shards(*filter_, 300), 10u);
  const auto closed = drain(FlowEventKind::Closed);
  ASSERT_EQ(closed.size(), 10u);
  for (const auto& c : closed) EXPECT_EQ(c.key.src.ip, config::IpAddress::v4(10, 0, 0, 5));
  EXPECT_EQ(filter_->flow_count(), 2u);

  ASSERT_TRUE(has_key(recent.key()));
  flow_table_remove(*filter_, recent.key());  // returns once the owner removed it
  EXPECT_FALSE(has_key(recent.key()));
  EXPECT_EQ(filter_->flow_count(), 1u);
  EXPECT_TRUE(has_key(tcp_ctx(7, 1, 443).key()));
}

// Packets of one flow evaluated on the owner and, at the same time, on two
// other threads (whose evaluations are handed to the owner): all counted.
TEST_F(FlowTableOwnerTest, EvaluationsOnOtherThreadsAreHandedToTheOwner) {
  make(4);
  const PacketContext out = tcp_ctx(5, 4242, 443);
  PacketContext reply;
  reply.src = out.dst;
  reply.dst = out.src;
  reply.protocol = Protocol::Tcp;
  reply.direction = Direction::Inbound;
  reply.payload_len = 100;
  evaluate_packet(*filter_, out);
  {
    OwnerThread owner(*filter_, {out}, 2000);
    ASSERT_TRUE(owner.started());
    {
      std::vector<std::jthread> others;
      for (int t = 0; t < 2; ++t)
        others.emplace_back([&, t] {
          for (int i = 0; i < 500; ++i) EXPECT_EQ(evaluate_packet(*filter_, t ? reply : out), Verdict::Accept);
        });
    }
    ASSERT_TRUE(eventually([&] { return owner.evaluated() == 2000; }));
  }
  EXPECT_EQ(filter_->flow_count(), 1u);
  const std::size_t shard = flow_shard_index(*filter_, out.key());
  auto g = filter_->shard(shard).read();
  const auto it = g->find(out.key());
  ASSERT_NE(it, g->end());
  EXPECT_EQ(it->second.packets.load(), 3001u);
  EXPECT_EQ(it->second.bytes.load(), 300'100u);
}

// Work handed over to an owner that never comes to it runs when the owner
// lets go: the waiting threads return with their work done.
TEST_F(FlowTableOwnerTest, WorkHandedOverIsDoneWhenTheOwnerLetsGo) {
  make(2);
  const PacketContext gone = tcp_ctx(5, 1, 443);
  const PacketContext fresh = tcp_ctx(5, 2, 443);
  evaluate_packet(*filter_, gone);
  OwnerThread owner(*filter_, {}, 0, false);
  ASSERT_TRUE(owner.started());

  std::atomic<int> finished{0};
  Verdict fresh_verdict = Verdict::Block;
  std::jthread remover([&] {
    flow_table_remove(*filter_, gone.key());
    finished.fetch_add(1);
  });
  std::jthread evaluator([&] {
    fresh_verdict = evaluate_packet(*filter_, fresh);
    finished.fetch_add(1);
  });
  // Both are waiting for the owner, which does not serve.
  ASSERT_TRUE(eventually([&] { return filter_->table_tasks_pending(); }));
  EXPECT_EQ(finished.load(), 0);
  EXPECT_EQ(filter_->flow_count(), 1u);

  owner.stop();
  ASSERT_TRUE(eventually([&] { return finished.load() == 2; }));
  remover.join();
  evaluator.join();
  EXPECT_FALSE(filter_->table_tasks_pending());
  EXPECT_EQ(fresh_verdict, Verdict::Accept);
  EXPECT_FALSE(has_key(gone.key()));
  EXPECT_TRUE(has_key(fresh.key()));
  EXPECT_EQ(filter_->flow_count(), 1u);
  // Without an owner the shards are locked again: a remove needs nobody.
  flow_table_remove(*filter_, fresh.key());
  EXPECT_EQ(filter_->flow_count(), 0u);
}

// Work that fails on the owner fails on the thread that handed it over; the
// owner goes on serving.
TEST_F(FlowTableOwnerTest, AFailingTaskFailsWhereItWasHandedOver) {
  make(1);
  OwnerThread owner(*filter_, {tcp_ctx(5, 1, 443)});
  ASSERT_TRUE(owner.started());
  struct Failing final : FlowTableTask {
    void run(PacketFilter&, bool) override { throw std::runtime_error("no room"); }
  } failing;
  {
    auto& slot = filter_->shard_slot(0);
    auto guard = slot.shard.read();
    ASSERT_TRUE(slot.owned);
    filter_->post_table_task(failing);
  }
  EXPECT_THROW(failing.wait(), std::runtime_error);
  const std::uint64_t before = owner.evaluated();
  ASSERT_TRUE(eventually([&] { return owner.evaluated() > before; }));
  EXPECT_EQ(prune_filter_shards(*filter_, 300), 0u);  // still served
}

// On the owning thread itself: the same answers and the same ERROR lines
// for a poisoned shard as under the locks, and a second owner is refused.
TEST_F(FlowTableOwnerTest, OwnerOnThisThreadKeepsThePoisonedShardRules) {
  common::testing::LogCapture logs;
  make(1);
  FlowTableOwner owner(*filter_, [] {});
  EXPECT_TRUE(filter_->owned_here());
  EXPECT_THROW(FlowTableOwner(*filter_, [] {}), std::logic_error);

  auto ctx = tcp_ctx(5, 1234, 443);
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Accept);
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Accept);
  filter_->shard(0).poison();
  flow_table_remove(*filter_, ctx.key());  // a poisoned shard is left alone
  EXPECT_EQ(filter_->flow_count(), 1u);
  EXPECT_EQ(evaluate_packet(*filter_, ctx), Verdict::Accept);
  evaluate_packet(*filter_, tcp_ctx(5, 1235, 443));
  EXPECT_EQ(filter_->flow_count(), 2u);
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[quarnel_engine::core] error: filter shard read lock poisoned; recovering data"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[quarnel_engine::core] error: filter shard write lock poisoned during insert; recovering data"),
            lines.end());
  const auto keys = flow_keys(*filter_);
  EXPECT_TRUE(keys.empty()) << "a poisoned shard's keys are left out";
}

// The owner counts a known flow's packets without atomic read-modify-write
// but with the same result: last_seen only rises, bytes and packets add up.
TEST_F(FlowTableOwnerTest, OwnerCountsKnownFlowsLikeTheSharedPath) {
  make(2);
  FlowTableOwner owner(*filter_, [] {});
  auto ctx = tcp_ctx(5, 1, 443);
  evaluate_packet(*filter_, ctx);
  const std::uint64_t first = static_cast<std::uint64_t>(clock_->wall_ns());
  clock_->advance(5ms);
  ctx.payload_len = 0;
  evaluate_packet(*filter_, ctx);
  clock_->set_wall_ns(clock_->wall_ns() - 1'000'000'000);  // the wall clock steps back
  ctx.payload_len = 40;
  evaluate_packet(*filter_, ctx);
  drain(FlowEventKind::Created);
  ASSERT_EQ(publish_flow_snapshot(*filter_), 1u);
  const auto events = drain(FlowEventKind::Updated);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].packets, 3u);
  EXPECT_EQ(events[0].bytes, 140u);
  EXPECT_EQ(events[0].timestamp_ms, (first + 5'000'000) / 1'000'000);
}

}  // namespace flow_table_owner_test
}  // namespace quarnel::core
