// `quarnel logs --grep` / `--kind` over a fast telemetry stream, beside
// `grep -F` on the very same bytes in the same run, and the client's
// telemetry line decoding.
//
// Both sides read the stream from the same file (in the page cache after
// the first pass) and write the kept lines to a file of their own, so
// neither gets a shortcut (GNU grep stops at the first match when its
// output is /dev/null). Ours reads in the tail's 8 KiB pieces. Each
// benchmark reports lines per second for both, their ratio (ours / grep,
// above 1 is faster) and our allocations per line.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "cli/logs_tail.h"
#include "transport/telemetry_decode.h"

extern char** environ;

namespace {

using namespace quarnel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLines = 200'000;

std::string packet_line(std::size_t i) {
  const unsigned port = (i % 2 == 0) ? 443 : (i % 3 == 0 ? 53 : 8080);
  return R"({"kind":"packet","data":{"kind":"created","src":"192.168.1.)" + std::to_string(i % 250) +
         R"(:5)" + std::to_string(1000 + i % 9000) + R"(","dst":"93.184.)" + std::to_string(i % 200) +
         R"(.34:)" + std::to_string(port) + R"(","protocol":"Tcp","verdict":")" + (i % 5 == 0 ? "Block" : "Allow") +
         R"(","dst_port":)" + std::to_string(port) + R"(,"timestamp_ms":17657)" + std::to_string(10000000 + i) +
         R"(,"direction":"Outbound","process_path":"C:\\Program Files\\App)" + std::to_string(i % 17) +
         R"(\\app.exe","domain":"host)" + std::to_string(i % 1000) + R"(.example.com","bytes_total":)" +
         std::to_string(i * 7 % 100000) + "}}";
}

const std::string& stream_path() {
  static const std::string path = [] {
    char name[] = "/tmp/quarnel-logs-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    ::close(fd);
    std::ofstream out(name, std::ios::binary);
    for (std::size_t i = 0; i < kLines; ++i) {
      if (i % 10 == 3)
        out << R"({"kind":"hb","data":{"ts_ms":17657)" << (10000000 + i) << "}}\n";
      else if (i % 10 == 7)
        out << R"({"kind":"engine-stats","data":{"engine_running":true,"dns_proxy_ok":true,"rules_count":12,"events_total":)"
            << i << R"(,"events_blocked":)" << i / 5 << "}}\n";
      else
        out << packet_line(i) << "\n";
    }
    return std::string(name);
  }();
  return path;
}

class FileReader final : public common::ByteReader {
 public:
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileReader() override { ::close(fd_); }
  common::Result<std::size_t> read_some(char* data, std::size_t size) override {
    const ssize_t n = ::read(fd_, data, size);
    if (n < 0) return common::fail_errno("read", errno);
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

double run_grep(const std::string& needle, const std::string& out_path) {
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  std::vector<std::string> words = {"grep", "-F", "--", needle, stream_path()};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "grep", &actions, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto took = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out);
  return took;
}

void compare_with_grep(benchmark::State& state, const cli::TailFilter& filter, const std::string& grep_needle) {
  const std::string ours_out = stream_path() + ".ours";
  const std::string grep_out = stream_path() + ".grep";
  double ours_s = 0;
  double grep_s = 0;
  std::uint64_t allocations = 0;
  std::uint64_t kept = 0;
  for (auto _ : state) {
    const int out = ::open(ours_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const auto allocs_before = bench::thread_allocation_count();
    const auto start = Clock::now();
    {
      FileReader in(stream_path());
      cli::FdLineSink sink(out);
      kept = cli::copy_telemetry_lines(in, filter, sink).written;
    }
    ours_s += std::chrono::duration<double>(Clock::now() - start).count();
    allocations += bench::thread_allocation_count() - allocs_before;
    ::close(out);
    grep_s += run_grep(grep_needle, grep_out);
  }
  const double lines = static_cast<double>(kLines) * static_cast<double>(state.iterations());
  state.counters["ours_lines_per_s"] = lines / ours_s;
  state.counters["grep_F_lines_per_s"] = lines / grep_s;
  state.counters["ratio_ours_to_grep"] = grep_s / ours_s;
  state.counters["allocs_per_line"] = static_cast<double>(allocations) / lines;
  state.counters["kept_lines"] = static_cast<double>(kept);
  std::remove(ours_out.c_str());
  std::remove(grep_out.c_str());
}

void BM_LogsGrepVsGrepF(benchmark::State& state) { compare_with_grep(state, {"443", std::nullopt, std::nullopt}, "443"); }
BENCHMARK(BM_LogsGrepVsGrepF)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_LogsKindVsGrepF(benchmark::State& state) {
  compare_with_grep(state, {std::nullopt, "packet", std::nullopt}, R"("kind":"packet")");
}
BENCHMARK(BM_LogsKindVsGrepF)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_DecodeTelemetryLine(benchmark::State& state) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < 1000; ++i) lines.push_back(packet_line(i));
  std::size_t i = 0;
  for (auto _ : state) {
    auto item = transport::decode_telemetry_line(lines[i++ % lines.size()]);
    benchmark::DoNotOptimize(item);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeTelemetryLine);

}  // namespace
