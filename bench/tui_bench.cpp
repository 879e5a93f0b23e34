// The terminal interface's redraw on a large terminal: 200 × 60 cells, the
// Live Feed with 5,000 entries and an active filter, as on every key press
// and every 250 ms tick.
//
// Each benchmark measures ours and a baseline in the same run and prints
// their ratio (baseline / ours: above 1, ours is faster or smaller):
// - frame: one whole redraw (state → cells → changed cells → bytes) with
//   nothing new, against repainting every cell as a renderer without a
//   previous frame would; time, allocations and bytes per frame;
// - new row: the same after one new feed entry (the window moves by one);
// - visible rows: the filter over 5,000 entries with each entry's
//   lower-cased text kept from its arrival, against lower-casing every
//   searched field on every call.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "tui/screens.h"
#include "tui/state.h"
#include "tui/terminal.h"

namespace {

using namespace quarnel;
using namespace quarnel::tui;
using Clock = std::chrono::steady_clock;

constexpr TermSize kSize{200, 60};

PacketEvent sample(std::size_t i) {
  PacketEvent e;
  e.kind = "created";
  e.src = "192.168.1." + std::to_string(i % 250) + ":5" + std::to_string(1000 + i % 9000);
  e.dst = "93.184." + std::to_string(i % 200) + ".34:443";
  e.protocol = i % 3 == 0 ? "Udp" : "Tcp";
  e.verdict = i % 5 == 0 ? "Block" : "Accept";
  e.dst_port = 443;
  e.timestamp_ms = 1'765'700'000'000 + i * 37;
  e.process_path = "C:\\Program Files\\Vendor" + std::to_string(i % 17) + "\\App.exe";
  e.domain = "Host" + std::to_string(i % 1000) + ".Example.COM";
  e.direction = "Outbound";
  return e;
}

TuiState busy_state() {
  TuiState s;
  apply_tui_event(s, msg::Connected{});
  apply_tui_event(s, msg::Telemetry{transport::telemetry::Stats{StatsView{true, true, 12, 184752, 48201, 1337, 2}}});
  for (std::size_t i = 0; i < feed_capacity; ++i) apply_tui_event(s, msg::Telemetry{transport::telemetry::Packet{sample(i)}});
  s.screen = Screen::LiveFeed;
  s.filter = "host1";  // about one entry in nine
  return s;
}

// Sends every cell of each frame: what a renderer without the previous
// frame writes.
class FullRepaint {
 public:
  explicit FullRepaint(int fd) : backend_(fd, kSize), frame_(kSize.width, kSize.height) {
    all_.resize(static_cast<std::size_t>(kSize.width) * kSize.height);
    for (std::size_t i = 0; i < all_.size(); ++i) all_[i] = static_cast<std::uint32_t>(i);
  }
  void draw(const TuiState& s) {
    frame_.reset();
    draw_tui_frame(frame_, frame_.area(), s);
    (void)backend_.clear();
    (void)backend_.draw(frame_, all_);
    (void)backend_.hide_cursor();
    (void)backend_.flush();
  }
  std::uint64_t bytes() const { return backend_.bytes_written(); }

 private:
  AnsiBackend backend_;
  Buffer frame_;
  std::vector<std::uint32_t> all_;
};

struct Side {
  double ns = 0;
  double allocs = 0;
  double bytes = 0;
};

// `frames` redraws of ours and of the baseline; `before` runs ahead of each
// (untimed for neither: both pay it alike).
template <typename Before>
void compare_frames(benchmark::State& state, Before before) {
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  TuiState s = busy_state();
  AnsiBackend ansi(devnull, kSize);
  Surface surface(ansi);
  (void)surface.init();
  const auto draw = [&] { (void)surface.draw([&](Buffer& b, Rect a) { draw_tui_frame(b, a, s); }); };
  draw();
  FullRepaint repaint(devnull);
  std::size_t next = feed_capacity;
  constexpr int frames = 50;
  Side ours, base;
  for (auto _ : state) {
    const auto b0 = ansi.bytes_written();
    const auto a0 = bench::allocation_count();
    const auto t0 = Clock::now();
    for (int i = 0; i < frames; ++i) {
      before(s, next);
      draw();
    }
    const auto t1 = Clock::now();
    ours.ns += std::chrono::duration<double, std::nano>(t1 - t0).count() / frames;
    ours.allocs += static_cast<double>(bench::allocation_count() - a0) / frames;
    ours.bytes += static_cast<double>(ansi.bytes_written() - b0) / frames;

    const auto rb0 = repaint.bytes();
    const auto ra0 = bench::allocation_count();
    const auto r0 = Clock::now();
    for (int i = 0; i < frames; ++i) {
      before(s, next);
      repaint.draw(s);
    }
    const auto r1 = Clock::now();
    base.ns += std::chrono::duration<double, std::nano>(r1 - r0).count() / frames;
    base.allocs += static_cast<double>(bench::allocation_count() - ra0) / frames;
    base.bytes += static_cast<double>(repaint.bytes() - rb0) / frames;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["us_per_frame"] = ours.ns / n / 1000;
  state.counters["allocs_per_frame"] = ours.allocs / n;
  state.counters["bytes_per_frame"] = ours.bytes / n;
  state.counters["repaint_us_per_frame"] = base.ns / n / 1000;
  state.counters["repaint_bytes_per_frame"] = base.bytes / n;
  state.counters["time_ratio"] = base.ns / ours.ns;
  state.counters["bytes_ratio"] = ours.bytes > 0 ? base.bytes / ours.bytes : 0;
  ::close(devnull);
}

void BM_FrameUnchanged(benchmark::State& state) {
  compare_frames(state, [](TuiState&, std::size_t&) {});
}
BENCHMARK(BM_FrameUnchanged)->Unit(benchmark::kMillisecond);

void BM_FrameWithOneNewRow(benchmark::State& state) {
  // Each new entry matches the filter, so the window moves by one row.
  compare_frames(state, [](TuiState& s, std::size_t& next) {
    PacketEvent e = sample(next++);
    e.domain = "host1.fresh.example";
    apply_tui_event(s, msg::Telemetry{transport::telemetry::Packet{std::move(e)}});
  });
}
BENCHMARK(BM_FrameWithOneNewRow)->Unit(benchmark::kMillisecond);

// The filter pass itself: the rows kept from arrival against lower-casing
// each searched field on every call (the needle once per call in both).
void BM_VisibleRows(benchmark::State& state) {
  const TuiState s = busy_state();
  const std::optional<std::string> needle = unicode_lowercase(*s.filter);
  double ours_ns = 0, base_ns = 0, allocs = 0;
  std::size_t kept = 0, kept_base = 0;
  for (auto _ : state) {
    const auto a0 = bench::allocation_count();
    const auto t0 = Clock::now();
    const auto rows = visible_feed_rows(s);
    const auto t1 = Clock::now();
    allocs += static_cast<double>(bench::allocation_count() - a0);
    kept = rows.size();
    std::vector<std::reference_wrapper<const PacketEvent>> base_rows;
    const auto t2 = Clock::now();
    for (std::size_t i = 0; i < s.feed.size(); ++i)
      if (feed_row_matches(s, needle, s.feed[i])) base_rows.emplace_back(s.feed[i]);
    const auto t3 = Clock::now();
    kept_base = base_rows.size();
    benchmark::DoNotOptimize(base_rows.data());
    ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    base_ns += std::chrono::duration<double, std::nano>(t3 - t2).count();
  }
  if (kept != kept_base) state.SkipWithError("the two filters disagree");
  const double n = static_cast<double>(state.iterations());
  state.counters["rows_kept"] = static_cast<double>(kept);
  state.counters["us_per_call"] = ours_ns / n / 1000;
  state.counters["lowercase_per_call_us"] = base_ns / n / 1000;
  state.counters["allocs_per_call"] = allocs / n;
  state.counters["time_ratio"] = base_ns / ours_ns;
}
BENCHMARK(BM_VisibleRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
