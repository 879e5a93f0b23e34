// The log tail's push, paid on every log line of the desktop: time and heap
// allocations per push of our in-place ring beside the plain form (a deque of
// freshly built entries, the oldest popped at 500), in the same run, with
// the ratio of the two. Messages vary in length as real lines do.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "shell/log_tail.h"

namespace {

using quarnel::shell::LogTail;

std::vector<std::string> messages() {
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i)
    out.push_back("restored user DNS lists (" + std::to_string(i * 37) + " blocked, " + std::to_string(i) +
                  " allowlisted)" + std::string(static_cast<std::size_t>(i % 5) * 9, 'x'));
  return out;
}

// The plain form: every push builds a new entry with its own strings.
struct PlainTail {
  std::deque<quarnel::state::LogTailEntry> ring;
  void push(std::string_view level, std::string_view target, std::string_view message) {
    if (ring.size() >= quarnel::shell::kLogTailCapacity) ring.pop_front();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    ring.push_back({static_cast<std::uint64_t>(ms), std::string(level), std::string(target), std::string(message)});
  }
};

double g_ours_ns = 0;

template <typename Tail>
void run(benchmark::State& state, Tail& tail, bool ours) {
  const auto texts = messages();
  for (std::size_t i = 0; i < 2 * quarnel::shell::kLogTailCapacity; ++i) tail.push("info", "setup", texts[i & 63]);
  std::size_t i = 0;
  const std::uint64_t before = quarnel::bench::thread_allocation_count();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) tail.push("info", "data-source", texts[i++ & 63]);
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  const std::uint64_t allocations = quarnel::bench::thread_allocation_count() - before;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs/push"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  if (ours)
    g_ours_ns = ns;
  else if (g_ours_ns > 0)
    state.counters["plain/ours_time"] = ns / g_ours_ns;
}

void BM_LogTailPush(benchmark::State& state) {
  LogTail tail;
  run(state, tail, true);
}
BENCHMARK(BM_LogTailPush);

void BM_PlainDequePush(benchmark::State& state) {
  PlainTail tail;
  run(state, tail, false);
}
BENCHMARK(BM_PlainDequePush);

}  // namespace
