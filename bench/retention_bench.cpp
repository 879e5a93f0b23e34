// The retention archive's hot and heavy paths, each beside its peer in the
// same run:
// - serialise and append: events per second through the real writer thread
//   (channel, line writer, 64 KiB buffer, file), with heap allocations per
//   event over all threads once warm (goal: at least 200,000/s on one core,
//   no allocation);
// - sealing a 256 MiB current file against Debian's `gzip -6` on the same
//   file: time and compressed size, with the ratios (goal: at least its
//   speed, size within 1 %);
// - a producer's cost per event while the writer stalls on a full disk: the
//   shared record made and offered, dropped at the full channel, never
//   waiting; allocations per event and the resident memory before and after;
// - get_recent_logs over a full ring of 50,000 entries with filters: the
//   time the shared lock is held (the walk and the writing of the answer)
//   beside the plain form that copies each taken entry under the lock.
//
// Scratch files live under $TMPDIR (or /tmp) in a folder of their own,
// removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_counter.h"
#include "bridge/engine/engine_bridge.h"
#include "commands/recent_logs_command.h"
#include "common/unique_fd.h"
#include "monitors/retention_archive.h"
#include "monitors/retention_writer.h"
#include "os/process.h"
#include "state/flow_log_entry.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel::monitors::RetentionCapsCell;
using quarnel::monitors::RetentionStatusCell;
using quarnel::monitors::RetentionWriter;

constexpr std::uint64_t kMarch1 = 1'740'787'200'000;

struct Scratch {
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quarnel-retention-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// Events as the engine service sends them: varied endpoints, processes,
// domains and TLS facts, so the lines compress like real ones.
quarnel::wire::WirePacketEvent event(std::uint64_t i) {
  quarnel::wire::WirePacketEvent e;
  e.kind = i % 3 ? "updated" : "created";
  e.src = "192.168." + std::to_string(i % 7) + "." + std::to_string(i % 250 + 1) + ":" + std::to_string(49152 + i % 16000);
  e.dst = "203.0." + std::to_string(i % 113) + "." + std::to_string((i * 7) % 250 + 1) + ":443";
  e.protocol = i % 5 ? "Tcp" : "Udp";
  e.verdict = i % 11 ? "Accept" : "Block";
  e.dst_port = 443;
  e.timestamp_ms = kMarch1 + 3'600'000 + i;
  e.duration_ms = i % 9000;
  e.process_path = "C:\\Program Files\\Vendor" + std::to_string(i % 40) + "\\app.exe";
  e.domain = "host" + std::to_string(i % 997) + ".example.com";
  e.l7_protocol = i % 5 ? "Tls" : "Quic";
  e.tcp_flags = 0x18;
  e.tls_sni = e.domain;
  e.ja4 = "t13d1516h2_8daaf6152771_" + std::to_string(100000 + i % 500);
  e.direction = "Outbound";
  e.bytes_total = 1000 + i % 100000;
  e.packets_total = 3 + i % 200;
  return e;
}

std::vector<quarnel::wire::SharedPacketEvent> shared_events(std::size_t n) {
  std::vector<quarnel::wire::SharedPacketEvent> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_shared<const quarnel::wire::WirePacketEvent>(event(i)));
  return out;
}

// ---- serialise and append -----------------------------------------------------------------

void BM_RetentionSerialiseAndAppend(benchmark::State& state) {
  const fs::path dir = scratch().path / "append";
  fs::remove_all(dir);
  auto caps = std::make_shared<RetentionCapsCell>();
  caps->lock()->rotate_bytes = std::uint64_t{1} << 40;  // no seal inside the measurement
  auto writer = RetentionWriter::spawn(dir, caps, std::make_shared<RetentionStatusCell>(), {});
  if (!writer) {
    state.SkipWithError("writer did not start");
    return;
  }
  auto tx = (*writer)->sender();
  const auto events = shared_events(100'000);
  // Warm-up: buffers, the channel's storage and the file reach their size.
  for (const auto& e : events) (void)tx.send(e);
  (*writer)->flush(60s);

  std::uint64_t sent = 0;
  const std::uint64_t allocs_before = quarnel::bench::allocation_count();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& e : events) (void)tx.send(e);  // waits while full: the writer sets the pace
    (*writer)->flush(60s);
    sent += events.size();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t allocs = quarnel::bench::allocation_count() - allocs_before;
  state.counters["events/s"] = static_cast<double>(sent) / secs;
  state.counters["goal events/s"] = 200'000;
  state.counters["allocs/event"] = static_cast<double>(allocs) / static_cast<double>(sent);
  state.counters["bytes/event"] =
      static_cast<double>(fs::file_size(dir / "current.ndjson")) / static_cast<double>(sent + events.size());
  (*writer)->stop(10s);
}
BENCHMARK(BM_RetentionSerialiseAndAppend)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// ---- sealing against gzip -6 ----------------------------------------------------------------

const fs::path& big_file() {
  static const fs::path path = [] {
    const fs::path p = scratch().path / "current.ndjson";
    std::ofstream out(p, std::ios::binary);
    std::string line;
    std::uint64_t bytes = 0;
    for (std::uint64_t i = 0; bytes < (std::uint64_t{256} << 20); ++i) {
      line.clear();
      quarnel::wire::serialize_wire_packet_event_without_payload(event(i), line);
      line += '\n';
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
      bytes += line.size();
    }
    return p;
  }();
  return path;
}

double g_seal_secs = 0;
double g_seal_bytes = 0;

void BM_Seal256MiB(benchmark::State& state) {
  const fs::path& in = big_file();
  const fs::path out = scratch().path / "sealed.gz";
  double secs = 0;
  for (auto _ : state) {
    quarnel::common::UniqueFd src(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    quarnel::common::UniqueFd dst(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const auto start = std::chrono::steady_clock::now();
    if (!quarnel::monitors::gzip_copy(src.get(), dst.get(), 6)) state.SkipWithError("seal failed");
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  g_seal_secs = secs / static_cast<double>(state.iterations());
  g_seal_bytes = static_cast<double>(fs::file_size(out));
  state.counters["MiB/s"] = static_cast<double>(fs::file_size(in)) / (1 << 20) / g_seal_secs;
  state.counters["ratio"] = static_cast<double>(fs::file_size(in)) / g_seal_bytes;
  state.counters["size"] = g_seal_bytes;
}
BENCHMARK(BM_Seal256MiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_GzipPeer256MiB(benchmark::State& state) {
  const fs::path& in = big_file();
  const fs::path out = fs::path(in.string() + ".gz");
  quarnel::os::PosixProcessRunner runner;
  quarnel::os::RunOptions options;
  options.timeout = 600s;
  double secs = 0;
  for (auto _ : state) {
    fs::remove(out);
    const auto start = std::chrono::steady_clock::now();
    auto r = runner.run({"gzip", "-6", "-k", "-f", "-n", in.string()}, options);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r || r->exit_code != 0) state.SkipWithError("gzip -6 failed (is gzip installed?)");
  }
  secs /= static_cast<double>(state.iterations());
  const double size = static_cast<double>(fs::file_size(out));
  state.counters["MiB/s"] = static_cast<double>(fs::file_size(in)) / (1 << 20) / secs;
  state.counters["size"] = size;
  if (g_seal_secs > 0) {
    state.counters["gzip/ours_time"] = secs / g_seal_secs;     // above 1: ours is faster
    state.counters["ours/gzip_size"] = g_seal_bytes / size;    // goal: at most 1.01
  }
}
BENCHMARK(BM_GzipPeer256MiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// ---- producers while the writer stalls on a full disk ----------------------------------------

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_ProducerWhileTheWriterStalls(benchmark::State& state) {
  const fs::path dir = scratch().path / "stalled";
  fs::remove_all(dir);
  auto stalled = std::make_shared<std::atomic<bool>>(true);
  quarnel::monitors::RetentionWriterOptions options;
  options.write_file = [stalled](int, const void*, std::size_t) -> ssize_t {
    // A disk that takes forever to fail: the writer sits in the write.
    while (stalled->load()) std::this_thread::sleep_for(1ms);
    errno = ENOSPC;
    return -1;
  };
  auto writer = RetentionWriter::spawn(dir, std::make_shared<RetentionCapsCell>(),
                                       std::make_shared<RetentionStatusCell>(), options);
  if (!writer) {
    state.SkipWithError("writer did not start");
    return;
  }
  quarnel::bridge::FlowForwardChannels forward;
  forward.retention = (*writer)->sender();
  // Fill the buffer and the channel until the writer is stuck in its write.
  const auto template_event = event(1);
  std::string long_domain(70'000, 'd');
  auto big = template_event;
  big.domain = long_domain;
  (void)forward.retention->send(std::make_shared<const quarnel::wire::WirePacketEvent>(big));
  while (forward.retention->try_send(std::make_shared<const quarnel::wire::WirePacketEvent>(template_event))) {
  }
  std::uint64_t dropped = 0;
  forward.retention_dropped = [&dropped] { ++dropped; };
  const long rss_before = resident_kib();
  const std::uint64_t allocs_before = quarnel::bench::thread_allocation_count();
  for (auto _ : state) {
    // What the pipe client does per line: one shared record, offered once.
    const auto targets = quarnel::bridge::forward_targets(forward);
    auto shared = std::make_shared<const quarnel::wire::WirePacketEvent>(template_event);
    quarnel::bridge::forward_packet_event(forward, targets, shared);
    benchmark::DoNotOptimize(shared);
  }
  const std::uint64_t allocs = quarnel::bench::thread_allocation_count() - allocs_before;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/event"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  // Every event offered while the writer is stuck meets the full channel.
  state.counters["dropped/event"] = static_cast<double>(dropped) / static_cast<double>(state.iterations());
  state.counters["rss growth KiB"] = static_cast<double>(resident_kib() - rss_before);
  stalled->store(false);
  (*writer)->stop(10s);
}
BENCHMARK(BM_ProducerWhileTheWriterStalls);

// ---- get_recent_logs over a full ring ----------------------------------------------------------

std::deque<quarnel::state::FlowLogEntry>& full_ring() {
  static std::deque<quarnel::state::FlowLogEntry> ring = [] {
    std::deque<quarnel::state::FlowLogEntry> r;
    for (std::uint64_t i = 0; i < 50'000; ++i) {
      quarnel::state::FlowLogEntry e;
      e.timestamp = "2025-03-01T01:00:00.000Z";
      e.verdict = i % 11 ? "Accept" : "Block";
      e.src_ip = "192.168.1." + std::to_string(i % 250);
      e.src_port = static_cast<std::uint16_t>(49152 + i % 16000);
      e.dst_ip = "203.0.113." + std::to_string(i % 10);
      e.dst_port = 443;
      e.protocol = "Tcp";
      e.direction = "Outbound";
      e.process_name = "C:\\Program Files\\Vendor" + std::to_string(i % 40) + "\\app.exe";
      e.domain = "host" + std::to_string(i % 997) + ".example.com";
      e.tls_sni = e.domain;
      e.bytes_total = i;
      r.push_back(std::move(e));
    }
    return r;
  }();
  return ring;
}

struct Filter {
  const char* name;
  quarnel::commands::RecentLogsFilter filter;
};

const Filter kFilters[] = {
    {"no filter, limit 5000", {5000, std::nullopt, std::nullopt}},
    {"dst_ip (1 in 10), limit 5000", {5000, "203.0.113.3", std::nullopt}},
    {"process_name matching nothing (whole ring)", {5000, std::nullopt, "zzz"}},
};

double g_recent_ns[3] = {};

void BM_RecentLogsLockHeld(benchmark::State& state) {
  const auto& f = kFilters[state.range(0)];
  const auto& ring = full_ring();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(quarnel::commands::recent_logs_json(ring, f.filter));
  g_recent_ns[state.range(0)] =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.SetLabel(f.name);
  state.counters["lock held us"] = g_recent_ns[state.range(0)] / 1000;
}
BENCHMARK(BM_RecentLogsLockHeld)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The plain form: the taken entries copied under the lock, written after it.
void BM_RecentLogsCopyUnderLock(benchmark::State& state) {
  const auto& f = kFilters[state.range(0)];
  const auto& ring = full_ring();
  double held_ns = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<quarnel::state::FlowLogEntry> taken;
    taken.reserve(f.filter.limit);
    for (auto it = ring.rbegin(); it != ring.rend() && taken.size() < f.filter.limit; ++it) {
      if (f.filter.dst_ip && it->dst_ip != *f.filter.dst_ip) continue;
      if (f.filter.process_name && it->process_name.find(*f.filter.process_name) == std::string::npos) continue;
      taken.push_back(*it);
    }
    held_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(quarnel::state::serialize_flow_log_entries(taken));
  }
  held_ns /= static_cast<double>(state.iterations());
  state.SetLabel(f.name);
  state.counters["lock held us"] = held_ns / 1000;
  if (g_recent_ns[state.range(0)] > 0) state.counters["held copy/ours"] = held_ns / g_recent_ns[state.range(0)];
}
BENCHMARK(BM_RecentLogsCopyUnderLock)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
