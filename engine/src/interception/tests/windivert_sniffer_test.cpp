#include "interception/windivert_sniffer.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "common/testing/packets.h"
#include "interception/tests/divert_test_support.h"

namespace quarnel::interception::windivert_sniffer_test {
namespace {

using namespace common::testing;
using namespace std::chrono_literals;
using testing::DivertFixture;

const V4 kHost{192, 168, 1, 5};
const V4 kRemote{93, 184, 216, 34};
constexpr std::string_view kTarget = "[quarnel_engine::interception::windivert] ";

struct SnifferFixture : DivertFixture {
  WinDivertSettings settings = make_windivert_sniff_config(testing::standin().string(), "ip");
  std::shared_ptr<CaptureState> state = std::make_shared<CaptureState>();
};

// As with the enforcer: the engine's stop wakes a receive thread blocked in
// the device by closing the handle, and the sniffer ends.
TEST_F(SnifferFixture, TheEngineStopEndsAnIdleSniffer) {
  common::CancellationToken engine_stop;
  settings.stop = engine_stop;
  auto [ptx, prx] = common::make_ring_channel<PumpPacket>(64);
  auto [vtx, vrx] = common::make_ring_channel<VerdictReply>(64);
  common::Result<void> result;
  std::thread backend([&, ptx = std::move(ptx), vrx = std::move(vrx)]() mutable {
    result = run_windivert_sniffer(settings, ptx, vrx, state);
  });
  ASSERT_TRUE(dev.wait_for_open_handles(1, common::testing::kHangGuard));
  engine_stop.cancel();
  backend.join();
  EXPECT_TRUE(result) << result.error().message;
  EXPECT_TRUE(dev.wait_for_open_handles(0, common::testing::kHangGuard));
  EXPECT_FALSE(prx.try_recv());
}

TEST_F(SnifferFixture, ForwardsCopiesWithoutPayloadAndNeverSends) {
  common::testing::LogCapture logs;
  auto [ptx, prx] = common::make_ring_channel<PumpPacket>(64);
  auto [vtx, vrx] = common::make_ring_channel<VerdictReply>(64);
  common::Result<void> result;
  std::thread backend([&, ptx = std::move(ptx), vrx = std::move(vrx)]() mutable {
    result = run_windivert_sniffer(settings, ptx, vrx, state);
  });
  ASSERT_TRUE(dev.wait_for_open_handles(1, common::testing::kHangGuard));
  ASSERT_EQ(dev.opens().size(), 1u);
  EXPECT_EQ(dev.opens()[0].priority, -1);
  EXPECT_EQ(dev.opens()[0].flags, os::kDivertFlagSniff | os::kDivertFlagRecvOnly);

  const auto first_id = state->sniff_next_packet_id.load();
  os::DivertAddress impostor;
  impostor.set(os::DivertAddress::kImpostor, true);
  dev.inject(ipv4_tcp(kHost, 1, kRemote, 2, 1, 1, kTcpAck, 5), impostor);  // never reaches the pump
  dev.inject(PacketBytes{0x45, 0, 0, 1}, {});                                 // unreadable: never reaches it
  const auto seg = ipv4_tcp(kHost, 40000, kRemote, 443, 1, 1, kTcpAck | kTcpPsh, 300);
  os::DivertAddress out;
  out.set(os::DivertAddress::kOutbound, true);
  dev.inject(seg, out);

  auto p = prx.recv();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data, seg);
  EXPECT_FALSE(p->ctx.payload);
  EXPECT_EQ(p->ctx.payload_len, seg.size());
  EXPECT_EQ(p->ctx.direction, config::Direction::Outbound);
  EXPECT_EQ(p->packet_id, first_id);
  vtx.try_send(VerdictReply{p->packet_id, 0, core::Verdict::Block, {}});  // has no effect

  // The pump going away ends the back end in order.
  prx = {};
  dev.inject(ipv4_udp(kHost, 5, kRemote, 53, 1), {});
  backend.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(dev.sent().empty());
  EXPECT_EQ(dev.open_handle_count(), 0u);
  EXPECT_EQ(logs.count(std::string(kTarget) +
                       "info: WinDivert: sniff interceptor active (monitor-only, no enforcement) filter=ip priority=-1"),
            1u);
  EXPECT_EQ(logs.count(std::string(kTarget) + "warn: WinDivert sniff: pump channel closed"), 1u);
  EXPECT_EQ(logs.count(std::string(kTarget) + "info: WinDivert: sniff interceptor shutting down"), 1u);
}

// The pump reads packets in their ring slots; the sniffer fills those slots'
// own buffers, so a slot that once held a large packet keeps its room for
// the small ones after it instead of taking a fresh buffer per packet.
TEST_F(SnifferFixture, FillsPumpSlotsInPlace) {
  auto [ptx, prx] = common::make_ring_channel<PumpPacket>(1);  // two slots, used in turn
  auto [vtx, vrx] = common::make_ring_channel<VerdictReply>(4);
  std::thread backend([&, ptx = std::move(ptx), vrx = std::move(vrx)]() mutable {
    (void)run_windivert_sniffer(settings, ptx, vrx, state);
  });
  ASSERT_TRUE(dev.wait_for_open_handles(1, common::testing::kHangGuard));
  const auto large = ipv4_tcp(kHost, 40000, kRemote, 443, 1, 1, kTcpAck | kTcpPsh, 1'000);
  const auto small = ipv4_udp(kHost, 5, kRemote, 53, 1);
  struct Seen {
    std::size_t size, capacity;
  };
  std::vector<Seen> seen;
  for (const auto* bytes : {&large, &small, &small}) {
    dev.inject(*bytes, {});
    ASSERT_EQ(prx.recv_batch_with(1, [&](PumpPacket& p) { seen.push_back({p.data.size(), p.data.capacity()}); }), 1u);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].size, large.size());
  EXPECT_EQ(seen[1].size, small.size());
  EXPECT_EQ(seen[2].size, small.size());
  EXPECT_GE(seen[2].capacity, large.size());  // the first slot again, its buffer kept
  prx = {};
  dev.inject(small, {});
  backend.join();
}

TEST_F(SnifferFixture, OpenFailureHasNoHint) {
  dev.fail_opens(5);
  auto [ptx, prx] = common::make_ring_channel<PumpPacket>(4);
  auto [vtx, vrx] = common::make_ring_channel<VerdictReply>(4);
  auto r = run_windivert_sniffer(settings, ptx, vrx, state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "WinDivertOpen (sniff) failed (OS error 5)");
}

}  // namespace
}  // namespace quarnel::interception::windivert_sniffer_test
