#include "interception/windivert_enforcer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "common/testing/packets.h"
#include "core/enforcer_state.h"
#include "core/packet_filter.h"
#include "interception/packet_pump.h"
#include "interception/tests/divert_test_support.h"
#include "interception/windivert_reinject.h"

namespace quarnel::interception {
namespace {

using namespace common::testing;
using namespace std::chrono_literals;
using core::Verdict;
using testing::DivertFixture;
using testing::eventually;

const V4 kHost{192, 168, 1, 5};
const V4 kRemote{93, 184, 216, 34};
constexpr std::string_view kTarget = "[quarnel_engine::interception::windivert] ";
// For tests of what verdicts do rather than of their deadline: long enough
// that a scripted pump on a loaded machine always answers in time (the
// 50 ms default is for a pump that never sleeps).
constexpr auto kUnhurried = 30s;

TEST(WinDivertLatency, MovingAverageWithWeightOneSixteenth) {
  EXPECT_EQ(latency_ewma_update(0, 731), 731u);
  EXPECT_EQ(latency_ewma_update(160, 1'600), 250u);
  EXPECT_EQ(latency_ewma_update(17, 0), 16u);  // 17 - 1 + 0
}

// The enforcing back end on the simulated device, with a scripted pump.
struct EnforcerFixture : DivertFixture {
  std::shared_ptr<CaptureState> state = std::make_shared<CaptureState>();
  CaptureMetrics& metrics = state->metrics;
  WinDivertSettings settings;
  PacketReceiver pump_rx;
  VerdictSender pump_tx;
  std::thread backend;
  common::Result<void> result;
  VerdictLatencyProbe probe;

  void SetUp() override {
    DivertFixture::SetUp();
    settings.dll_path = testing::standin();
    settings.filter = "tcp or udp";
    settings.priority = 1000;
  }
  void TearDown() override {
    stop();
    DivertFixture::TearDown();
  }

  // Starts run() on its own thread, as the interceptor task does.
  void start(std::size_t pump_capacity = 4'096) {
    auto [ptx, prx] = common::make_ring_channel<PumpPacket>(pump_capacity);
    auto [vtx, vrx] = common::make_ring_channel<VerdictReply>(4'096);
    pump_rx = std::move(prx);
    pump_tx = std::move(vtx);
    backend = std::thread([this, ptx = std::move(ptx), vrx = std::move(vrx)]() mutable {
      result = run_windivert_enforcer(settings, ptx, vrx, state, probe);
    });
    ASSERT_TRUE(dev.wait_for_open_handles(1, common::testing::kHangGuard));
  }
  // The receive thread sees the handle end, which ends the pipeline in order.
  void stop() {
    if (!backend.joinable()) return;
    dev.inject_recv_failure(os::kDivertErrNoData);
    backend.join();
  }
  common::Result<void> run_once() {
    auto [ptx, prx] = common::make_ring_channel<PumpPacket>(16);
    auto [vtx, vrx] = common::make_ring_channel<VerdictReply>(16);
    return run_windivert_enforcer(settings, ptx, vrx, state);
  }
  void inject(PacketBytes p, bool outbound = true) {
    os::DivertAddress a;
    a.set(os::DivertAddress::kOutbound, outbound);
    dev.inject(std::move(p), a);
  }
  // The verdict for `p`, bringing its buffer back as the pump does.
  static VerdictReply answer(PumpPacket& p, Verdict v) {
    VerdictReply r{p.packet_id, 0, v, {}};
    r.data = std::move(p.data);
    return r;
  }
  // Three packets of three flows, injected in this order.
  std::array<PacketBytes, 3> inject_three() {
    std::array<PacketBytes, 3> p;
    for (std::uint16_t i = 0; i < 3; ++i) {
      p[i] = ipv4_tcp(kHost, static_cast<std::uint16_t>(40000 + i), kRemote, 80, 1, 1, kTcpAck, 1 + i);
      inject(p[i]);
    }
    return p;
  }
  // Exactly `left` were sent on, in this order, the rest dropped by their
  // verdicts: none timed out.
  void expect_left_without_time_outs(const common::testing::LogCapture& logs, const std::vector<PacketBytes>& left,
                                     std::size_t injected = 3) {
    EXPECT_TRUE(logs.matching(std::string(kTarget) + "debug: WinDivert: verdict timeout").empty());
    const auto sent = dev.sent();
    ASSERT_EQ(sent.size(), left.size());
    for (std::size_t i = 0; i < left.size(); ++i) EXPECT_EQ(sent[i].data, left[i]) << i;
    EXPECT_EQ(metrics.snapshot().dropped, injected - left.size());
  }
  // Answers every packet with `decide`, on its own thread, until the channel ends.
  std::thread answer_with(std::function<VerdictReply(const PumpPacket&)> decide) {
    return std::thread([this, decide = std::move(decide)] {
      while (auto p = pump_rx.recv()) {
        complete_context(*p);  // the pump's first step: the back end leaves the context to it
        VerdictReply r = decide(*p);
        r.data = std::move(p->data);  // the packet's buffer goes back with its verdict
        pump_tx.try_send(std::move(r));
      }
    });
  }
};

// The engine's stop closes the handle: a receive thread blocked in the
// device wakes, and the enforcer ends with nothing captured and no handle
// left open. Without it the engine's stop waited for the pump for good.
TEST_F(EnforcerFixture, TheEngineStopEndsAnIdleEnforcer) {
  common::CancellationToken engine_stop;
  settings.stop = engine_stop;
  start();
  auto pump = answer_with([](const PumpPacket& p) { return VerdictReply{p.packet_id, 0, Verdict::Accept, {}}; });
  engine_stop.cancel();
  backend.join();
  pump.join();
  EXPECT_TRUE(result) << result.error().message;
  EXPECT_TRUE(dev.wait_for_open_handles(0, common::testing::kHangGuard));
}

// A shaped packet is held by the back end itself: another flow's packet
// leaves meanwhile, the back end wakes for the held packet's time with
// nothing else to do, and one still held when the enforcer stops leaves
// before the handle closes instead of being lost.
TEST_F(EnforcerFixture, ShapedPacketsLeaveAtTheirTimeAndBeforeTheStop) {
  settings.verdict_wait = kUnhurried;
  start();
  // Port 80 is shaped by 50 ms, port 81 by an hour (capped at 300 ms, so
  // only the stop can see it still held), the rest not at all.
  auto pump = answer_with([](const PumpPacket& p) {
    const std::uint64_t delay = p.ctx.dst.port == 80 ? 50'000'000 : p.ctx.dst.port == 81 ? 3'600'000'000'000 : 0;
    return VerdictReply{p.packet_id, delay, Verdict::Accept, {}};
  });
  const auto shaped = ipv4_tcp(kHost, 40000, kRemote, 80, 1, 1, kTcpAck, 10);
  const auto other = ipv4_tcp(kHost, 40001, kRemote, 443, 1, 1, kTcpAck, 10);
  inject(shaped);
  inject(other);
  ASSERT_TRUE(eventually([&] { return dev.counters().sent >= 2; }));
  auto sent = dev.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data, other);
  EXPECT_EQ(sent[1].data, shaped);

  const auto long_held = ipv4_tcp(kHost, 40002, kRemote, 81, 1, 1, kTcpAck, 10);
  inject(long_held);
  ASSERT_TRUE(eventually([&] { return metrics.snapshot().received == 3; }));
  stop();
  pump.join();
  ASSERT_TRUE(result) << result.error().full_text();
  sent = dev.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].data, long_held);
  EXPECT_EQ(sent[2].kind, os::DivertSendKind::Reinjected);
  EXPECT_EQ(metrics.snapshot().accepted, 3u);
  EXPECT_EQ(metrics.snapshot().reinject_failed, 0u);
}

TEST_F(EnforcerFixture, VerdictsAreCarriedOutOnTheWire) {
  common::testing::LogCapture logs;
  settings.terminate_on_block = true;
  settings.verdict_wait = kUnhurried;
  start();
  auto pump = answer_with([](const PumpPacket& p) {
    return VerdictReply{p.packet_id, 0, p.ctx.dst.port == 443 ? Verdict::Block : Verdict::Accept, {}};
  });
  const auto blocked = ipv4_tcp(kHost, 40000, kRemote, 443, 1000, 5000, kTcpAck, 100);
  const auto passed = ipv4_tcp(kHost, 40001, kRemote, 80, 1, 1, kTcpAck, 10);
  const auto udp_blocked = ipv4_udp(kHost, 5353, kRemote, 443, 10);
  inject(blocked);
  inject(passed);
  inject(udp_blocked);
  EXPECT_TRUE(eventually([&] { return metrics.snapshot().dropped == 2 && metrics.snapshot().accepted == 1; }));
  stop();  // the packet channel ends with the back end, which ends the pump thread
  pump.join();

  ASSERT_TRUE(result) << result.error().full_text();
  const auto sent = dev.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].kind, os::DivertSendKind::Injected);  // forward reset
  EXPECT_EQ(sent[1].kind, os::DivertSendKind::Injected);  // reverse reset
  EXPECT_TRUE(sent[0].checksums_valid && sent[1].checksums_valid);
  EXPECT_EQ(sent[2].data, passed);
  EXPECT_EQ(sent[2].kind, os::DivertSendKind::Reinjected);
  EXPECT_EQ(metrics.snapshot().rst_injected, 2u);
  EXPECT_EQ(metrics.snapshot().received, 3u);
  EXPECT_GT(metrics.snapshot().latency_us_ewma, 0u);
  EXPECT_EQ(dev.open_handle_count(), 0u);  // closed on the way out

  ASSERT_EQ(dev.opens().size(), 1u);
  EXPECT_EQ(dev.opens()[0].filter, "tcp or udp");
  EXPECT_EQ(dev.opens()[0].layer, 0);
  EXPECT_EQ(dev.opens()[0].priority, 1000);
  EXPECT_EQ(dev.opens()[0].flags, 0u);
  EXPECT_EQ(logs.count(std::string(kTarget) +
                       "info: WinDivert: enforcement interceptor active (Impostor-skip enabled; direction from kernel "
                       "addr flags) filter=tcp or udp priority=1000"),
            1u);
  EXPECT_EQ(logs.count(std::string(kTarget) + "info: WinDivert: enforcement interceptor shutting down"), 1u);
}

TEST_F(EnforcerFixture, SilentPumpFailsClosedAfterTheVerdictWait) {
  common::testing::LogCapture logs;
  // Long enough that the packets always reach the pump before their time is
  // up, even on a loaded machine (a packet whose time is up before the pump
  // could take it is passed over, not handed on).
  settings.verdict_wait = 1s;
  start();
  for (std::uint16_t i = 0; i < 3; ++i) inject(ipv4_tcp(kHost, static_cast<std::uint16_t>(40000 + i), kRemote, 80, 1, 1, kTcpAck));
  ASSERT_TRUE(eventually([&] { return metrics.snapshot().dropped == 3; }));
  stop();
  EXPECT_TRUE(dev.sent().empty());
  for (int id = 0; id < 3; ++id)
    EXPECT_EQ(logs.count(std::string(kTarget) + "debug: WinDivert: verdict timeout → fail-closed DROP packet_id=" +
                         std::to_string(id)),
              1u);
  EXPECT_GE(metrics.snapshot().latency_us_ewma, 1'000'000u);  // each waited out the full bound
  EXPECT_EQ(pump_rx.size(), 3u);                            // the pump got its copies all the same
}

TEST_F(EnforcerFixture, SilentPumpFailsOpenWhenAsked) {
  common::testing::LogCapture logs;
  settings.fail_closed = false;
  start();
  const auto p = ipv4_tcp(kHost, 40000, kRemote, 80, 1, 1, kTcpAck, 5);
  inject(p);
  inject(p);
  ASSERT_TRUE(eventually([&] { return metrics.snapshot().accepted == 2; }));
  stop();
  EXPECT_EQ(dev.sent().size(), 2u);
  EXPECT_EQ(metrics.snapshot().dropped, 0u);
  EXPECT_TRUE(logs.matching(std::string(kTarget) + "debug: WinDivert: verdict timeout").empty());
}

TEST_F(EnforcerFixture, GonePumpTimesOutAtOnce) {
  settings.verdict_wait = kUnhurried;
  start();
  pump_tx = {};  // the pump's verdict sender is gone
  for (int i = 0; i < 5; ++i) inject(ipv4_tcp(kHost, 40000, kRemote, 80, 1, 1, kTcpAck));
  ASSERT_TRUE(eventually([&] { return metrics.snapshot().dropped == 5; }));
  stop();
  // Never waited out the bound: packets that all did would average it.
  EXPECT_LT(metrics.snapshot().latency_us_ewma,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(kUnhurried / 2).count()));
}

TEST_F(EnforcerFixture, PacketsCapturedWhileTheOldestWaitsReachThePumpAtOnce) {
  // A long bound, so that "before the first packet is settled" has seconds
  // of margin; the pump takes packets and never answers.
  settings.verdict_wait = 3s;
  start();
  inject(ipv4_tcp(kHost, 40000, kRemote, 80, 1, 1, kTcpAck, 1));
  ASSERT_TRUE(eventually([&] { return pump_rx.size() == 1; }));
  inject(ipv4_tcp(kHost, 40001, kRemote, 80, 1, 1, kTcpAck, 2));
  inject(ipv4_tcp(kHost, 40002, kRemote, 80, 1, 1, kTcpAck, 3));
  EXPECT_TRUE(eventually([&] { return pump_rx.size() == 3; }, 2s));
  EXPECT_EQ(metrics.snapshot().dropped, 0u);  // the first still waits for its verdict
  pump_tx = {};  // the pump goes: the three time out at once
  ASSERT_TRUE(eventually([&] { return metrics.snapshot().dropped == 3; }));
}

TEST_F(EnforcerFixture, TimeOutCountsFromCaptureAndDropsWithoutResets) {
  // The pump's channel holds one packet and the pump never reads: the later
  // packets cannot be handed on, and their wait still ends on time.
  common::testing::LogCapture logs;
  settings.verdict_wait = 200ms;
  settings.terminate_on_block = true;
  std::mutex mu;
  std::vector<std::uint64_t> latencies_ns;
  probe = [&](std::uint64_t ns) {
    std::lock_guard lock(mu);
    latencies_ns.push_back(ns);
  };
  start(1);
  for (std::uint16_t i = 0; i < 3; ++i)
    inject(ipv4_tcp(kHost, static_cast<std::uint16_t>(40000 + i), kRemote, 80, 1000, 5000, kTcpAck, 10));
  const bool settled = eventually([&] { return metrics.snapshot().dropped == 3; });
  pump_rx = {};  // lets a back end stuck on the full channel go
  ASSERT_TRUE(settled);
  EXPECT_TRUE(dev.sent().empty());  // dropped, and no reset for a connection nothing judged
  EXPECT_EQ(metrics.snapshot().rst_injected, 0u);
  std::lock_guard lock(mu);
  ASSERT_EQ(latencies_ns.size(), 3u);
  for (auto ns : latencies_ns) EXPECT_GE(ns, 200'000'000u);  // each waited out its own bound from capture
}

TEST_F(EnforcerFixture, LateReplyIsDiscardedAndDoesNotAnswerALaterPacket) {
  // Long enough that each packet reaches the pump before its time is up on a
  // loaded machine (one passed over would leave the pump waiting for it).
  settings.verdict_wait = 1s;
  start();
  std::thread pump([this] {
    auto first = pump_rx.recv_for(kUnhurried);
    if (!first) return;
    // Answer the first only once it has timed out and the second is with us.
    auto second = pump_rx.recv_for(kUnhurried);
    if (!second) return;
    pump_tx.try_send(answer(*first, Verdict::Accept));  // late
    pump_tx.try_send(answer(*second, Verdict::Block));
  });
  const auto a = ipv4_tcp(kHost, 40000, kRemote, 80, 1, 1, kTcpAck, 1);
  const auto b = ipv4_tcp(kHost, 40001, kRemote, 80, 1, 1, kTcpAck, 2);
  inject(a);
  EXPECT_TRUE(eventually([&] { return metrics.snapshot().dropped == 1; }));  // a timed out
  inject(b);
  EXPECT_TRUE(eventually([&] { return metrics.snapshot().dropped == 2; }));
  pump.join();
  stop();
  EXPECT_TRUE(dev.sent().empty());  // b blocked: the late Accept answered nothing
  EXPECT_EQ(metrics.snapshot().accepted, 0u);
}

// A verdict the pump gave is carried out even when the back end itself had
// no CPU until past the packet's deadline: a packet is timed out only when
// no verdict for it is in by the time the back end looks. Here the back end
// is held in its first send (the device's send probe) until the deadlines
// of the two packets behind it have passed; the pump answered them while it
// was held.
TEST_F(EnforcerFixture, VerdictsGivenWhileTheBackEndStalledAreCarriedOut) {
  common::testing::LogCapture logs;
  // Long enough that all three reach the pump in time on a loaded machine.
  settings.verdict_wait = 1s;
  std::mutex mu;
  std::condition_variable cv;
  bool in_send = false, answered = false;
  dev.set_send_probe([&](const os::DivertAddress&) {
    std::unique_lock lock(mu);
    if (in_send) return;  // only the first send is held
    in_send = true;
    cv.notify_all();
    const auto entered = std::chrono::steady_clock::now();
    cv.wait_for(lock, kUnhurried, [&] { return answered; });
    lock.unlock();
    // Both packets behind were captured before this send began.
    std::this_thread::sleep_until(entered + settings.verdict_wait + 50ms);
  });
  start();
  std::thread pump([&] {
    std::vector<PumpPacket> got;
    while (got.size() < 3)
      if (auto p = pump_rx.recv_for(kUnhurried)) got.push_back(std::move(*p));
      else return;
    pump_tx.try_send(answer(got[0], Verdict::Accept));
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kUnhurried, [&] { return in_send; })) return;
    pump_tx.try_send(answer(got[1], Verdict::Accept));
    pump_tx.try_send(answer(got[2], Verdict::Block));
    answered = true;
    cv.notify_all();
  });
  const auto [a, b, c] = inject_three();
  EXPECT_TRUE(eventually([&] { return metrics.snapshot().accepted + metrics.snapshot().dropped == 3; }, 10s));
  pump.join();
  stop();
  expect_left_without_time_outs(logs, {a, b});  // c blocked by its verdict
}

TEST_F(EnforcerFixture, PacketsInFlightAreSettledInCaptureOrder) {
  common::testing::LogCapture logs;
  settings.verdict_wait = kUnhurried;
  start();
  // The pump takes three packets before it answers, and answers the last first.
  std::thread pump([this] {
    std::vector<PumpPacket> got;
    while (got.size() < 3)
      if (auto p = pump_rx.recv()) got.push_back(std::move(*p));
      else return;
    pump_tx.try_send(answer(got[2], Verdict::Accept));
    pump_tx.try_send(answer(got[1], Verdict::Block));
    pump_tx.try_send(answer(got[0], Verdict::Accept));
  });
  const auto [a, b, c] = inject_three();
  EXPECT_TRUE(eventually([&] { return metrics.snapshot().accepted + metrics.snapshot().dropped == 3; }));
  pump.join();
  stop();
  // Answered out of order, settled in capture order: a and c leave, in that order.
  expect_left_without_time_outs(logs, {a, c});
}

TEST_F(EnforcerFixture, OpenFailuresCarryTheirHints) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {2, "WinDivertOpen failed (OS error 2): WinDivert64.sys not found — reinstall Quarnel"},
      {5, "WinDivertOpen failed (OS error 5): process must run as Administrator"},
      {87, "WinDivertOpen failed (OS error 87)"},
      {577,
       "WinDivertOpen failed (OS error 577): driver signature rejected by Secure Boot or strict code-signing policy. "
       "Enroll the WinDivert EV certificate or disable Secure Boot driver enforcement in UEFI"},
      {1060, "WinDivertOpen failed (OS error 1060): WinDivert kernel service not registered — reinstall Quarnel"},
      {1275,
       "WinDivertOpen failed (OS error 1275): driver blocked by Hypervisor-Protected Code Integrity (HVCI) or Windows "
       "Defender Application Control (WDAC). On Enterprise/Server: check WDAC policy. On consumer Windows: go to "
       "Windows Security → Device Security → Core Isolation and disable Memory Integrity, then reinstall"},
  };
  for (const auto& [code, text] : cases) {
    dev.fail_opens(code);
    auto r = run_once();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), text);
  }
}

TEST_F(EnforcerFixture, StartFailuresBeforeAnyOpen) {
  // Should a start that must fail open the device after all, the stop that
  // has already come closes the handle at once: the test fails, not hangs.
  common::CancellationToken stopped;
  stopped.cancel();
  settings.stop = stopped;
  settings.filter = std::string("tcp\0x", 5);
  auto r = run_once();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "WinDivert filter string contains null byte");

  settings.filter = "tcp";
  settings.dll_path = "libWinDivert.so";
  r = run_once();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(),
            "refusing to load WinDivert from non-absolute path 'libWinDivert.so' — absolute trusted-root path "
            "required (search-order-hijack guard)");

  settings.dll_path = testing::standin("libWinDivert-nosend.so");
  r = run_once();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "WinDivertSend symbol not found");
  EXPECT_TRUE(dev.opens().empty());
}

TEST_F(EnforcerFixture, PriorityZeroWarnsAndArmedFlowsAreForgotten) {
  common::testing::LogCapture logs;
  const auto key = tcp_flow_pair_key(ipv4_tcp(kHost, 1, kRemote, 2, 1, 1, kTcpAck)).value();
  arm_rst_flows(state->armed, std::span(&key, 1));
  settings.priority = 0;
  start();
  ASSERT_TRUE(eventually([&] { return !logs.matching(std::string(kTarget) + "warn: WinDivert priority").empty(); }));
  EXPECT_FALSE(rst_armed_flows_non_empty(state->armed));
  EXPECT_TRUE(lock_rst_armed_flows(state->armed)->empty());
  EXPECT_EQ(logs.count(std::string(kTarget) +
                       "warn: WinDivert priority is 0 (shared default). If another WinDivert tool is running at "
                       "priority 0, blocking semantics are unreliable — each handle gets its own packet copy. Set "
                       "interception.windivert_priority = 1000 in config.toml."),
            1u);
  EXPECT_EQ(dev.opens().at(0).priority, 0);
}

TEST_F(EnforcerFixture, ClosedPumpChannelEndsInOrder) {
  common::testing::LogCapture logs;
  start();
  pump_rx = {};
  inject(ipv4_tcp(kHost, 40000, kRemote, 80, 1, 1, kTcpAck));
  backend.join();
  ASSERT_TRUE(result);
  const auto lines = logs.matching(std::string(kTarget) + "warn: WinDivert: pump channel closed");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(logs.count(std::string(kTarget) + "info: WinDivert: enforcement interceptor shutting down"), 1u);
  EXPECT_EQ(dev.open_handle_count(), 0u);
}

// The whole road: device, enforcing back end, the real pump and its rules.
TEST_F(EnforcerFixture, RulesOfThePumpDecideWhatLeaves) {
  auto rules = std::make_shared<core::EngineRuleList>();
  config::UserRule block;
  block.id = block.name = "block-https";
  block.rule_type = config::RuleAction::Block;
  block.active = true;
  block.protocol = config::Protocol::Tcp;
  block.dst_port = config::PortRange{443, 443};
  rules->store(std::vector<config::UserRule>{block});
  core::EnforcerState enforcer;
  PumpContext pump;
  pump.engine = std::make_shared<core::PacketFilter>(2, rules, std::nullopt, enforcer);
  pump.log_blocked = false;
  settings.terminate_on_block = true;
  settings.verdict_wait = kUnhurried;

  std::thread loop([&] { run_pump_loop(pump, std::make_unique<WinDivertEnforcer>(
                                                  std::make_shared<const WinDivertSettings>(settings), state)); });
  ASSERT_TRUE(dev.wait_for_open_handles(1, common::testing::kHangGuard));
  const auto https = ipv4_tcp(kHost, 40000, kRemote, 443, 1000, 5000, kTcpAck, 100);
  const auto http = ipv4_tcp(kHost, 40001, kRemote, 80, 1, 1, kTcpAck, 10);
  inject(https);
  inject(http);
  EXPECT_TRUE(eventually([&] { return metrics.snapshot().dropped == 1 && metrics.snapshot().accepted == 1; }));
  dev.inject_recv_failure(os::kDivertErrNoData);
  loop.join();

  const auto sent = dev.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].data[33], 0x04);  // forward RST
  EXPECT_EQ(sent[1].data[33], 0x14);  // reverse RST+ACK
  EXPECT_EQ(sent[2].data, http);
  ASSERT_EQ(dev.dropped().size(), 1u);
  EXPECT_EQ(dev.dropped()[0].data, https);
}

// Bursts of many flows through the whole road, every hand-off batched:
// every packet leaves exactly once, byte for byte, and each flow's packets
// in the order they were captured.
TEST_F(EnforcerFixture, BurstsOfManyFlowsLeaveWholeAndInOrderPerFlow) {
  core::EnforcerState enforcer;
  PumpContext pump;
  pump.engine = std::make_shared<core::PacketFilter>(2, std::make_shared<core::EngineRuleList>(), std::nullopt,
                                                     enforcer);
  settings.verdict_wait = kUnhurried;
  dev.set_recording(false);
  struct Seen {
    std::uint16_t port;
    std::uint32_t seq;
  };
  std::vector<Seen> seen;  // under the device's lock
  dev.set_send_probe([&](const os::DivertAddress& a) {
    seen.push_back(Seen{static_cast<std::uint16_t>(a.if_idx), a.sub_if_idx});
  });
  std::thread loop([&] { run_pump_loop(pump, std::make_unique<WinDivertEnforcer>(
                                                  std::make_shared<const WinDivertSettings>(settings), state)); });
  ASSERT_TRUE(dev.wait_for_open_handles(1, common::testing::kHangGuard));

  // 12 flows; bursts of 1 to 150 packets, each packet's flow and place in
  // its flow carried in its address record (passed back unchanged).
  constexpr std::uint16_t kFlows = 12;
  constexpr std::uint32_t kPackets = 20'000;
  std::vector<std::uint32_t> next_seq(kFlows, 0);
  std::uint32_t injected = 0;
  std::size_t burst = 1;
  // The device's queue is bounded as the driver's is: a burst waits for
  // room, as a sender held back by its network would, so none is dropped.
  const std::uint64_t room = dev.queue_limits().length - 150;
  while (injected < kPackets) {
    ASSERT_TRUE(dev.wait_until(
        [&](const os::DivertCounters& c) { return c.injected - c.delivered - c.queue_full - c.queue_expired <= room; },
        30s));
    for (std::size_t k = 0; k < burst && injected < kPackets; ++k, ++injected) {
      const auto flow = static_cast<std::uint16_t>((injected * 7) % kFlows);
      os::DivertAddress a;
      a.set(os::DivertAddress::kOutbound, true);
      a.if_idx = flow;
      a.sub_if_idx = next_seq[flow]++;
      dev.inject(ipv4_tcp(kHost, static_cast<std::uint16_t>(41000 + flow), kRemote, 443, a.sub_if_idx, 1, kTcpAck,
                          injected % 64),
                 a);
    }
    burst = burst % 150 + 1;
  }
  EXPECT_TRUE(dev.wait_until([&](const os::DivertCounters& c) { return c.sent >= kPackets; }, 30s));
  dev.inject_recv_failure(os::kDivertErrNoData);
  loop.join();
  dev.set_send_probe({});
  EXPECT_EQ(dev.counters().queue_full + dev.counters().queue_expired, 0u);

  const auto m = metrics.snapshot();
  EXPECT_EQ(m.received, kPackets);
  EXPECT_EQ(m.accepted, kPackets);
  EXPECT_EQ(m.dropped, 0u);
  EXPECT_EQ(m.reinject_failed, 0u);
  EXPECT_EQ(dev.counters().sent, kPackets);
  ASSERT_EQ(seen.size(), kPackets);
  std::vector<std::uint32_t> expect(kFlows, 0);
  for (const auto& s : seen) {
    ASSERT_LT(s.port, kFlows);
    ASSERT_EQ(s.seq, expect[s.port]) << "flow " << s.port;
    ++expect[s.port];
  }
  EXPECT_EQ(expect, next_seq);
}


namespace {

// Packet `i` of the buffer-travel test: its own source port, payload length
// and payload bytes, so a stale or foreign buffer shows in any of them.
PacketBytes numbered_packet(std::size_t i) {
  auto tcp = tcp_segment(static_cast<std::uint16_t>(41000 + i), 80, 1, 1, kTcpAck | kTcpPsh, 1 + i % 97);
  for (std::size_t k = 20; k < tcp.size(); ++k) tcp[k] = static_cast<std::uint8_t>(i * 31 + k);
  return ipv4(kHost, kRemote, 6, tcp);
}

std::size_t number_of(const PumpPacket& p) { return p.ctx.src.port - 41000u; }

}  // namespace

// The packet's buffer travels to the pump and back with its verdict: the
// pump's payload prefix is a view into that buffer (no copy), unchanged
// however often the pump's slots are reused, and each verdict meets its own
// packet's bytes even when the pump answers a batch in reverse order.
// Failing open the pump gets a copy instead, with the same guarantees.
class BufferTravel : public EnforcerFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(BufferTravel, PayloadReachesThePumpUnchangedAndVerdictsMeetTheirOwnBytes) {
  settings.fail_closed = GetParam();
  settings.verdict_wait = kUnhurried;
  constexpr std::size_t kPackets = 300;
  start(4);  // a small pump ring: every slot carries dozens of packets
  std::vector<std::string> faults;
  std::thread pump([&] {
    std::vector<PumpPacket> held;
    std::size_t seen = 0;
    while (seen < kPackets) {
      const std::size_t n = pump_rx.recv_batch_with(8, [&](PumpPacket& p) {
        if (!p.facts) faults.push_back("a packet came with its context made, not left to the pump");
        complete_context(p);
        const std::size_t i = number_of(p);
        const auto want = numbered_packet(i);
        const auto& payload = p.ctx.payload;
        if (p.data != want) faults.push_back(fmt::format("packet {}: bytes differ from the captured ones", i));
        if (!payload || !payload.borrowed()) {
          faults.push_back(fmt::format("packet {}: payload is not a view", i));
        } else {
          const auto* begin = p.data.data();
          if (payload->data() < begin || payload->data() + payload->size() > begin + p.data.size())
            faults.push_back(fmt::format("packet {}: payload outside the packet's buffer", i));
          if (!std::equal(payload->begin(), payload->end(), want.begin() + 40, want.end()))
            faults.push_back(fmt::format("packet {}: payload changed", i));
        }
        held.push_back(std::move(p));
      });
      if (n == 0) return;
      seen += n;
      // Answered last first; odd packets are blocked.
      for (auto it = held.rbegin(); it != held.rend(); ++it)
        pump_tx.try_send(answer(*it, number_of(*it) % 2 ? Verdict::Block : Verdict::Accept));
      held.clear();
    }
  });
  for (std::size_t i = 0; i < kPackets; ++i) inject(numbered_packet(i));
  EXPECT_TRUE(eventually([&] { return metrics.snapshot().accepted + metrics.snapshot().dropped == kPackets; }));
  pump.join();
  stop();
  EXPECT_EQ(faults, std::vector<std::string>{});
  // Exactly the even packets left, each byte for byte, in capture order.
  const auto sent = dev.sent();
  ASSERT_EQ(sent.size(), kPackets / 2);
  for (std::size_t k = 0; k < sent.size(); ++k) {
    EXPECT_EQ(sent[k].data, numbered_packet(2 * k)) << k;
    EXPECT_EQ(sent[k].kind, os::DivertSendKind::Reinjected) << k;
  }
  EXPECT_EQ(metrics.snapshot().dropped, kPackets / 2);
}

INSTANTIATE_TEST_SUITE_P(Enforcer, BufferTravel, ::testing::Values(true, false),
                         [](const auto& param_info) { return param_info.param ? "FailClosed" : "FailOpen"; });

}  // namespace
}  // namespace quarnel::interception
