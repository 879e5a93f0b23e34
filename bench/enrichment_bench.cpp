// Packet enrichment cost: the steps the pump runs before evaluation, with the
// provenance resolver's front warm (the common case).
//  - BM_EnrichKnownProcess: a packet whose back end named the process and
//    whose domain is known (steps 4 to 6 are front probes and the two pure
//    path tests); must not allocate.
//  - BM_EnrichFromTuplesAndDomainMap: a packet that learns its domain from
//    the address map and its process from the tuple table; the texts are
//    copied into the packet's context, which allocates.
//  - BM_RecordRouterAdvertisement: parse and store of one advertisement.
// Each reports allocations per packet.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "bench/alloc_counter.h"
#include "interception/packet_enrichment.h"

namespace {

using namespace quarnel;

struct Setup {
  std::filesystem::path dir;
  std::string exe;
  std::shared_ptr<interception::EnrichmentSources> sources = std::make_shared<interception::EnrichmentSources>();
  std::shared_ptr<os::FakeProcessTree> tree = std::make_shared<os::FakeProcessTree>();

  Setup() {
    dir = std::filesystem::temp_directory_path() / ("quarnel-bench-enrich-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    exe = (dir / "browser.exe").string();
    std::ofstream(exe) << "MZ";
    tree->add(400, 4, exe);
    auto resolver = std::make_shared<process::ProvenanceResolver>(
        std::make_shared<process::CodeSignatureChecker>(std::make_shared<os::SimulatedCodeTrust>()),
        std::make_shared<process::ProcessProvenance>(tree));
    resolver->prefetch(400, exe);
    resolver->run_pending();
    sources->ra_store = std::make_shared<core::RaObservationStore>();
    auto ip_map = std::make_shared<core::IpDomainMap>();
    ip_map->insert(*config::parse_ip_address("93.184.216.34"), std::make_shared<const std::string>("example.com"), 400);
    sources->ip_domains = ip_map;
    auto table = std::make_shared<interception::PidTupleTable>();
    core::FlowKey key{{*config::parse_ip_address("192.168.1.5"), 40000},
                      {*config::parse_ip_address("93.184.216.34"), 443},
                      config::Protocol::Tcp};
    table->connections.insert_or_assign(key, interception::PidTupleEntry{exe, std::string("alice"), 400, 0});
    sources->pid_table = table;
    sources->provenance = resolver;
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  core::PacketContext base() const {
    core::PacketContext c;
    c.src = {*config::parse_ip_address("192.168.1.5"), 40000};
    c.dst = {*config::parse_ip_address("93.184.216.34"), 443};
    c.protocol = config::Protocol::Tcp;
    c.direction = config::Direction::Outbound;
    return c;
  }
};

void BM_EnrichKnownProcess(benchmark::State& state) {
  Setup s;
  core::PacketContext ctx = s.base();
  ctx.pid = 400;
  ctx.process_path = s.exe;
  ctx.domain = "example.com";
  const std::uint64_t before = bench::thread_allocation_count();
  for (auto _ : state) {
    interception::enrich_packet(*s.sources, {}, ctx);
    benchmark::DoNotOptimize(ctx);
  }
  state.counters["allocs_per_packet"] =
      static_cast<double>(bench::thread_allocation_count() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnrichKnownProcess);

void BM_EnrichFromTuplesAndDomainMap(benchmark::State& state) {
  Setup s;
  const core::PacketContext base = s.base();
  core::PacketContext ctx = base;
  const std::uint64_t before = bench::thread_allocation_count();
  for (auto _ : state) {
    ctx.pid.reset();
    ctx.process_path.reset();
    ctx.user_name.reset();
    ctx.domain.reset();
    interception::enrich_packet(*s.sources, {}, ctx);
    benchmark::DoNotOptimize(ctx);
  }
  state.counters["allocs_per_packet"] =
      static_cast<double>(bench::thread_allocation_count() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnrichFromTuplesAndDomainMap);

void BM_RecordRouterAdvertisement(benchmark::State& state) {
  std::vector<std::uint8_t> p(40, 0);
  p[0] = 0x60;
  p[6] = 58;
  p[8] = 0xfe, p[9] = 0x80, p[23] = 1;
  const std::uint8_t ra[] = {134, 0, 0, 0, 64, 0, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0,
                             1, 1, 0, 0x11, 0x22, 0x33, 0x44, 0x55,
                             25, 3, 0, 0, 0, 0, 0x0e, 0x10, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
  p.insert(p.end(), std::begin(ra), std::end(ra));
  core::RaObservationStore store;
  const std::uint64_t before = bench::thread_allocation_count();
  for (auto _ : state) core::record_router_advertisement(store, p, 1);
  state.counters["allocs_per_packet"] =
      static_cast<double>(bench::thread_allocation_count() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordRouterAdvertisement);

}  // namespace
