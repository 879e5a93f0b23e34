// Pipe packet attribution under the shared state's lock, and the GeoIP
// lookup it makes for rules that name countries.
//
// - attribution of one packet event against 200 and 1,000 operator rules
//   (time windows, path globs, address prefixes, port ranges, a few with
//   countries over a city and an ASN database), beside its peer in the same
//   run: the same event converted and appended to the ring with no rules at
//   all. The goal is at least 100,000 events per second with 200 rules on one
//   core; `vs_goal` is the rate divided by that goal and `vs_no_rules` the
//   rate beside the peer's.
// - the telemetry pipe client's whole packet-line path: one "packet" line
//   decoded, attributed against 200 rules, its copy handed to a retention
//   channel that a second thread drains (as the archive writer does), and its
//   "packet-event" payload written and emitted; also the same line with no
//   forward channel, and the decode alone as the in-run reference. The goal
//   is at least 100,000 lines per second on one core (`vs_goal`); no outside
//   program decodes these lines, so the reference is our own decode.
// - geoip_lookup of a database address (city and ASN records), with the
//   allocations per lookup: only the answer's texts may allocate (here one:
//   the AS organisation is longer than a short-string buffer).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "bridge/sources/event_helpers.h"
#include "bridge/sources/flow_log.h"
#include "bridge/geo/geoip.h"
#include "bridge/sources/pipe_client.h"
#include "common/channel.h"
#include "common/clock.h"
#include "config/tests/mmdb_writer.h"
#include "wire/telemetry_line.h"

namespace {

using namespace quarnel;
using config::testing::MmdbMap;
using config::testing::MmdbWriter;

constexpr double kGoalPerSecond = 100'000.0;

// Writes a city and an ASN database with a few thousand networks and opens
// them as the process's databases.
void open_databases() {
  static const bool done = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("quarnel-bench-geo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    MmdbWriter city(6, 28), asn(6, 24);
    city.share_keys(true);
    asn.share_keys(true);
    for (int a = 1; a < 224; ++a) {
      if (a == 10 || a == 127) continue;
      for (int b = 0; b < 16; ++b) {
        const std::string net = std::to_string(a) + "." + std::to_string(b * 16) + ".0.0/12";
        const char* code = (a + b) % 3 == 0 ? "DE" : (a + b) % 3 == 1 ? "US" : "JP";
        city.insert(net, MmdbMap{{"city", MmdbMap{{"names", MmdbMap{{"en", "Somewhere"}}}}},
                                 {"country", MmdbMap{{"iso_code", code}, {"names", MmdbMap{{"en", "Some Country"}}}}},
                                 {"location", MmdbMap{{"latitude", 50.0}, {"longitude", 8.0}}}});
        asn.insert(net, MmdbMap{{"autonomous_system_number", std::uint32_t(64'000 + a)},
                                {"autonomous_system_organization", "Example Networks Incorporated"}});
      }
    }
    city.write(dir / "GeoLite2-City.mmdb");
    asn.write(dir / "GeoLite2-ASN.mmdb");
    ::unsetenv("QUARNEL_GEOIP_DB");
    ::unsetenv("QUARNEL_GEOIP_ASN_DB");
    bridge::init_geoip_readers(bridge::GeoDirs{dir, dir});
    std::filesystem::remove_all(dir);  // the mappings stay valid
    return true;
  }();
  (void)done;
}

// Rules that each fail a different test late, so the walk visits them all,
// and a final catch-all.
std::vector<state::AppUserRule> rules(int count) {
  std::vector<state::AppUserRule> out;
  for (int i = 0; i < count - 1; ++i) {
    state::AppUserRule r;
    r.id = "rule-" + std::to_string(i);
    r.active = true;
    switch (i % 5) {
      case 0:
        r.time_window = state::TimeWindow{{1, 2, 3, 4, 5}, 0, 1440};
        r.process_path = "*\\tool" + std::to_string(i) + ".exe";
        break;
      case 1:
        r.dst_ip = "192.0." + std::to_string(i % 256) + ".0/24";
        r.protocol = "tcp";
        break;
      case 2:
        r.process_path = "C:\\Program Files\\App" + std::to_string(i) + "\\*";
        r.dst_port = state::AppPortRange{1, 1024};
        break;
      case 3:
        r.src_ip = "10.0.0.0/8";
        r.src_port = state::AppPortRange{1, 1000};
        r.direction = "Inbound";
        break;
      default:
        r.dst_port = state::AppPortRange{443, 443};
        r.country_codes = std::vector<std::string>{"FR", "IT"};  // looked up, never listed
        break;
    }
    out.push_back(std::move(r));
  }
  state::AppUserRule all;
  all.id = "catch-all";
  all.active = true;
  out.push_back(std::move(all));
  return out;
}

wire::PacketEventRecord event() {
  wire::WirePacketEvent e;
  e.kind = "new";
  e.src = "10.1.2.3:51514";
  e.dst = "93.184.216.34:443";
  e.protocol = "Tcp";
  e.verdict = "Accept";
  e.dst_port = 443;
  e.timestamp_ms = 1'700'000'000'123;
  e.direction = "Outbound";
  e.process_path = "C:\\Users\\alice\\AppData\\Local\\Browser\\browser.exe";
  e.domain = "example.com";
  e.tls_sni = "example.com";
  return wire::wire_packet_event_to_record(std::move(e));
}

void BM_Attribution(benchmark::State& state) {
  open_databases();
  const int count = static_cast<int>(state.range(0));
  state::SharedShellState shell;
  shell.lock()->rules = count ? rules(count) : std::vector<state::AppUserRule>{};
  const common::ManualClock clock;  // a Tuesday afternoon
  const auto record = event();
  // The steady state of a running desktop: the ring already full, so each
  // event also drops the oldest entry.
  {
    auto s = shell.lock();
    const auto entry = bridge::packet_event_to_log_entry(record);
    for (std::size_t i = 0; i < bridge::kRecentEventsCap; ++i) s->recent_events.push_back(entry);
  }
  for (auto _ : state) benchmark::DoNotOptimize(bridge::attribute_pipe_packet_event(shell, record, clock));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Attribution)->Arg(0)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The packet line the service writes, in its envelope.
std::string packet_line() {
  std::string line = R"({"kind":"packet","data":)";
  wire::serialize_packet_event_record(event(), line);
  line += '}';
  return line;
}

// Takes every event and keeps only the byte count, as a window with no
// listeners would cost next to nothing.
class CountingSink final : public state::UiEventSink {
 public:
  common::Result<void> emit(std::string_view, std::string_view payload) override {
    bytes += payload.size();
    return {};
  }
  std::uint64_t bytes = 0;
};

void BM_PipePacketLineDecode(benchmark::State& state) {
  const std::string line = packet_line();
  for (auto _ : state) benchmark::DoNotOptimize(wire::decode_telemetry_line(line));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipePacketLineDecode);

// range(0): rules; range(1): 1 = a drained retention channel.
void BM_PipePacketLine(benchmark::State& state) {
  open_databases();
  const int count = static_cast<int>(state.range(0));
  const bool forward = state.range(1) != 0;
  auto shell = std::make_shared<state::SharedShellState>();
  shell->lock()->rules = count ? rules(count) : std::vector<state::AppUserRule>{};
  {
    auto s = shell->lock();
    const auto entry = bridge::packet_event_to_log_entry(event());
    for (std::size_t i = 0; i < bridge::kRecentEventsCap; ++i) s->recent_events.push_back(entry);
  }
  auto sink = std::make_shared<CountingSink>();
  bridge::PipeClientInputs inputs;
  inputs.shell = shell;
  inputs.ui = sink;
  inputs.clock = std::make_shared<common::ManualClock>();
  std::atomic<bool> stop{false};
  std::thread drain;
  std::optional<common::Receiver<wire::SharedPacketEvent>> rx;
  if (forward) {
    auto [tx, receiver] = common::make_channel<wire::SharedPacketEvent>(10'000);
    inputs.forward.retention = std::move(tx);
    rx.emplace(std::move(receiver));
    drain = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed))
        if (!rx->try_recv()) std::this_thread::yield();
    });
  }
  bridge::PipeLineHandler handler(inputs, [](std::string_view) {});
  const std::string line = packet_line();
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto before = bench::thread_allocation_count();
    handler.handle_line(line);
    allocations += bench::thread_allocation_count() - before;
  }
  stop.store(true);
  if (drain.joinable()) drain.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (line.size() + 1)));
  state.counters["allocs_per_line"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  benchmark::DoNotOptimize(sink->bytes);
}
BENCHMARK(BM_PipePacketLine)->Args({200, 1})->Args({200, 0})->Args({0, 0})->Unit(benchmark::kMicrosecond);

void BM_GeoipLookup(benchmark::State& state) {
  open_databases();
  const std::string address = "93.184.216.34";  // a city and an ASN record
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const auto before = bench::thread_allocation_count();
    auto answer = bridge::geoip_lookup(address);
    allocations += bench::thread_allocation_count() - before;
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_lookup"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GeoipLookup);

}  // namespace

// Prints the rates beside the goal and the no-rules peer after the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  struct Reporter : benchmark::ConsoleReporter {
    double peer = 0;
    double decode_only = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
      for (const auto& run : runs) {
        auto& line_run = const_cast<Run&>(run);
        const double line_rate =
            run.counters.count("items_per_second") ? double(run.counters.at("items_per_second")) : 0;
        if (run.benchmark_name() == "BM_PipePacketLineDecode") decode_only = line_rate;
        if (run.benchmark_name().rfind("BM_PipePacketLine/", 0) == 0) {
          line_run.counters["vs_goal"] = line_rate / kGoalPerSecond;
          if (decode_only > 0) line_run.counters["vs_decode_only"] = line_rate / decode_only;
        }
        if (run.benchmark_name().rfind("BM_Attribution/", 0) != 0) continue;
        const double rate = run.counters.count("items_per_second") ? double(run.counters.at("items_per_second")) : 0;
        auto& mutable_run = const_cast<Run&>(run);
        if (run.benchmark_name() == "BM_Attribution/0") peer = rate;
        mutable_run.counters["vs_goal"] = rate / kGoalPerSecond;
        if (peer > 0) mutable_run.counters["vs_no_rules"] = rate / peer;
      }
      ConsoleReporter::ReportRuns(runs);
    }
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
