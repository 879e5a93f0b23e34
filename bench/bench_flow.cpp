// Packet path cost: flow-key parsing and packet evaluation against 200 rules,
// for a packet of a known flow (the common case) and for a new flow (every
// rule tried), on 1 and 4 threads sharing one filter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/packet_filter.h"
#include "core/packet_key.h"
#include "core/rule_match.h"

namespace {

std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

// 200 rules none of which matches the benchmark packets, failing at
// different steps: ports, addresses, domains, process globs, SNI globs.
core::RuleList two_hundred_rules() {
  core::RuleList rules;
  for (int i = 0; i < 200; ++i) {
    config::UserRule r;
    r.id = "rule-" + std::to_string(i);
    r.name = r.id;
    r.active = true;
    r.rule_type = config::RuleAction::Block;
    switch (i % 5) {
      case 0: r.dst_port = config::PortRange{static_cast<std::uint16_t>(1000 + i), static_cast<std::uint16_t>(1000 + i)}; break;
      case 1: r.dst_ip = config::CidrNetwork{*config::parse_ip_address("198.18.0.0"), 15}; break;
      case 2: r.domain = "blocked" + std::to_string(i) + ".example"; break;
      case 3: r.process_path = "*\\app" + std::to_string(i) + ".exe"; break;
      case 4: r.tls_sni = "*.tracker" + std::to_string(i) + ".example"; break;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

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

// The rule walk alone: what a new flow pays before the table insert.
void BM_Match200Rules(benchmark::State& state) {
  const auto rules = two_hundred_rules();
  const PacketContext ctx = bench_ctx(0x0a000001u, 40000);
  for (auto _ : state) {
    int matched = 0;
    for (const auto& r : rules) matched += core::rule_matches(r, ctx, 1'700'000'000) ? 1 : 0;
    benchmark::DoNotOptimize(matched);
  }
}
BENCHMARK(BM_Match200Rules);

core::PacketFilter& shared_filter() {
  static core::PacketFilter filter(8, std::make_shared<core::EngineRuleList>(two_hundred_rules()), std::nullopt);
  return filter;
}

void BM_EvaluateExistingFlow(benchmark::State& state) {
  auto& filter = shared_filter();
  // Each thread its own set of 256 known flows.
  const std::uint32_t base = 0x0a000000u + (static_cast<std::uint32_t>(state.thread_index()) << 16);
  std::vector<PacketContext> flows;
  for (std::uint16_t i = 0; i < 256; ++i) flows.push_back(bench_ctx(base + i, 40000));
  for (const auto& c : flows) core::evaluate_packet(filter, c);
  const std::uint64_t allocs_before = g_allocs.load();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(core::evaluate_packet(filter, flows[i++ & 255]));
  }
  if (state.thread_index() == 0)
    state.counters["allocs/pkt"] = benchmark::Counter(static_cast<double>(g_allocs.load() - allocs_before),
                                                      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EvaluateExistingFlow)->Threads(1)->Threads(4)->UseRealTime();

void BM_EvaluateNewFlow(benchmark::State& state) {
  auto& filter = shared_filter();
  // Every run of every thread takes a fresh block of source addresses, so
  // repetitions never meet flows of an earlier run.
  static std::atomic<std::uint32_t> next_block{1};
  const std::uint32_t base = next_block.fetch_add(1) << 24;
  std::uint32_t n = 0;
  const std::uint64_t allocs_before = g_allocs.load();
  for (auto _ : state) {
    // A fresh key per iteration: source address and port advance together.
    PacketContext c = bench_ctx(base + (n >> 16), static_cast<std::uint16_t>(n));
    ++n;
    benchmark::DoNotOptimize(core::evaluate_packet(filter, c));
  }
  if (state.thread_index() == 0)
    state.counters["allocs/pkt"] = benchmark::Counter(static_cast<double>(g_allocs.load() - allocs_before),
                                                      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EvaluateNewFlow)->Threads(1)->Threads(4)->UseRealTime();

// New flows into an empty table (no eviction yet): 100,000 per run.
void BM_EvaluateNewFlowEmptyTable(benchmark::State& state) {
  core::PacketFilter filter(8, std::make_shared<core::EngineRuleList>(two_hundred_rules()), std::nullopt);
  std::uint32_t n = 0;
  for (auto _ : state) {
    PacketContext c = bench_ctx(0x0c000000u + (n >> 16), static_cast<std::uint16_t>(n));
    ++n;
    benchmark::DoNotOptimize(core::evaluate_packet(filter, c));
  }
}
BENCHMARK(BM_EvaluateNewFlowEmptyTable)->Iterations(100'000);

}  // namespace
