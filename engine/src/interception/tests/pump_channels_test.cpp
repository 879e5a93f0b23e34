#include "interception/pump_channels.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "interception/packet_pump.h"

#include <thread>

namespace quarnel::interception {
namespace {

TEST(PumpChannels, CapacityZeroBecomesOneWithWarning) {
  common::testing::LogCapture logs;
  auto [back, pump] = make_pump_channels(0);
  EXPECT_EQ(back.packets.capacity(), 1u);
  EXPECT_EQ(pump.verdicts.capacity(), 1u);
  EXPECT_EQ(logs.matching("[quarnel_engine::interception::pump] warn: pump channel_capacity 0").size(), 1u);
}

TEST(PumpChannels, CapacityTooLargeIsCapped) {
  common::testing::LogCapture logs;
  EXPECT_EQ(effective_channel_capacity(std::uint64_t{1} << 61), kMaxChannelCapacity);
  EXPECT_EQ(effective_channel_capacity(4096), 4096u);
  EXPECT_EQ(logs.matching("[quarnel_engine::interception::pump] warn:").size(), 1u);
}

TEST(PumpChannels, CapacityAboveTheRingLimitIsCutWithWarning) {
  common::testing::LogCapture logs;
  auto [back, pump] = make_pump_channels(kMaxRingCapacity + 1);
  EXPECT_EQ(back.packets.capacity(), kMaxRingCapacity);
  EXPECT_EQ(pump.verdicts.capacity(), kMaxRingCapacity);
  EXPECT_EQ(logs.matching("[quarnel_engine::interception::pump] warn: pump channel_capacity 65537 is larger than a "
                          "ring holds; using 65536")
                .size(),
            1u);
  auto [b2, p2] = make_pump_channels(4096);
  EXPECT_EQ(b2.packets.capacity(), 4096u);
}

// Packets filled in place keep their order and bytes through a ring that
// wraps many times; verdicts come back in order, and those that find the
// verdict ring full are dropped and counted, never waited for (as the pump
// does).
TEST(PumpChannels, PacketsAndVerdictsCrossInOrderThroughManyLaps) {
  auto [back, pump] = make_pump_channels(4);
  std::thread pump_thread([&] {
    while (pump.packets.recv_batch_with(kPumpBatch, [&](PumpPacket& p) {
      EXPECT_EQ(p.data.size(), 1 + p.packet_id % 1500);
      EXPECT_EQ(p.data.back(), static_cast<std::uint8_t>(p.packet_id));
      (void)pump.verdicts.try_send(VerdictReply{p.packet_id, 0, core::Verdict::Block, {}});
    }) > 0) {
    }
  });
  std::uint64_t received = 0;
  std::int64_t last = -1;
  auto take = [&](const VerdictReply& r) {
    EXPECT_GT(static_cast<std::int64_t>(r.packet_id), last);
    last = static_cast<std::int64_t>(r.packet_id);
    ++received;
  };
  for (std::uint64_t id = 0; id < 1'000; ++id) {
    ASSERT_TRUE(back.packets.send_with([&](PumpPacket& p) {
      p.data.assign(1 + id % 1500, static_cast<std::uint8_t>(id));
      p.packet_id = id;
    }));
    while (auto r = back.verdicts.try_recv()) take(*r);
  }
  back.packets = PacketSender();
  pump_thread.join();
  while (auto r = back.verdicts.try_recv()) take(*r);
  EXPECT_EQ(received + pump.verdicts.rejected_full(), 1'000u);
  EXPECT_GT(received, 0u);
}

class ScriptedBackend : public Interceptor {
 public:
  ScriptedBackend(int packets, bool fail) : packets_(packets), fail_(fail) {}
  common::Result<void> run(PacketSender& tx, VerdictReceiver&) override {
    for (int i = 1; i <= packets_; ++i) {
      PumpPacket p;
      p.packet_id = static_cast<std::uint64_t>(i);
      if (!tx.send(std::move(p))) return common::fail("pump gone");
    }
    if (fail_) return common::fail("cannot open handle");
    return {};
  }

 private:
  int packets_;
  bool fail_;
};

TEST(InterceptorTask, FailureIsLoggedOnceBeforeTheChannelEnds) {
  common::testing::LogCapture logs;
  auto [back, pump] = make_pump_channels(8);
  auto task = run_interceptor_task(std::make_unique<ScriptedBackend>(3, true), std::move(back));
  std::vector<std::uint64_t> ids;
  while (auto p = pump.packets.recv()) ids.push_back(p->packet_id);
  // The channel has ended, so the failure line is already written.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "[quarnel_engine::interception::pump] error: Interceptor failed: cannot open handle"});
  task.join();
}

TEST(InterceptorTask, SuccessLogsNothing) {
  common::testing::LogCapture logs;
  auto [back, pump] = make_pump_channels(8);
  auto task = run_interceptor_task(std::make_unique<ScriptedBackend>(0, false), std::move(back));
  EXPECT_FALSE(pump.packets.recv());
  task.join();
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace quarnel::interception
