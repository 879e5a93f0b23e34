// One poll of the connection-table poller over scripted tables of 10,000
// sockets (8,000 TCP connections and 2,000 UDP sockets of 300 processes):
// an unchanged machine (nothing to send) and a machine where 1,000
// connections changed since the previous poll (500 closed, 500 new). Each
// prints its time as a share of the 1.5-second cadence it must stay far
// below, its heap allocations and the process look-ups it made (the pid
// caches keep those off the per-row path). The tables' own read is measured
// by bench_conn_table. The poll's log lines are silenced with QUARNEL_LOG=warn.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "bridge/observation/conntrack_poller.h"

namespace {

using namespace quarnel;

constexpr int kTcp = 8'000;
constexpr int kUdp = 2'000;
constexpr std::uint32_t kProcesses = 300;

class CountingSink final : public state::UiEventSink {
 public:
  common::Result<void> emit(std::string_view, std::string_view payload) override {
    bytes += payload.size();
    ++events;
    return {};
  }
  std::uint64_t events = 0, bytes = 0;
};

os::TableEndpoint v4(std::uint32_t host, std::uint16_t port) {
  os::TableEndpoint e;
  e.addr = {10, static_cast<std::uint8_t>(host >> 16), static_cast<std::uint8_t>(host >> 8),
            static_cast<std::uint8_t>(host)};
  e.port = port;
  return e;
}

// The machine's tables; `shift` replaces the first `shift` connections with
// others.
os::ConnTableSnapshot tables_of(int shift) {
  os::ConnTableSnapshot s;
  std::vector<os::TcpTableRow> tcp;
  tcp.reserve(kTcp);
  for (int i = 0; i < kTcp; ++i) {
    const int id = i < shift ? i + 1'000'000 : i;
    tcp.push_back({os::TcpState::Established, v4(1, static_cast<std::uint16_t>(20000 + i % 40000)),
                   v4(static_cast<std::uint32_t>(id) + 100, 443), static_cast<std::uint32_t>(i) % kProcesses + 1000});
  }
  std::vector<os::UdpTableRow> udp;
  udp.reserve(kUdp);
  for (int i = 0; i < kUdp; ++i)
    udp.push_back({v4(1, static_cast<std::uint16_t>(1000 + i)), static_cast<std::uint32_t>(i) % kProcesses + 1000});
  s.tcp4 = std::move(tcp);
  s.udp4 = std::move(udp);
  return s;
}

struct Rig {
  std::shared_ptr<os::FakeConnectionTables> tables = std::make_shared<os::FakeConnectionTables>();
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::atomic<bool> prompt_mode{true};
  std::unique_ptr<bridge::ConntrackPoller> poller;

  Rig() {
    for (std::uint32_t p = 0; p < kProcesses; ++p)
      tables->set_process(p + 1000, "C:\\Program Files\\Vendor\\app" + std::to_string(p) + ".exe", "HOST\\user");
    bridge::ConntrackPollerInputs in;
    in.ui = sink;
    in.tables = tables;
    in.shell = std::make_shared<state::SharedShellState>();
    in.clock = clock;
    in.prompt_mode = &prompt_mode;
    poller = std::make_unique<bridge::ConntrackPoller>(std::move(in));
  }
};

// Times polls alone (the scripted tables' change between polls is not a poll).
struct PollTimer {
  std::chrono::steady_clock::duration total{};
  void time(bridge::ConntrackPoller& poller) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(poller.poll());
    total += std::chrono::steady_clock::now() - start;
  }
};

void report(benchmark::State& state, std::uint64_t allocations, std::size_t lookups, const Rig& rig,
            const PollTimer& timer) {
  const double polls = static_cast<double>(state.iterations());
  state.counters["allocs_per_poll"] = static_cast<double>(allocations) / polls;
  state.counters["process_lookups_per_poll"] = static_cast<double>(lookups) / polls;
  state.counters["records_per_poll"] = static_cast<double>(rig.sink->events) / polls;
  // The share of each 1.5 s interval that one poll takes, in percent.
  state.counters["percent_of_cadence"] = 100.0 * std::chrono::duration<double>(timer.total).count() / polls / 1.5;
}

void BM_ConntrackPollUnchanged(benchmark::State& state) {
  Rig rig;
  rig.tables->set_snapshot(tables_of(0));
  rig.poller->poll();
  rig.sink->events = 0;
  const std::size_t lookups_before = rig.tables->image_path_calls() + rig.tables->user_calls();
  const auto allocations_before = bench::allocation_count();
  PollTimer timer;
  for (auto _ : state) timer.time(*rig.poller);
  report(state, bench::allocation_count() - allocations_before,
         rig.tables->image_path_calls() + rig.tables->user_calls() - lookups_before, rig, timer);
}
BENCHMARK(BM_ConntrackPollUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConntrackPollThousandChanged(benchmark::State& state) {
  Rig rig;
  const os::ConnTableSnapshot a = tables_of(0), b = tables_of(500);
  rig.tables->set_snapshot(a);
  rig.poller->poll();
  rig.sink->events = 0;
  const std::size_t lookups_before = rig.tables->image_path_calls() + rig.tables->user_calls();
  std::uint64_t allocations = 0;
  PollTimer timer;
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    rig.tables->set_snapshot((flip = !flip) ? b : a);
    const auto allocations_before = bench::allocation_count();
    state.ResumeTiming();
    timer.time(*rig.poller);
    allocations += bench::allocation_count() - allocations_before;
  }
  report(state, allocations, rig.tables->image_path_calls() + rig.tables->user_calls() - lookups_before, rig, timer);
}
BENCHMARK(BM_ConntrackPollThousandChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
