// The enforcing capture path under a sustained load: packets injected into
// the simulated divert device at a fixed rate pass the receive thread, the
// enforcing back end, the packet pump (real rules and flow table), the
// verdict and the reinject thread, and are sent back on the device.
//
// Reported per run: the rate achieved, the verdict latency (hand-off to the
// pump until the verdict, as the back end measures it) at p50/p99/max, the
// device-to-device latency (inject until reinjected, from the address
// timestamp) at p50/p99, and the number of packets dropped because their
// verdict did not come within 50 ms (every rule here accepts, so each drop is
// a fail-closed drop). Target: p99 verdict latency below 1 ms at 100,000
// packets per second with no fail-closed drop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/testing/packets.h"
#include "core/enforcer_state.h"
#include "core/packet_filter.h"
#include "interception/packet_pump.h"
#include "interception/windivert_enforcer.h"
#include "interception/windivert_loader.h"
#include "os/divert_sim.h"

namespace {

using namespace quarnel;
using namespace quarnel::common::testing;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile_us(std::vector<std::uint64_t>& ns, double q) {
  if (ns.empty()) return 0;
  const std::size_t i = std::min(ns.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ns.size())));
  std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(i), ns.end());
  return static_cast<double>(ns[i]) / 1000.0;
}

// 1,000 flows of TCP segments with 64 payload bytes from one host.
std::vector<PacketBytes> make_packets() {
  std::vector<PacketBytes> out;
  for (std::uint16_t i = 0; i < 1'000; ++i)
    out.push_back(ipv4_tcp({192, 168, 1, 5}, static_cast<std::uint16_t>(20'000 + i),
                           {93, 184, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 443, i, 1,
                           kTcpAck | kTcpPsh, 64));
  return out;
}

// 50 block rules that never match the traffic, so each new flow tries them all.
std::shared_ptr<core::EngineRuleList> make_rules() {
  std::vector<config::UserRule> rules;
  for (int i = 0; i < 50; ++i) {
    config::UserRule r;
    r.id = r.name = "block-" + std::to_string(i);
    r.rule_type = config::RuleAction::Block;
    r.active = true;
    r.protocol = config::Protocol::Udp;
    r.dst_port = config::PortRange{static_cast<std::uint16_t>(1000 + i), static_cast<std::uint16_t>(1000 + i)};
    rules.push_back(std::move(r));
  }
  auto list = std::make_shared<core::EngineRuleList>();
  list->store(std::move(rules));
  return list;
}

void BM_DivertEnforcePipeline(benchmark::State& state) {
  const auto pps = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t seconds = 2;
  const std::uint64_t total = pps * seconds;
  common::Logger::instance().set_min_level(common::LogLevel::Error);

  interception::trust_windivert_digest_for_testing(
      interception::sha256_file_hex(std::string(QUARNEL_DIVERT_STANDIN_DIR) + "/libWinDivert.so").value());
  auto& dev = os::DivertDevice::instance();
  const auto packets = make_packets();

  for (auto _ : state) {
    dev.reset();
    dev.set_recording(false);
    std::vector<std::uint64_t> verdict_ns, e2e_ns;
    verdict_ns.reserve(total);
    e2e_ns.reserve(total);
    dev.set_send_probe([&](const os::DivertAddress& a) {
      e2e_ns.push_back(static_cast<std::uint64_t>(now_ns() - a.timestamp));
    });

    interception::CaptureMetrics metrics;
    interception::RecvCounters counters;
    interception::WinDivertSettings settings;
    settings.dll_path = std::string(QUARNEL_DIVERT_STANDIN_DIR) + "/libWinDivert.so";
    settings.filter = "tcp";
    core::EnforcerState enforcer;  // outlives the filter that holds it
    interception::PumpContext pump;
    pump.engine = std::make_shared<core::PacketFilter>(4, make_rules(), std::nullopt, enforcer);
    pump.log_blocked = false;
    auto backend = std::make_unique<interception::WinDivertEnforcer>(
        std::make_shared<const interception::WinDivertSettings>(settings), &metrics, &counters,
        [&](std::uint64_t ns) { verdict_ns.push_back(ns); });
    std::thread loop([&] { interception::run_pump_loop(pump, std::move(backend)); });
    dev.wait_for_open_handles(1, std::chrono::seconds(5));

    // Paced injection: a batch of 10 every 100 us at 100,000 pps.
    const std::uint64_t batch = 10;
    const auto period = std::chrono::nanoseconds(1'000'000'000ull * batch / pps);
    const auto start = Clock::now();
    auto next = start;
    std::uint64_t sent = 0;
    while (sent < total) {
      std::this_thread::sleep_until(next);
      for (std::uint64_t i = 0; i < batch && sent < total; ++i, ++sent) {
        os::DivertAddress a;
        a.set(os::DivertAddress::kOutbound, true);
        a.timestamp = now_ns();
        dev.inject(packets[sent % packets.size()], a);
      }
      next += period;
    }
    const auto injected_in = Clock::now() - start;
    dev.wait_until([&](const os::DivertCounters& c) { return c.sent + metrics.dropped.load() >= total; },
                   std::chrono::seconds(30));
    const auto drained_in = Clock::now() - start;
    dev.inject_recv_failure(os::kDivertErrNoData);
    loop.join();
    dev.set_send_probe({});

    const double secs = std::chrono::duration<double>(drained_in).count();
    state.SetIterationTime(secs);
    state.counters["offered_pps"] = static_cast<double>(total) / std::chrono::duration<double>(injected_in).count();
    state.counters["achieved_pps"] = static_cast<double>(dev.counters().sent) / secs;
    state.counters["verdict_p50_us"] = percentile_us(verdict_ns, 0.50);
    state.counters["verdict_p99_us"] = percentile_us(verdict_ns, 0.99);
    state.counters["verdict_max_us"] =
        verdict_ns.empty() ? 0 : static_cast<double>(*std::max_element(verdict_ns.begin(), verdict_ns.end())) / 1000;
    state.counters["e2e_p50_us"] = percentile_us(e2e_ns, 0.50);
    state.counters["e2e_p99_us"] = percentile_us(e2e_ns, 0.99);
    state.counters["fail_closed_drops"] = static_cast<double>(metrics.dropped.load());
    state.counters["reinjected"] = static_cast<double>(metrics.accepted.load());
  }
  interception::clear_trusted_windivert_digests_for_testing();
}
BENCHMARK(BM_DivertEnforcePipeline)->Arg(100'000)->Arg(50'000)->Arg(20'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
