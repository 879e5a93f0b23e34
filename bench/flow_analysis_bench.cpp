// The engine bridge's analysis of one flow event: the fifteen behaviour
// predicates, the detection windows of every matching row, automatic
// response for any hit, and the program's baseline scored and updated.
//
// - steady: a mix of 4,096 prepared events (outbound web, DNS and mail of 64
//   programs to 512 destinations, inbound SSH and RDP attempts from a few
//   sources, an ICMP trickle) replayed on a clock that moves 50 us per
//   event, after the windows and baselines have seen the mix. The goal is
//   200,000 events per second on one core with no allocation per event;
//   `vs_goal` is the rate divided by that goal, `allocs_per_event` counts
//   every operator new on the benchmark's thread, `allocs_outside_hits` those
//   made anywhere but in handing the (rare, cooled-down) hits to automatic
//   response, which builds the texts of its rule and event. There is no outside
//   program that does this work to compare with; the peer in the same run is
//   the fifteen predicates alone over the same events (`vs_predicates`), so
//   the ratio is what the windows and baselines cost on top of them.
// - flood: every event from a new source address and a new program path,
//   which is what a spoofed flood or a burst of short-lived programs looks
//   like: the rate, and the memory the windows and baselines hold at the end
//   (`window_keys` at most 8,192, `baseline_paths` at most 4,096,
//   `table_kib` their tables), which stays flat however long the flood runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "alloc_counter.h"
#include "bridge/detection/auto_responder.h"
#include "bridge/detection/detector_state.h"
#include "bridge/detection/process_baselines.h"
#include "common/clock.h"
#include "detection/behavior_rules.h"

namespace {

using namespace quarnel;
using namespace std::chrono_literals;

constexpr double kGoalPerSecond = 200'000.0;

wire::EnrichedPacketEvent make_event(std::string src, std::string dst, std::string protocol, std::uint16_t port,
                                     std::optional<std::string> path, std::optional<std::string> l7) {
  wire::EnrichedPacketEvent e;
  e.kind = "created";
  e.src = std::move(src);
  e.dst = std::move(dst);
  e.protocol = std::move(protocol);
  e.verdict = "Accept";
  e.dst_port = port;
  e.timestamp_ms = 1'700'000'000'000;
  e.process_path = std::move(path);
  e.l7_protocol = std::move(l7);
  return e;
}

std::vector<wire::EnrichedPacketEvent> steady_mix() {
  std::vector<wire::EnrichedPacketEvent> out;
  for (int i = 0; i < 4096; ++i) {
    const int program = (i * 7) % 64;
    const int dest = (i * 13) % 512;
    const std::string path = fmt::format("C:\\Program Files\\Vendor{}\\app{}.exe", program, program);
    const std::string host = fmt::format("93.{}.{}.{}", 184 + dest / 256, dest % 256, 10 + program % 100);
    switch (i % 16) {
      case 0:
        out.push_back(make_event(fmt::format("198.51.100.{}:{}", i % 4, 40000 + i), "10.0.0.5:22", "Tcp", 22,
                                 "C:\\Windows\\System32\\OpenSSH\\sshd.exe", "Ssh"));
        break;
      case 1:
        out.push_back(make_event(fmt::format("203.0.113.{}:{}", i % 3, 50000 + i), "10.0.0.5:3389", "Tcp", 3389,
                                 std::nullopt, "Rdp"));
        break;
      case 2:
      case 3:
        out.push_back(make_event(fmt::format("10.0.0.5:{}", 50000 + i % 1000), "10.0.0.1:53", "Udp", 53, path, "Dns"));
        break;
      case 4:
        out.push_back(make_event("10.0.0.5:0", host + ":0", "Icmp", 0, std::nullopt, std::nullopt));
        break;
      case 5:
        out.push_back(make_event(fmt::format("10.0.0.5:{}", 50000 + i % 1000), host + ":587", "Tcp", 587, path, "Smtp"));
        break;
      default: {
        auto e = make_event(fmt::format("10.0.0.5:{}", 50000 + i % 1000), host + (i % 3 == 0 ? ":80" : ":443"), "Tcp",
                            i % 3 == 0 ? 80 : 443, path, i % 3 == 0 ? "Http" : "Tls");
        if (i % 3 != 0) {
          e.tls_version = 0x0304;
          e.tls_sni = fmt::format("cdn{}.example.net", dest);
        } else {
          e.http_method = "GET";
          e.http_path = fmt::format("/assets/{}.js", dest);
          e.http_user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
        }
        out.push_back(std::move(e));
        break;
      }
    }
  }
  return out;
}

struct Analysis {
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  bridge::GeneratedRuleState rules;
  bridge::DetectorState detectors{std::make_shared<detection::DetectorOverrideTable>(), clock};
  bridge::AutoResponder responder{rules, clock, [] { return std::vector<config::IpAddress>{}; }};
  bridge::ProcessBaselines baselines{clock};
  std::uint64_t hits = 0;
  std::uint64_t anomalies = 0;
  std::uint64_t hit_allocations = 0;  // made while handing hits to automatic response

  Analysis() { responder.set_policy({{"ssh-brute-force", "block"}, {"rdp-spray", "alert"}}, false, false); }

  // One event as the bridge's analysis runs it, nothing shown (no window).
  void run(const wire::EnrichedPacketEvent& e) {
    clock->advance(50us);
    const auto found = detectors.evaluate(e);
    if (!found.empty()) {
      const std::uint64_t before = bench::thread_allocation_count();
      for (const auto& hit : found) {
        responder.respond(hit.rule().id, hit.rule().title, config::format_ip_address(hit.source),
                          bridge::severity_text(hit.severity), hit.matched_count, nullptr);
        ++hits;
      }
      hit_allocations += bench::thread_allocation_count() - before;
    }
    if (baselines.observe(e)) ++anomalies;
  }
};

// The fields the predicates read, in the engine's record.
[[gnu::noinline]] wire::WirePacketEvent predicate_fields(const wire::EnrichedPacketEvent& e) {
  wire::WirePacketEvent w;
  w.src = e.src;
  w.dst = e.dst;
  w.protocol = e.protocol;
  w.dst_port = e.dst_port;
  w.l7_protocol = e.l7_protocol;
  w.tls_version = e.tls_version;
  w.tls_sni = e.tls_sni;
  w.http_method = e.http_method;
  w.http_path = e.http_path;
  w.http_user_agent = e.http_user_agent;
  return w;
}

double predicates_only_rate(const std::vector<wire::EnrichedPacketEvent>& events) {
  // The peer: the fifteen predicates over the engine's record of each event.
  std::vector<wire::WirePacketEvent> wire_events;
  for (const auto& e : events) wire_events.push_back(predicate_fields(e));
  const auto rows = detection::behavior_rules();
  std::size_t matched = 0;
  const std::size_t rounds = 200;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t r = 0; r < rounds; ++r)
    for (const auto& w : wire_events)
      for (const auto& row : rows) matched += row.predicate(w) ? 1 : 0;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(matched);
  return static_cast<double>(rounds * wire_events.size()) / secs;
}

void BM_AnalysisSteady(benchmark::State& state) {
  const auto events = steady_mix();
  Analysis a;
  // Warm: 300 rounds are about a minute of the clock, so every window of up
  // to a minute has reached its steady size and the longer ones (the local
  // machine's ten-minute beacon window) their entry bound.
  for (int round = 0; round < 300; ++round)
    for (const auto& e : events) a.run(e);
  const std::uint64_t hits_before = a.hits, anomalies_before = a.anomalies, hit_allocs_before = a.hit_allocations;
  std::size_t i = 0;
  const std::uint64_t allocs_before = bench::thread_allocation_count();
  for (auto _ : state) {
    a.run(events[i]);
    if (++i == events.size()) i = 0;
  }
  const std::uint64_t allocs = bench::thread_allocation_count() - allocs_before;
  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  const std::uint64_t hit_allocs = a.hit_allocations - hit_allocs_before;
  state.counters["allocs_per_event"] = static_cast<double>(allocs) / n;
  // Outside the rare hits (whose response builds its texts) nothing allocates.
  state.counters["allocs_outside_hits"] = static_cast<double>(allocs - hit_allocs);
  state.counters["events_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["vs_goal"] = benchmark::Counter(n / kGoalPerSecond, benchmark::Counter::kIsRate);
  const double peer = predicates_only_rate(events);
  state.counters["predicates_only_per_s"] = peer;
  state.counters["vs_predicates"] = benchmark::Counter(n / peer, benchmark::Counter::kIsRate);
  state.counters["hits"] = static_cast<double>(a.hits - hits_before);
  state.counters["anomalies"] = static_cast<double>(a.anomalies - anomalies_before);
}
BENCHMARK(BM_AnalysisSteady)->Unit(benchmark::kNanosecond)->MinTime(2.0);

void BM_AnalysisFlood(benchmark::State& state) {
  Analysis a;
  std::uint32_t n = 0;
  std::vector<wire::EnrichedPacketEvent> ring;
  // Prepared texts for 1,000,000 distinct sources and paths, reused in turn
  // (each far apart enough that the bounds have emptied the maps between).
  for (std::uint32_t i = 0; i < 65'536; ++i) {
    ring.push_back(make_event(fmt::format("100.{}.{}.{}:4444", (i >> 16) & 63, (i >> 8) & 255, i & 255),
                              "93.184.216.34:443", "Tcp", 443, fmt::format("C:\\Temp\\dropper{}.exe", i), "Tls"));
  }
  for (auto _ : state) {
    a.run(ring[n % ring.size()]);
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["window_keys"] = static_cast<double>(a.detectors.window_count());
  state.counters["baseline_paths"] = static_cast<double>(a.baselines.path_count());
  state.counters["table_kib"] = static_cast<double>(a.detectors.table_bytes() + a.baselines.table_bytes()) / 1024.0;
}
BENCHMARK(BM_AnalysisFlood)->Unit(benchmark::kNanosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
