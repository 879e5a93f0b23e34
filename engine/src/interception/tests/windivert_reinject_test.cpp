#include "interception/windivert_reinject.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "common/testing/log_capture.h"
#include "common/testing/packets.h"
#include "interception/capture_state.h"
#include "interception/tests/divert_test_support.h"

namespace quarnel::interception {
namespace {

using namespace common::testing;
using namespace std::chrono_literals;
using core::Verdict;
using testing::DivertFixture;
using testing::eventually;

const V4 kA{10, 0, 0, 1};
const V4 kB{10, 0, 0, 2};

// The captured segment of the worked example: S = 1000, K = 5000, 100
// payload bytes, ACK.
PacketBytes example_segment() { return ipv4_tcp(kA, 1234, kB, 80, 1000, 5000, kTcpAck, 100); }

const PacketBytes kForwardRst = {0x45, 0x00, 0x00, 0x28, 0x00, 0x00, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00, 10,   0,
                                 0,    1,    10,   0,    0,    2,    0x04, 0xd2, 0x00, 0x50, 0x00, 0x00, 0x04, 0x4c,
                                 0x00, 0x00, 0x00, 0x00, 0x50, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const PacketBytes kReverseRst = {0x45, 0x00, 0x00, 0x28, 0x00, 0x00, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00, 10,   0,
                                 0,    2,    10,   0,    0,    1,    0x00, 0x50, 0x04, 0xd2, 0x00, 0x00, 0x13, 0x88,
                                 0x00, 0x00, 0x04, 0x4c, 0x50, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Calls of the refusing batch send below.
int refused_batch_sends = 0;

PacketBytes with_checksums(PacketBytes p) {
  EXPECT_TRUE(os::divert_calc_checksums(p));
  return p;
}

TEST(WinDivertRst, ResetPairOfTheWorkedExample) {
  const auto p = example_segment();
  EXPECT_EQ(build_tcp_rst(p, true), kForwardRst);
  EXPECT_EQ(build_tcp_rst(p, false), kReverseRst);
}

TEST(WinDivertRst, NextCountsSynAndFinAndWrapsAround) {
  auto p = ipv4_tcp(kA, 1, kB, 2, 0xffffffff, 7, kTcpAck | kTcpSyn | kTcpFin, 0);
  auto f = build_tcp_rst(p, true).value();
  EXPECT_EQ(f[24], 0x00);
  EXPECT_EQ(f[27], 0x01);  // 0xffffffff + 0 + 1 + 1 wraps to 1
  auto r = build_tcp_rst(p, false).value();
  EXPECT_EQ(r[27], 7);   // seq = K
  EXPECT_EQ(r[31], 1);   // ack = next

  // IPv6: 60 bytes, fixed header layout, addresses swapped for the reverse.
  const auto v6 = ipv6(6, tcp_segment(443, 50000, 10, 20, kTcpAck | kTcpPsh, 5));
  auto f6 = build_tcp_rst(v6, true).value();
  ASSERT_EQ(f6.size(), 60u);
  EXPECT_EQ(PacketBytes(f6.begin(), f6.begin() + 8), (PacketBytes{0x60, 0, 0, 0, 0x00, 0x14, 0x06, 0x40}));
  EXPECT_EQ(PacketBytes(f6.begin() + 8, f6.begin() + 40), PacketBytes(v6.begin() + 8, v6.begin() + 40));
  EXPECT_EQ(f6[47], 15);  // seq 10 + 5
  auto r6 = build_tcp_rst(v6, false).value();
  EXPECT_EQ(PacketBytes(r6.begin() + 8, r6.begin() + 24), PacketBytes(v6.begin() + 24, v6.begin() + 40));
  EXPECT_EQ(r6[53], 0x14);
}

TEST(WinDivertRst, NothingForSegmentsThatCannotBeAnswered) {
  const auto whole = example_segment();
  auto short_ip = example_segment();
  short_ip[3] = 30;  // total length below header + TCP header
  struct Case {
    const char* name;
    PacketBytes packet;
  };
  const Case cases[] = {
      {"SYN without ACK", ipv4_tcp(kA, 1, kB, 2, 1, 0, kTcpSyn)},
      {"already a reset", ipv4_tcp(kA, 1, kB, 2, 1, 1, kTcpRst | kTcpAck)},
      {"UDP", ipv4_udp(kA, 1, kB, 53, 10)},
      {"truncated TCP header", PacketBytes(whole.begin(), whole.begin() + 35)},
      {"lengths that do not add up", short_ip},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(build_tcp_rst(c.packet, true)) << c.name;
    EXPECT_FALSE(build_tcp_rst(c.packet, false)) << c.name;
  }
}

TEST(WinDivertFlowPairKey, SameKeyBothWaysAndOrderedEndpoints) {
  FlowEndpoint a{4, {10, 0, 0, 1}, 80};
  FlowEndpoint b{4, {10, 0, 0, 2}, 1};
  FlowEndpoint c{6, {0x20, 0x01}, 1};
  EXPECT_EQ(make_flow_pair_key(a, b), make_flow_pair_key(b, a));
  EXPECT_EQ(make_flow_pair_key(b, a).first, a);          // smaller address first
  EXPECT_EQ(make_flow_pair_key(c, b).first, b);          // IPv4 before IPv6
  FlowEndpoint a2{4, {10, 0, 0, 1}, 79};
  EXPECT_EQ(make_flow_pair_key(a, a2).first, a2);        // same address: smaller port
  EXPECT_EQ(FlowPairKeyHash{}(make_flow_pair_key(a, b)), FlowPairKeyHash{}(make_flow_pair_key(b, a)));
  EXPECT_EQ(tcp_flow_pair_key(example_segment()), make_flow_pair_key(FlowEndpoint{4, {10, 0, 0, 2}, 80}, FlowEndpoint{4, {10, 0, 0, 1}, 1234}));
  EXPECT_FALSE(tcp_flow_pair_key(ipv4_udp(kA, 1, kB, 2)));
}

TEST(WinDivertRstArmed, HoldsAtMost8192Keys) {
  RstArmedFlows armed;
  std::vector<FlowPairKey> keys;
  for (std::uint32_t i = 0; i < 8'193; ++i) {
    FlowEndpoint e{6, {}, 443};
    e.addr[12] = static_cast<std::uint8_t>(i >> 8);
    e.addr[13] = static_cast<std::uint8_t>(i);
    keys.push_back(make_flow_pair_key(e, FlowEndpoint{6, {0xfe, 0x80}, 5}));
  }
  EXPECT_EQ(arm_rst_flows(armed, keys), 8'192u);
  EXPECT_TRUE(rst_armed_flows_non_empty(armed));
  EXPECT_EQ(lock_rst_armed_flows(armed)->size(), 8'192u);
  EXPECT_EQ(arm_rst_flows(armed, std::span(keys).first(1)), 0u);  // present already
  clear_rst_armed_flows(armed);
  EXPECT_FALSE(rst_armed_flows_non_empty(armed));
}

ReinjectOrder order_of(PacketBytes data, std::uint8_t verdict = 0, std::uint64_t delay_ns = 0) {
  ReinjectOrder o;
  o.data = std::move(data);
  o.verdict = verdict;
  o.delay_ns = delay_ns;
  return o;
}

TEST(WinDivertReinjectScheduler, DelaysCappedAndOnlyTheShapedFlowWaits) {
  constexpr std::int64_t t0 = 1'000'000'000, ms = 1'000'000;
  ReinjectScheduler s(8);
  const auto flow_a = ipv4_tcp(kA, 1000, kB, 80, 1, 1, kTcpAck, 1);
  const auto flow_b = ipv4_tcp(kA, 2000, kB, 80, 1, 1, kTcpAck, 2);

  // Nothing held, no delay: carried out at once.
  EXPECT_TRUE(s.admit(order_of(flow_a), t0));
  // A delay of 2 s is capped at 300 ms.
  EXPECT_FALSE(s.admit(order_of(flow_a, 0, 2'000'000'000), t0));
  EXPECT_EQ(s.next_due_ns(), t0 + 300 * ms);
  // Another flow passes at once; the same flow queues behind, even with no delay.
  EXPECT_TRUE(s.admit(order_of(flow_b), t0 + ms));
  EXPECT_FALSE(s.admit(order_of(flow_a, static_cast<std::uint8_t>(Verdict::Block)), t0 + 2 * ms));
  // A later packet of the flow with a shorter delay still leaves after the first.
  EXPECT_FALSE(s.admit(order_of(flow_a, 0, 10 * ms), t0 + 3 * ms));
  EXPECT_EQ(s.held(), 3u);

  EXPECT_FALSE(s.pop_due(t0 + 299 * ms));
  auto first = s.pop_due(t0 + 300 * ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->delay_ns, 2'000'000'000u);
  auto second = s.pop_due(t0 + 300 * ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->verdict, static_cast<std::uint8_t>(Verdict::Block));
  auto third = s.pop_due(t0 + 300 * ms);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->delay_ns, 10 * static_cast<std::uint64_t>(ms));
  EXPECT_EQ(s.held(), 0u);
  // The flow is free again.
  EXPECT_TRUE(s.admit(order_of(flow_a), t0 + 301 * ms));

  ReinjectScheduler small(2);
  EXPECT_FALSE(small.admit(order_of(flow_a, 0, ms), t0));
  EXPECT_FALSE(small.full());
  EXPECT_FALSE(small.admit(order_of(flow_b, 0, ms), t0));
  EXPECT_TRUE(small.full());
}

// The back end's reinject step on a handle of the simulated device.
struct ReinjectLoopFixture : DivertFixture {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<const WinDivertLibrary> lib;
  void* handle = nullptr;
  std::shared_ptr<CaptureState> state = std::make_shared<CaptureState>();
  CaptureMetrics& metrics = state->metrics;
  std::shared_ptr<PacketBufferPool> buffers = std::make_shared<PacketBufferPool>();
  std::optional<Reinjector> reinjector;

  void open(bool terminate_on_block, std::string_view file = "libWinDivert.so", std::size_t hold_limit = kReinjectHoldLimit) {
    lib = load_windivert_dll(testing::standin(file)).value();
    handle = lib->open("true", 0, 1000, 0);
    ASSERT_NE(handle, nullptr);
    reinjector.emplace(*lib, handle, terminate_on_block, *state, buffers, hold_limit);
  }
  void start(bool terminate_on_block, std::string_view file = "libWinDivert.so") { open(terminate_on_block, file); }
  // Sends what was gathered and carries out every held order at its time,
  // as the back end does while it runs.
  void finish() {
    if (!reinjector) return;
    while (const auto due = reinjector->next_due()) {
      std::this_thread::sleep_until(*due);
      reinjector->release_due(Clock::now());
    }
    reinjector->flush();
    reinjector.reset();
  }
  void TearDown() override {
    finish();
    if (lib) lib->close(handle);
    DivertFixture::TearDown();
  }
  void take(ReinjectOrder o) { reinjector->take(o, Clock::now()); }
  void send(PacketBytes p, Verdict v, bool outbound = true, bool loopback = false) {
    ReinjectOrder o = order_of(std::move(p), static_cast<std::uint8_t>(v));
    o.address.set(os::DivertAddress::kOutbound, outbound);
    o.address.set(os::DivertAddress::kLoopback, loopback);
    take(std::move(o));
  }
};

TEST_F(ReinjectLoopFixture, BlockWithTerminateSendsTheResetPair) {
  common::testing::LogCapture logs;
  start(true);
  send(example_segment(), Verdict::Block);
  finish();
  const auto out = dev.sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].data, with_checksums(kForwardRst));
  EXPECT_EQ(out[1].data, with_checksums(kReverseRst));
  for (const auto& s : out) {
    EXPECT_EQ(s.kind, os::DivertSendKind::Injected);
    EXPECT_TRUE(s.checksums_valid);
    EXPECT_FALSE(s.address.impostor());
  }
  EXPECT_TRUE(out[0].address.outbound());
  EXPECT_FALSE(out[1].address.outbound());
  const auto m = metrics.snapshot();
  EXPECT_EQ(m.dropped, 1u);
  EXPECT_EQ(m.rst_injected, 2u);
  EXPECT_EQ(m.accepted, 0u);
  EXPECT_EQ(logs.count("[quarnel_engine::interception::windivert] debug: WinDivert: packet BLOCKED (reinject thread)"),
            1u);
}

TEST_F(ReinjectLoopFixture, NoResetForSynUdpLoopbackOrImpostor) {
  common::testing::LogCapture logs;
  start(true);
  send(ipv4_tcp(kA, 1, kB, 2, 1, 0, kTcpSyn), Verdict::Block);
  send(ipv4_udp(kA, 1, kB, 53, 8), Verdict::Drop);
  send(example_segment(), Verdict::Drop, true, /*loopback=*/true);
  {
    ReinjectOrder impostor = order_of(example_segment(), static_cast<std::uint8_t>(Verdict::Block));
    impostor.address.set(os::DivertAddress::kImpostor, true);
    take(std::move(impostor));
  }
  send(example_segment(), Verdict::RerouteTunnel);
  send(example_segment(), Verdict::RateLimited);
  finish();
  EXPECT_TRUE(dev.sent().empty());
  EXPECT_EQ(metrics.snapshot().dropped, 6u);
  EXPECT_EQ(metrics.snapshot().rst_injected, 0u);
}

TEST_F(ReinjectLoopFixture, VerdictLogLines) {
  common::testing::LogCapture logs;
  start(false);
  send(example_segment(), Verdict::RerouteTunnel);
  send(example_segment(), Verdict::RateLimited);
  send(example_segment(), Verdict::Block);
  finish();
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[quarnel_engine::interception::windivert] warn: WinDivert: RerouteTunnel with no "
                              "tunnel available — dropping fail-closed rather than leaking cleartext",
                              "[quarnel_engine::interception::windivert] debug: WinDivert: packet RATE-LIMITED — "
                              "excess dropped (reinject thread)",
                              "[quarnel_engine::interception::windivert] debug: WinDivert: packet BLOCKED (reinject "
                              "thread)",
                          }));
  EXPECT_TRUE(dev.sent().empty());
}

TEST_F(ReinjectLoopFixture, PassingVerdictsReinjectUnchanged) {
  start(true);
  const auto a = ipv4_tcp(kA, 1, kB, 2, 1, 1, kTcpAck, 1);
  const auto b = ipv4_tcp(kA, 3, kB, 4, 1, 1, kTcpAck, 2);
  const auto c = ipv4_udp(kA, 5, kB, 53, 3);
  send(a, Verdict::Accept);
  send(b, Verdict::RerouteDNS);
  ReinjectOrder timed_out = order_of(c, kVerdictPassUnevaluated);
  take(std::move(timed_out));
  finish();
  const auto out = dev.sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].data, a);
  EXPECT_EQ(out[1].data, b);
  EXPECT_EQ(out[2].data, c);
  EXPECT_EQ(metrics.snapshot().accepted, 3u);
  EXPECT_EQ(buffers->pooled(), 3u);  // every carried-out packet's buffer went back
}

TEST_F(ReinjectLoopFixture, TimedOutDropIsNeverAnsweredWithResets) {
  start(true);  // terminate-on-block: a real Block is answered with resets
  take(order_of(example_segment(), kVerdictDropUnevaluated));
  send(example_segment(), Verdict::Block);
  finish();
  const auto out = dev.sent();
  ASSERT_EQ(out.size(), 2u);  // the Block's reset pair only
  EXPECT_EQ(metrics.snapshot().dropped, 2u);
  EXPECT_EQ(metrics.snapshot().rst_injected, 2u);
}

TEST_F(ReinjectLoopFixture, ArmedConnectionIsResetOnItsNextPacketOnly) {
  start(false);
  const auto key = tcp_flow_pair_key(example_segment()).value();
  arm_rst_flows(state->armed, std::span(&key, 1));
  // The reverse direction of the armed connection, with an Accept verdict.
  const auto reverse = ipv4_tcp(kB, 80, kA, 1234, 5000, 1100, kTcpAck, 0);
  send(reverse, Verdict::Accept);
  send(reverse, Verdict::Accept);
  finish();
  EXPECT_FALSE(rst_armed_flows_non_empty(state->armed));
  const auto out = dev.sent();
  ASSERT_EQ(out.size(), 3u);  // two resets, then the next packet passes
  EXPECT_EQ(out[0].kind, os::DivertSendKind::Injected);
  EXPECT_EQ(out[1].kind, os::DivertSendKind::Injected);
  EXPECT_EQ(out[2].data, reverse);
  const auto m = metrics.snapshot();
  EXPECT_EQ(m.dropped, 1u);
  EXPECT_EQ(m.rst_injected, 2u);
  EXPECT_EQ(m.accepted, 1u);
}

TEST_F(ReinjectLoopFixture, WithoutChecksumHelperResetsAreCountedLost) {
  common::testing::LogCapture logs;
  start(true, "libWinDivert-nochecksum.so");
  for (int i = 0; i < 129; ++i) send(example_segment(), Verdict::Block);
  finish();
  EXPECT_TRUE(dev.sent().empty());
  EXPECT_EQ(metrics.snapshot().reinject_failed, 258u);
  const auto lines = logs.matching("[quarnel_engine::interception::windivert] warn: WinDivert: PACKET LOST");
  ASSERT_EQ(lines.size(), 2u);  // the 1st and the 257th
  EXPECT_EQ(lines[0],
            "[quarnel_engine::interception::windivert] warn: WinDivert: PACKET LOST on reinject — this packet was "
            "neither delivered nor counted as a block. Non-zero reinject_failed means we are not passing every "
            "packet we captured. reason=\"checksum helper unavailable — RST not injected\" reinject_failed_total=1");
  EXPECT_TRUE(lines[1].ends_with("reinject_failed_total=257"));
}

TEST_F(ReinjectLoopFixture, SendOnAClosedHandleCountsTheLoss) {
  common::testing::LogCapture logs;
  start(false);
  lib->close(handle);
  send(example_segment(), Verdict::Accept);
  finish();
  EXPECT_EQ(metrics.snapshot().reinject_failed, 1u);
  EXPECT_EQ(logs.count("[quarnel_engine::interception::windivert] warn: WinDivert: WinDivertSend failed — packet "
                       "lost (handle may be closing)"),
            1u);
}

TEST_F(ReinjectLoopFixture, AShapedFlowDoesNotStallOthers) {
  start(false);
  const auto shaped1 = ipv4_tcp(kA, 1000, kB, 80, 1, 1, kTcpAck, 1);
  const auto shaped2 = ipv4_tcp(kA, 1000, kB, 80, 2, 1, kTcpAck, 1);
  const auto other = ipv4_tcp(kA, 2000, kB, 80, 1, 1, kTcpAck, 1);
  take(order_of(shaped1, 0, 100'000'000));  // 100 ms
  take(order_of(shaped2));
  take(order_of(other));
  // The other flow leaves while the shaped one is still held.
  reinjector->flush();
  ASSERT_EQ(dev.counters().sent, 1u);
  EXPECT_EQ(reinjector->held(), 2u);
  EXPECT_EQ(dev.sent()[0].data, other);
  finish();
  const auto out = dev.sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].data, shaped1);
  EXPECT_EQ(out[2].data, shaped2);
}

// Orders settled together leave in few batch sends, in the order
// they came, with resets after the packets gathered before them; with a
// library that has no batch send, one send each.
TEST_F(ReinjectLoopFixture, ReadyOrdersLeaveInBatchesInTheirOrder) {
  for (const char* file : {"libWinDivert.so", "libWinDivert-nosendex.so"}) {
    SCOPED_TRACE(file);
    finish();
    if (lib) lib->close(handle);
    dev.reset();
    const bool batched = std::string_view(file) == "libWinDivert.so";
    open(true, file);
    EXPECT_EQ(lib->send_ex != nullptr, batched);
    const auto before = state->metrics.snapshot();
    std::vector<PacketBytes> want;
    for (std::uint16_t i = 0; i < 400; ++i) {
      if (i == 300) {  // a blocked segment: its resets follow the 300 before it
        send(example_segment(), Verdict::Block);
        continue;
      }
      auto p = ipv4_tcp(kA, static_cast<std::uint16_t>(3000 + i % 7), kB, 443, i, 1, kTcpAck, i % 50);
      want.push_back(p);
      send(std::move(p), Verdict::Accept);
    }
    finish();
    const auto out = dev.sent();
    ASSERT_EQ(out.size(), 401u);
    for (std::size_t i = 0, w = 0; i < out.size(); ++i) {
      if (i == 300 || i == 301) {
        EXPECT_EQ(out[i].kind, os::DivertSendKind::Injected) << i;
        continue;
      }
      EXPECT_EQ(out[i].data, want[w++]) << i;
    }
    const auto m = state->metrics.snapshot();
    EXPECT_EQ(m.accepted - before.accepted, 399u);
    EXPECT_EQ(m.rst_injected - before.rst_injected, 2u);
    EXPECT_EQ(m.reinject_failed, 0u);
    // Batched: the 300 before the resets in a full batch (255) and one of
    // 45, each reset alone, the 99 after them in one batch.
    EXPECT_EQ(dev.counters().send_calls, batched ? 5u : 401u);
  }
}

// A batch send that fails part-way: the packets before the failure have
// left, the one it failed at is counted lost, the rest go again; nothing is
// sent twice and the order holds.
TEST_F(ReinjectLoopFixture, BatchFailingPartWayLosesOnlyThePacketItFailedAt) {
  common::testing::LogCapture logs;
  lib = load_windivert_dll(testing::standin()).value();
  handle = lib->open("true", 0, 1000, 0);
  ASSERT_NE(handle, nullptr);
  SendBatch batch(*lib, handle);
  std::vector<PacketBytes> packets;
  for (std::uint16_t i = 0; i < 10; ++i) packets.push_back(ipv4_tcp(kA, 1000, kB, 80, i, 1, kTcpAck, i));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    os::DivertAddress a;
    a.timestamp = static_cast<std::int64_t>(i);
    batch.add(packets[i], a, metrics);
  }
  EXPECT_EQ(batch.size(), 10u);
  EXPECT_TRUE(dev.sent().empty());  // gathered, not sent
  dev.fail_send(3, 1'234);
  batch.flush(metrics);
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_TRUE(batch.batched());  // one failed packet does not give up batching
  const auto out = dev.sent();
  ASSERT_EQ(out.size(), 9u);
  for (std::size_t i = 0, p = 0; i < out.size(); ++i, ++p) {
    if (p == 3) ++p;  // the lost one
    EXPECT_EQ(out[i].data, packets[p]) << i;
    EXPECT_EQ(out[i].address.timestamp, static_cast<std::int64_t>(p));
  }
  EXPECT_EQ(dev.counters().send_calls, 2u);  // the part before and the rest
  const auto m = metrics.snapshot();
  EXPECT_EQ(m.accepted, 9u);
  EXPECT_EQ(m.reinject_failed, 1u);
  EXPECT_EQ(logs.count("[quarnel_engine::interception::windivert] warn: WinDivert: WinDivertSend failed — packet "
                       "lost (handle may be closing)"),
            1u);

  // A closed handle fails every packet, each counted once.
  for (const auto& p : packets) batch.add(p, {}, metrics);
  lib->close(handle);
  batch.flush(metrics);
  EXPECT_EQ(metrics.snapshot().reinject_failed, 11u);
  EXPECT_EQ(metrics.snapshot().accepted, 9u);
}

// A library whose batch send is there but refused as unsupported (a driver
// older than the library): the gathered packets still leave, one at a time,
// and the batch is not tried again.
int refuse_batch_send(void*, const void*, std::uint32_t, std::uint32_t* send_len, std::uint64_t,
                      const os::DivertAddress*, std::uint32_t, void*) {
  ++refused_batch_sends;
  if (send_len) *send_len = 0;
  os::set_divert_last_error(os::kDivertErrNotSupported);
  return 0;
}

TEST_F(ReinjectLoopFixture, BatchSendRefusedAsUnsupportedFallsBackToSingleSends) {
  auto loaded = load_windivert_dll(testing::standin()).value();
  auto refusing = std::make_shared<WinDivertLibrary>(*loaded);
  refusing->send_ex = &refuse_batch_send;
  lib = refusing;
  handle = lib->open("true", 0, 1000, 0);
  ASSERT_NE(handle, nullptr);
  refused_batch_sends = 0;
  SendBatch batch(*lib, handle);
  EXPECT_TRUE(batch.batched());
  std::vector<PacketBytes> packets;
  for (std::uint16_t i = 0; i < 5; ++i) packets.push_back(ipv4_udp(kA, 5000, kB, 53, i));
  for (const auto& p : packets) batch.add(p, {}, metrics);
  batch.flush(metrics);
  EXPECT_FALSE(batch.batched());
  for (const auto& p : packets) batch.add(p, {}, metrics);  // sent at once now
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_EQ(refused_batch_sends, 1);
  const auto out = dev.sent();
  ASSERT_EQ(out.size(), 10u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].data, packets[i % 5]) << i;
  EXPECT_EQ(dev.counters().send_calls, 10u);
  EXPECT_EQ(metrics.snapshot().accepted, 10u);
  EXPECT_EQ(metrics.snapshot().reinject_failed, 0u);
}

// A packet whose IP header does not give its length can only close a batch
// (the send tells packets apart by that length): the next packet starts a
// new one, and both arrive whole.
TEST_F(ReinjectLoopFixture, PacketWithoutItsOwnLengthClosesTheBatch) {
  lib = load_windivert_dll(testing::standin()).value();
  handle = lib->open("true", 0, 1000, 0);
  ASSERT_NE(handle, nullptr);
  SendBatch batch(*lib, handle);
  const auto first = ipv4_tcp(kA, 1, kB, 2, 1, 1, kTcpAck, 4);
  auto padded = ipv4_tcp(kA, 1, kB, 2, 2, 1, kTcpAck, 4);
  padded.push_back(0);  // trailing byte beyond the IP length (padding)
  const auto last = ipv4_tcp(kA, 1, kB, 2, 3, 1, kTcpAck, 4);
  batch.add(first, {}, metrics);
  batch.add(padded, {}, metrics);
  EXPECT_EQ(batch.size(), 2u);
  batch.add(last, {}, metrics);  // sends the two first
  EXPECT_EQ(batch.size(), 1u);
  batch.flush(metrics);
  const auto out = dev.sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].data, first);
  EXPECT_EQ(out[1].data, padded);
  EXPECT_EQ(out[2].data, last);
  EXPECT_EQ(dev.counters().send_calls, 2u);
}

// With every place taken, a shaped packet waits for the earliest held one
// to be due (carried out, the others still held); at the end whatever is
// still held leaves at once, in due order, and every buffer goes back.
TEST_F(ReinjectLoopFixture, FullHoldWaitsForTheEarliestAndTheEndSendsTheRest) {
  open(false, "libWinDivert.so", /*hold_limit=*/2);
  const auto a = ipv4_tcp(kA, 1000, kB, 80, 1, 1, kTcpAck, 1);
  const auto b = ipv4_tcp(kA, 2000, kB, 80, 1, 1, kTcpAck, 1);
  const auto c = ipv4_tcp(kA, 3000, kB, 80, 1, 1, kTcpAck, 1);
  take(order_of(a, 0, 20'000'000));     // 20 ms
  take(order_of(b, 0, 200'000'000));    // 200 ms
  take(order_of(c, 0, 100'000'000));    // waits for a's time
  EXPECT_EQ(reinjector->held(), 2u);
  reinjector->flush();
  ASSERT_EQ(dev.sent().size(), 1u);
  EXPECT_EQ(dev.sent()[0].data, a);
  reinjector->release_all();
  EXPECT_EQ(reinjector->held(), 0u);
  const auto out = dev.sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].data, c);
  EXPECT_EQ(out[2].data, b);
  EXPECT_EQ(metrics.snapshot().accepted, 3u);
  EXPECT_EQ(buffers->pooled(), 3u);
}

}  // namespace
}  // namespace quarnel::interception
