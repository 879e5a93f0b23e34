// Packet path cost: flow-key parsing; packet evaluation for a packet of a
// known flow (the common case, which must not allocate) and for a new flow
// against 200 and 10,000 rules; table inserts on 1, 2 and 4 threads sharing
// one filter; and the insert that meets a full shard.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "core/packet_filter.h"
#include "core/packet_key.h"
#include "core/rule_match.h"

namespace {

using namespace quarnel;
using core::PacketContext;

std::vector<std::uint8_t> ipv4_tcp_packet() {
  std::vector<std::uint8_t> p(40, 0);
  p[0] = 0x45;
  p[8] = 64;
  p[9] = 6;
  const std::uint8_t addrs[] = {10, 0, 0, 5, 93, 184, 216, 34};
  std::copy(std::begin(addrs), std::end(addrs), p.begin() + 12);
  p[20] = 0xc3, p[21] = 0x50, p[22] = 0x01, p[23] = 0xbb;
  return p;
}

std::vector<std::uint8_t> ipv6_tcp_packet_with_options() {
  std::vector<std::uint8_t> p(40 + 16 + 20, 0);
  p[0] = 0x60;
  p[6] = 0;  // hop-by-hop, then destination options, then TCP
  p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 1;
  p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 2;
  p[40] = 60;
  p[48] = 6;
  p[56] = 0xc3, p[57] = 0x50, p[58] = 0x01, p[59] = 0xbb;
  return p;
}

void BM_ParseKeyIpv4(benchmark::State& state) {
  const auto pkt = ipv4_tcp_packet();
  for (auto _ : state) {
    auto key = core::parse_packet_flow_key(pkt);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ParseKeyIpv4);

void BM_ParseKeyIpv6Extensions(benchmark::State& state) {
  const auto pkt = ipv6_tcp_packet_with_options();
  for (auto _ : state) {
    auto key = core::parse_packet_flow_key(pkt);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ParseKeyIpv6Extensions);

void BM_ParseAndHash(benchmark::State& state) {
  const auto pkt = ipv4_tcp_packet();
  for (auto _ : state) {
    auto key = core::parse_packet_flow_key(pkt);
    benchmark::DoNotOptimize(core::flow_key_hash(*key));
  }
}
BENCHMARK(BM_ParseAndHash);

// Rules none of which matches the benchmark packets, failing at different
// conditions: ports, addresses and prefixes of both families, domains,
// process globs, SNI globs, protocols. With 200 rules each kind repeats 40
// times; with 10,000 the values spread so that an index has work to do.
core::RuleList bench_rules(int count) {
  core::RuleList rules;
  rules.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    config::UserRule r;
    r.id = "rule-" + std::to_string(i);
    r.name = r.id;
    r.active = true;
    r.rule_type = config::RuleAction::Block;
    const int v = i / 8;
    switch (i % 8) {
      case 0: {
        const auto port = static_cast<std::uint16_t>(1000 + (v % 50000));
        r.dst_port = config::PortRange{port, port};
        break;
      }
      case 1:
        r.dst_ip = config::CidrNetwork{config::IpAddress::v4(198, 18, static_cast<std::uint8_t>(v >> 8),
                                                             static_cast<std::uint8_t>(v)),
                                       static_cast<std::uint8_t>(24 + (v % 9))};
        break;
      case 2: r.domain = "blocked" + std::to_string(i) + ".example"; break;
      case 3: r.process_path = "*\\app" + std::to_string(i) + ".exe"; break;
      case 4: r.tls_sni = "*.tracker" + std::to_string(i) + ".example"; break;
      case 5: {
        auto a = *config::parse_ip_address("2001:db8::");
        a.bytes[4] = static_cast<std::uint8_t>(v >> 8);
        a.bytes[5] = static_cast<std::uint8_t>(v);
        r.dst_ip = config::CidrNetwork{a, 48};
        break;
      }
      case 6:
        r.protocol = config::Protocol::Udp;
        r.dst_port = config::PortRange{static_cast<std::uint16_t>(2000 + v % 1000), static_cast<std::uint16_t>(2000 + v % 1000)};
        break;
      case 7: r.process_path = "C:\\Tools\\tool" + std::to_string(i) + "\\*.exe"; r.domain = "d" + std::to_string(i) + ".example"; break;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

core::RuleList two_hundred_rules() { return bench_rules(200); }

PacketContext bench_ctx(std::uint32_t src_v4, std::uint16_t sport) {
  PacketContext c;
  c.src.ip = config::IpAddress::v4(static_cast<std::uint8_t>(src_v4 >> 24), static_cast<std::uint8_t>(src_v4 >> 16),
                                    static_cast<std::uint8_t>(src_v4 >> 8), static_cast<std::uint8_t>(src_v4));
  c.src.port = sport;
  c.dst.ip = config::IpAddress::v4(93, 184, 216, 34);
  c.dst.port = 443;
  c.protocol = config::Protocol::Tcp;
  c.direction = config::Direction::Outbound;
  c.process_path = "C:\\Program Files\\Browser\\browser.exe";
  c.domain = "www.example.com";
  c.payload_len = 1200;
  c.ip_version = 4;
  return c;
}

// The rule walk alone: what a new flow paid before rules were indexed.
void BM_Match200Rules(benchmark::State& state) {
  const auto rules = two_hundred_rules();
  const PacketContext ctx = bench_ctx(0x0a000001u, 40000);
  core::PayloadPatternCache patterns;
  for (auto _ : state) {
    int matched = 0;
    for (const auto& r : rules) matched += core::rule_matches(r, ctx, 1'700'000'000, patterns) ? 1 : 0;
    benchmark::DoNotOptimize(matched);
  }
}
BENCHMARK(BM_Match200Rules);

// Each filter has an enforcer state of its own.
struct BenchFilter {
  core::EnforcerState enforcer;
  core::PacketFilter filter;
  BenchFilter(std::size_t shards, core::RuleList rules)
      : filter(shards, std::make_shared<core::EngineRuleList>(std::move(rules)), std::nullopt, enforcer) {}
};

core::PacketFilter& shared_filter() {
  static BenchFilter f(8, two_hundred_rules());
  return f.filter;
}

core::PacketFilter& filter_with_rules(int count) {
  static BenchFilter f200(8, bench_rules(200));
  static BenchFilter f10k(8, bench_rules(10'000));
  return count == 200 ? f200.filter : f10k.filter;
}

void BM_EvaluateExistingFlow(benchmark::State& state) {
  auto& filter = shared_filter();
  // Each thread its own set of 256 known flows.
  const std::uint32_t base = 0x0a000000u + (static_cast<std::uint32_t>(state.thread_index()) << 16);
  std::vector<PacketContext> flows;
  for (std::uint16_t i = 0; i < 256; ++i) flows.push_back(bench_ctx(base + i, 40000));
  for (const auto& c : flows) core::evaluate_packet(filter, c);
  const std::uint64_t allocs_before = quarnel::bench::thread_allocation_count();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(core::evaluate_packet(filter, flows[i++ & 255]));
  }
  // Each thread counts its own loop; thread 0 reports.
  if (state.thread_index() == 0)
    state.counters["allocs/pkt"] = benchmark::Counter(static_cast<double>(quarnel::bench::thread_allocation_count() - allocs_before),
                                                      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EvaluateExistingFlow)->Threads(1)->Threads(4)->UseRealTime();

// A new flow against 200 or 10,000 rules: the rule decision plus the insert.
void BM_EvaluateNewFlow(benchmark::State& state) {
  auto& filter = filter_with_rules(static_cast<int>(state.range(0)));
  // Every run of every thread takes a fresh block of source addresses, so
  // repetitions never meet flows of an earlier run.
  static std::atomic<std::uint32_t> next_block{1};
  const std::uint32_t base = next_block.fetch_add(1) << 24;
  std::uint32_t n = 0;
  for (auto _ : state) {
    // A fresh key per iteration: source address and port advance together.
    PacketContext c = bench_ctx(base + (n >> 16), static_cast<std::uint16_t>(n));
    ++n;
    benchmark::DoNotOptimize(core::evaluate_packet(filter, c));
  }
}
BENCHMARK(BM_EvaluateNewFlow)->ArgName("rules")->Arg(200)->Arg(10'000)->UseRealTime();
BENCHMARK(BM_EvaluateNewFlow)->ArgName("rules")->Arg(200)->Threads(4)->UseRealTime();

// Inserts alone (no rules), on 1, 2 and 4 threads sharing one table: items
// per second should grow with the threads. The table is filled to capacity
// before the first run, so every run meets the steady state of a busy
// machine: each insert into a full shard evicts in turns.
BenchFilter& full_table() {
  static BenchFilter* f = [] {
    auto* bf = new BenchFilter(8, core::RuleList{});
    for (std::uint32_t n = 0; bf->filter.flow_count() < 8 * core::kShardEvictAbove; ++n)
      core::evaluate_packet(bf->filter, bench_ctx(0x0e000000u + (n >> 16), static_cast<std::uint16_t>(n)));
    return bf;
  }();
  return *f;
}

void BM_InsertNewFlows(benchmark::State& state) {
  BenchFilter& f = full_table();
  static std::atomic<std::uint32_t> next_block{1};
  const std::uint32_t base = next_block.fetch_add(1) << 24;
  std::uint32_t n = 0;
  for (auto _ : state) {
    PacketContext c = bench_ctx(base + (n >> 16), static_cast<std::uint16_t>(n));
    ++n;
    benchmark::DoNotOptimize(core::evaluate_packet(f.filter, c));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertNewFlows)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// The same inserts with each thread keeping to shards of its own (shard
// index modulo the thread count), as receive-side steering of flows to
// threads would give. What BM_InsertNewFlows loses to these figures is the
// cost of threads sharing shards: the shard's lock, index and age order move
// between CPUs' caches with every insert. The engine's pump is one thread,
// so it never pays that.
void BM_InsertNewFlowsOwnShards(benchmark::State& state) {
  BenchFilter& f = full_table();
  static std::atomic<std::uint32_t> next_block{1};
  const std::uint32_t base = next_block.fetch_add(1) << 24;
  const auto threads = static_cast<std::size_t>(state.threads());
  const auto own = static_cast<std::size_t>(state.thread_index());
  // The keys are picked before the clock starts.
  std::vector<std::uint32_t> picks;
  picks.reserve(1u << 20);
  for (std::uint32_t n = 0; picks.size() < picks.capacity(); ++n) {
    const PacketContext c = bench_ctx(base + (n >> 16), static_cast<std::uint16_t>(n));
    if (core::flow_shard_index(f.filter, c.key()) % threads == own) picks.push_back(n);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const std::uint32_t n = picks[i++ & (picks.size() - 1)];
    PacketContext c = bench_ctx(base + (n >> 16), static_cast<std::uint16_t>(n));
    benchmark::DoNotOptimize(core::evaluate_packet(f.filter, c));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertNewFlowsOwnShards)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// A one-shard filter and the insert of its next new flow.
struct OneShard {
  BenchFilter f{1, core::RuleList{}};
  std::uint32_t base;
  std::uint32_t n = 0;
  explicit OneShard(std::uint32_t first_address) : base(first_address) {}
  core::Verdict insert() {
    PacketContext c = bench_ctx(base + (n >> 16), static_cast<std::uint16_t>(n));
    ++n;
    return core::evaluate_packet(f.filter, c);
  }
};

// The insert that finds a shard at capacity: it starts an eviction round
// and removes the first slice of it.
void BM_InsertAtCapacity(benchmark::State& state) {
  OneShard s(0x0d000000u);
  auto& f = s.f;
  auto insert = [&] { return s.insert(); };
  for (std::size_t i = 0; i < core::kShardEvictAbove; ++i) insert();
  for (auto _ : state) {
    state.PauseTiming();
    while (f.filter.flow_count() <= core::kShardEvictAbove) insert();
    state.ResumeTiming();
    benchmark::DoNotOptimize(insert());
  }
}
BENCHMARK(BM_InsertAtCapacity)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Inserts into a full shard, one after another through whole eviction
// rounds: the mean, and the longest single insert (the pause a packet can
// meet in the table), in microseconds, both by the wall clock and by the
// thread's CPU clock (which a loaded machine's preemptions do not inflate).
void BM_InsertPauseAtCapacity(benchmark::State& state) {
  OneShard s(0x0c000000u);
  auto insert = [&] { return s.insert(); };
  for (std::size_t i = 0; i < 2 * core::kShardEvictAbove; ++i) insert();
  auto cpu_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  };
  double longest = 0, longest_cpu = 0;
  for (auto _ : state) {
    const double c0 = cpu_ns();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(insert());
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - t0;
    longest_cpu = std::max(longest_cpu, (cpu_ns() - c0) / 1e3);
    longest = std::max(longest, took.count());
  }
  state.counters["max_insert_us"] = longest;
  state.counters["max_insert_cpu_us"] = longest_cpu;
}
BENCHMARK(BM_InsertPauseAtCapacity)->Iterations(100'000)->UseRealTime();

}  // namespace
