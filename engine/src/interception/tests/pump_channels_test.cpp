#include "interception/pump_channels.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"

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

class ScriptedBackend : public Interceptor {
 public:
  ScriptedBackend(int packets, bool fail) : packets_(packets), fail_(fail) {}
  common::Result<void> run(common::Sender<PumpPacket>& tx, common::Receiver<VerdictReply>&) override {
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
