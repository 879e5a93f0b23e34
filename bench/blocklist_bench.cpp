// Block lists at the size of the largest public lists: one million names.
// Load time and memory of a parsed list, lookups per second of the
// parent-domain match, and NXDOMAIN answers per second through the UDP
// listener (answered in the receive loop).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "alloc_counter.h"
#include "common/log.h"
#include "dns/blocklist.h"
#include "dns/blocklist_source.h"
#include "dns/codec.h"
#include "dns/server.h"
#include "dns/tests/dns_client.h"
#include "dns/tests/support/running_server.h"

namespace {

using namespace quarnel::dns;

constexpr int kNames = 1'000'000;

// Names shaped like those of real lists: a host label, a site label and a
// handful of top-level domains.
std::string listed_name(int i) { return fmt::format("ads{}.tracker{}.example{}", i, i % 9973, i % 7); }

const std::string& list_text() {
  static const std::string text = [] {
    std::string t;
    t.reserve(kNames * 40);
    t += "# generated list\n";
    for (int i = 0; i < kNames; ++i) t += fmt::format("0.0.0.0 {}\n", listed_name(i));
    return t;
  }();
  return text;
}

long resident_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_BlocklistLoad1M(benchmark::State& state) {
  const std::string& text = list_text();
  std::size_t bytes = 0, names = 0;
  long rss_growth = 0;
  for (auto _ : state) {
    const long before = resident_kib();
    auto set = parse_blocklist_text(text);
    rss_growth = resident_kib() - before;
    bytes = set->memory_bytes();
    names = set->size();
    benchmark::DoNotOptimize(set);
  }
  state.counters["names"] = static_cast<double>(names);
  state.counters["set_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["rss_growth_MiB"] = static_cast<double>(rss_growth) / 1024;
}
BENCHMARK(BM_BlocklistLoad1M)->Unit(benchmark::kMillisecond)->Iterations(3);

std::shared_ptr<const NameSet> g_set;

void BM_BlocklistLookup(benchmark::State& state) {
  if (state.thread_index() == 0 && !g_set) g_set = parse_blocklist_text(list_text());
  // Half listed (as subdomains, so every label is tried), half not.
  std::vector<std::string> probes;
  for (int i = 0; i < 4096; ++i)
    probes.push_back(i % 2 == 0 ? fmt::format("www.{}", listed_name(i * 97 % kNames))
                                : fmt::format("www.site{}.example{}.", i, i % 7));
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += blocklist_contains_domain(*g_set, probes[i++ & 4095]) ? 1 : 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlocklistLookup)->Threads(1)->Threads(4);

// The server with a block list, `threads` receive threads.
std::unique_ptr<testing::RunningServer> blocking_server(int threads) {
  quarnel::common::Logger::instance().set_min_level(quarnel::common::LogLevel::Error);
  auto resolver = std::make_shared<BlocklistResolver>(nullptr);
  resolver->remote_list->store(parse_blocklist_text(list_text()));
  DnsServerOptions options;
  options.udp_threads = static_cast<std::size_t>(threads);
  options.inline_responder = std::make_shared<BlocklistInlineResponder>(resolver);
  return testing::running_udp_server(resolver, options);
}

std::unique_ptr<testing::RunningServer> g_server;
std::atomic<std::int64_t> g_lost{0};

void BM_UdpBlockedQps(benchmark::State& state) {
  if (state.thread_index() == 0) g_server = blocking_server(static_cast<int>(state.range(0)));
  Bytes query = *serialize_message(
      make_query(*Name::from_text(listed_name(state.thread_index() * 7919 + 1)), RecordType::A, 0x1234));
  std::uint8_t reply[2048];
  std::int64_t lost = 0, nx = 0;
  testing::Socket client;
  std::uint64_t before = 0;
  for (auto _ : state) {
    if (!client.ok()) {
      if (!g_server) {
        state.SkipWithError("the server did not come up");
        break;
      }
      client = testing::udp_socket(false, g_server->port("udp 127.0.0.1"), std::chrono::seconds(2));
      before = quarnel::bench::allocation_count();
    }
    ::send(client.fd(), query.data(), query.size(), 0);
    const ssize_t n = ::recv(client.fd(), reply, sizeof reply, 0);
    if (n <= 0) ++lost;
    else if ((reply[3] & 0x0F) == 3) ++nx;
  }
  const std::uint64_t allocations = quarnel::bench::allocation_count() - before;
  state.SetItemsProcessed(state.iterations());
  g_lost.fetch_add(lost + (static_cast<std::int64_t>(state.iterations()) - lost - nx));
  if (state.thread_index() == 0) {
    state.counters["lost_or_not_nx"] = static_cast<double>(g_lost.exchange(0));
    state.counters["allocs/query"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * state.threads());
    g_server.reset();
  }
}
// Arg: server receive threads; Threads: concurrent clients.
BENCHMARK(BM_UdpBlockedQps)->Arg(1)->Arg(4)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
