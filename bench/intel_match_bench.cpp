// The bridge's indicator matching per flow event against a large registry:
// 200,000 addresses, 200,000 domains, 20,000 JA4 fingerprints and 20,000
// SHA-256 digests, filed as one refresh files a feed.
//
// - an event that matches nothing, with an address, a five-label domain
//   (four look-ups down its parents), a JA4 text and a program whose digest
//   is cached: the steady state of the event road, which must allocate
//   nothing;
// - an event whose address is listed (one match: its entry list, its event).
//
// The peer in the same run is the same look-ups done the plain way: the
// domain lower-cased into a fresh text, each parent name built as a text of
// its own, and the digest asked through the checker's ordinary entry (which
// copies the path into its key). The ratio is ours over the peer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "alloc_counter.h"
#include "bridge/intelligence/intel_match.h"
#include "common/ascii.h"
#include "intelligence/ioc_registry_state.h"
#include "intelligence/ioc_store.h"
#include "os/code_trust.h"

namespace {

using namespace quarnel;
namespace intel = intelligence;

constexpr std::uint32_t kAddresses = 200'000;
constexpr std::uint32_t kDomains = 200'000;
constexpr std::uint32_t kFingerprints = 20'000;
constexpr std::uint32_t kDigests = 20'000;

intel::IocEntry base() {
  intel::IocEntry e;
  e.threat_type = "botnet_cc";
  e.first_seen = "2026-01-01";
  e.last_seen = "2026-01-01";
  e.source = "abuse.ch ThreatFox";
  e.confidence = 75;
  return e;
}

intel::IocRegistry large_registry() {
  intel::IocStoreBuilder builder;
  for (std::uint32_t i = 0; i < kAddresses; ++i) {
    auto e = base();
    e.ip = config::IpAddress::v4(45, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                 static_cast<std::uint8_t>(i));
    builder.add(std::move(e));
  }
  for (std::uint32_t i = 0; i < kDomains; ++i) {
    auto e = base();
    e.domain = fmt::format("c2-{}.bad.example", i);
    builder.add(std::move(e));
  }
  for (std::uint32_t i = 0; i < kFingerprints; ++i) {
    auto e = base();
    e.ja4 = fmt::format("t13d1516h2_{:012x}_b0da82dd1658", i);
    builder.add(std::move(e));
  }
  for (std::uint32_t i = 0; i < kDigests; ++i) {
    auto e = base();
    e.sha256 = fmt::format("{:064x}", i + 1);
    builder.add(std::move(e));
  }
  auto r = intel::new_ioc_registry({});
  std::vector<std::uint64_t> filed;
  auto store = std::make_shared<const intel::IocStore>(builder.finish());
  intel::IocRegistry::state_of(r).indexes.store(std::make_shared<const intel::registry_detail::Indexes>(
      intel::registry_detail::build_indexes({std::move(store)}, 0, filed)));
  return r;
}

const intel::IocRegistry& registry() {
  static const intel::IocRegistry r = large_registry();
  return r;
}

struct Program {
  std::string path;
  Program() {
    path = fmt::format("/tmp/quarnel-intel-bench-{}.bin", ::getpid());
    std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
  }
  ~Program() { std::remove(path.c_str()); }
};

wire::EnrichedPacketEvent quiet_event(const std::string& program) {
  wire::EnrichedPacketEvent r;
  r.src = "192.168.1.20:50000";
  r.dst = "93.184.216.34:443";
  r.dst_port = 443;
  r.protocol = "Tcp";
  r.domain = "Cdn.Assets.Static.Example.Com";
  r.ja4 = "t13d1516h2_ffffffffffff_b0da82dd1658";
  r.process_path = program;
  return r;
}

// The plain way: the same look-ups in the same order (address, domain and
// its parents, JA4, program digest), each with fresh texts.
bool plain_match(const intel::IocRegistry& reg, process::CodeSignatureChecker& digests,
                 const wire::EnrichedPacketEvent& r) {
  bool hit = false;
  const std::string dst = r.dst.substr(0, r.dst.rfind(':'));
  if (auto a = config::parse_ip_address(dst)) hit = reg.lookup_ip(*a).has_value() || hit;
  if (r.domain) {
    std::string name = common::ascii_lowercase(*r.domain);
    while (!name.empty() && name.back() == '.') name.pop_back();
    auto found = reg.lookup_domain(name);
    std::vector<std::string> labels;
    for (std::size_t start = 0;;) {
      const auto dot = name.find('.', start);
      labels.push_back(name.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    for (std::size_t drop = 1; !found && labels.size() - drop >= 2; ++drop) {
      std::string parent;
      for (std::size_t i = drop; i < labels.size(); ++i) parent += (i == drop ? "" : ".") + labels[i];
      found = reg.lookup_domain(parent);
    }
    hit = found.has_value() || hit;
  }
  if (r.ja4) hit = reg.lookup_ja4(*r.ja4).has_value() || hit;
  if (r.process_path) {
    if (auto d = digests.image_sha256(*r.process_path)) hit = reg.lookup_sha256(common::ascii_lowercase(*d)).has_value() || hit;
  }
  return hit;
}

std::int64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class NullSink final : public state::UiEventSink {
 public:
  common::Result<void> emit(std::string_view, std::string_view payload) override {
    benchmark::DoNotOptimize(payload.data());
    return {};
  }
};

void run(benchmark::State& state, const wire::EnrichedPacketEvent& event, process::CodeSignatureChecker& digests) {
  bridge::GeneratedRuleState rules;  // auto-block off: the step's own cost
  bridge::IndicatorMatcher matcher(
      {registry(), std::make_shared<NullSink>(), &rules, common::system_clock(), &digests, [](std::function<void()> job) { job(); }});
  matcher.match(event);  // warms the matcher's buffers

  // Both sides timed in this thread's CPU time, the peer before and after
  // ours, so a loaded machine's preemptions and drift weigh on both alike.
  constexpr std::size_t kPeerEvents = 100'000;
  std::size_t peer_hits = 0;
  auto peer_pass = [&] {
    const auto p0 = thread_cpu_ns();
    for (std::size_t i = 0; i < kPeerEvents; ++i) peer_hits += plain_match(registry(), digests, event);
    return static_cast<double>(thread_cpu_ns() - p0) / kPeerEvents;
  };
  const double peer_before = peer_pass();

  const auto allocs_before = bench::thread_allocation_count();
  const auto t0 = thread_cpu_ns();
  for (auto _ : state) matcher.match(event);
  const double ns = static_cast<double>(thread_cpu_ns() - t0) / static_cast<double>(state.iterations());
  const auto allocs = bench::thread_allocation_count() - allocs_before;
  const double peer_ns = (peer_before + peer_pass()) / 2;
  benchmark::DoNotOptimize(peer_hits);
  state.counters["cpu_ns"] = ns;
  state.counters["allocs/event"] = benchmark::Counter(
      static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["peer_ns"] = peer_ns;
  state.counters["x_peer"] = ns / peer_ns;
  state.SetItemsProcessed(state.iterations());
}

void BM_MatchQuietEvent(benchmark::State& state) {
  Program program;
  process::CodeSignatureChecker digests(std::make_shared<os::SystemCodeTrust>());
  (void)digests.image_sha256(program.path);  // the program's digest is cached, as after its first flow
  run(state, quiet_event(program.path), digests);
}
BENCHMARK(BM_MatchQuietEvent);

void BM_MatchListedAddress(benchmark::State& state) {
  Program program;
  process::CodeSignatureChecker digests(std::make_shared<os::SystemCodeTrust>());
  (void)digests.image_sha256(program.path);
  auto event = quiet_event(program.path);
  event.dst = "45.1.2.3:443";
  run(state, event, digests);
}
BENCHMARK(BM_MatchListedAddress);

}  // namespace

