// The ETW host's per-event work on the session's consumer thread, and the
// process-name look-up its cache answers.
//
// - the Kernel-Network callback for UDP payloads of known endpoints (the
//   steady state: must allocate nothing), and for new endpoints once the
//   table is full; its peer in the same run is reading the same properties
//   without accounting them, so the ratio is what the table costs;
// - the Kernel-Process callback for a start followed by a stop;
// - lookup_process_name, against the peer it stands in for: asking the
//   system for the image path of a live process (/proc/<pid>/exe).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "bridge/observation/etw_host.h"
#include "os/etw_provider.h"
#include "os/process_tree.h"

namespace {

using namespace quarnel;
namespace etw = os::etw;

struct Tables {
  bridge::UdpEndpointBytesLock udp{bridge::UdpEndpointBytes(bridge::kUdpEndpointCapacity)};
  std::atomic<std::uint64_t> udp_events{0};
  bridge::ProcessNameCacheLock processes{bridge::init_process_name_cache()};
  common::SystemClock clock;
  bridge::DosDeviceMap devices{{"\\Device\\HarddiskVolume3", "C:"}};
  bridge::EtwHostTables view{&udp, &udp_events, &processes, &clock, &devices};
};

etw::KernelUdpEvent udp_event(std::uint32_t i, bool sent) {
  etw::KernelUdpEvent e;
  e.direction = sent ? etw::UdpDirection::Sent : etw::UdpDirection::Received;
  e.local_address = {10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                     static_cast<std::uint8_t>(i)};
  e.local_port = static_cast<std::uint16_t>(1024 + (i & 0x3FFF));
  e.remote_address = {198, 51, 100, 9};
  e.remote_port = 53;
  e.size = 512;
  return e;
}

std::vector<etw::LocalEventRecord> udp_records(std::uint32_t first, std::uint32_t count, void* context) {
  std::vector<etw::LocalEventRecord> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i)
    out.push_back(*etw::LocalEventRecord::make(etw::kernel_udp_event_message(udp_event(first + i, (i & 1) == 0)),
                                               context));
  return out;
}

// What reading an event's properties costs alone (the peer of the callback).
std::uint32_t read_properties_only(const etw::EventRecord* r) {
  std::uint32_t sum = 0;
  std::uint8_t buf[16];
  for (const char16_t* name : {u"size", u"saddr", u"sport"}) {
    const etw::PropertyDataDescriptor d{name, ~0u, 0};
    std::uint32_t size = 0;
    if (etw::tdh_get_property_size(r, 0, nullptr, 1, &d, &size) == 0 && size <= sizeof buf &&
        etw::tdh_get_property(r, 0, nullptr, 1, &d, size, buf) == 0)
      sum += buf[0];
  }
  return sum;
}

void BM_KernelNetworkCallbackKnownEndpoints(benchmark::State& state) {
  Tables t;
  auto records = udp_records(0, 64, &t.view);
  for (auto& r : records) bridge::on_kernel_network_event(r.get());  // admit the endpoints

  // The peer, timed in the same run over the same records.
  constexpr std::size_t kPeerEvents = 2'000'000;
  std::uint32_t sink = 0;
  const auto p0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kPeerEvents; ++i) sink += read_properties_only(records[i & 63].get());
  const double peer_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - p0).count() / kPeerEvents;
  benchmark::DoNotOptimize(sink);

  const auto allocs_before = bench::thread_allocation_count();
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t i = 0;
  for (auto _ : state) bridge::on_kernel_network_event(records[i++ & 63].get());
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / state.iterations();
  state.counters["allocs/event"] = benchmark::Counter(
      static_cast<double>(bench::thread_allocation_count() - allocs_before), benchmark::Counter::kAvgIterations);
  state.counters["peer_reads_ns"] = peer_ns;
  state.counters["x_peer"] = ns / peer_ns;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernelNetworkCallbackKnownEndpoints);

void BM_KernelNetworkCallbackTableFull(benchmark::State& state) {
  Tables t;
  for (auto& r : udp_records(0, bridge::kUdpEndpointCapacity, &t.view)) bridge::on_kernel_network_event(r.get());
  auto refused = udp_records(100'000, 64, &t.view);
  const auto allocs_before = bench::thread_allocation_count();
  std::size_t i = 0;
  for (auto _ : state) bridge::on_kernel_network_event(refused[i++ & 63].get());
  state.counters["allocs/event"] = benchmark::Counter(
      static_cast<double>(bench::thread_allocation_count() - allocs_before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernelNetworkCallbackTableFull);

void BM_KernelProcessCallbackStartStop(benchmark::State& state) {
  Tables t;
  std::vector<etw::LocalEventRecord> starts, stops;
  for (std::uint32_t pid = 1; pid <= 1'024; ++pid) {
    starts.push_back(*etw::LocalEventRecord::make(
        etw::kernel_process_start_message({pid, 4, u"\\Device\\HarddiskVolume3\\Windows\\System32\\svchost.exe"}),
        &t.view));
    stops.push_back(*etw::LocalEventRecord::make(etw::kernel_process_stop_message({pid, 0, std::nullopt}), &t.view));
  }
  const auto allocs_before = bench::thread_allocation_count();
  std::size_t i = 0;
  for (auto _ : state) {
    bridge::on_kernel_process_event(starts[i & 1'023].get());
    bridge::on_kernel_process_event(stops[i & 1'023].get());
    ++i;
  }
  state.counters["allocs/event"] = benchmark::Counter(
      static_cast<double>(bench::thread_allocation_count() - allocs_before) / 2, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_KernelProcessCallbackStartStop);

void BM_LookupProcessName(benchmark::State& state) {
  bridge::ProcessNameCacheLock cache{bridge::init_process_name_cache()};
  {
    auto g = cache.lock();
    for (std::uint32_t pid = 1; pid <= bridge::kProcessNameCacheCapacity; ++pid)
      bridge::process_cache_insert(*g, pid,
                                   bridge::ProcessNameEntry{bridge::ProcessNameEntry::State::Running, 0,
                                                            "C:\\Windows\\System32\\svchost.exe", 4});
  }
  const auto self = static_cast<std::uint32_t>(::getpid());
  constexpr std::size_t kPeerCalls = 50'000;
  const auto p0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kPeerCalls; ++i) benchmark::DoNotOptimize(os::read_proc_image_path("/proc", self));
  const double peer_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - p0).count() / kPeerCalls;

  const bool hit = state.range(0) != 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::uint32_t pid = 0;
  for (auto _ : state) {
    pid = (pid + 1) & 0x1FFF;
    benchmark::DoNotOptimize(bridge::lookup_process_name(cache, hit ? pid + 1 : pid + 100'000));
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / state.iterations();
  state.counters["peer_proc_exe_ns"] = peer_ns;
  state.counters["x_peer"] = ns / peer_ns;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupProcessName)->Arg(1)->Arg(0);

}  // namespace
