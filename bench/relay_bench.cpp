// Events into the real page through the window's relay: a producer thread
// publishes "packet-event"s (the wire's packet-event record, about a
// kilobyte of JSON each) into the event hub at a set rate or as fast as it
// can, the relay
// moves them to WebKitGTK's page in batches on the GTK main loop, and the
// page counts what its listener received. Reported per run: events per
// second that reached the page, the events dropped on the way (hub and
// relay, oldest packet-events first), and beside them the peer figure of the
// same run, the rate at which the producer published (offered), with the
// ratio of the two. A ratio near 1 with no drops means the relay keeps up
// with the publisher; below it, the drops say how much the bound shed.
//
// The second argument runs page commands that take 50 ms each on the
// command threads all the while (the dispatcher busy). A 1 ms timer on the
// main loop gives its gaps between turns (median, 99th percentile, longest),
// reported with and without the commands, like for like: a main loop that
// waited for the dispatcher would show gaps of 50 ms and more in the busy
// runs. On a loaded machine the scheduler's own delays show in both.
//
// The window runs on a virtual display (Xvfb, started here) with every
// per-user folder in a scratch folder of its own.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "assetgen/asset_gen.h"
#include "shell/app_context.h"
#include "shell/gtk_host.h"
#include "shell/tests/xvfb.h"
#include "wire/packet_event.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel::shell::AppHandle;

constexpr int kEventsPerRun = 20'000;
constexpr auto kSlowCommand = 50ms;

const std::string kPage = "<!doctype html><html><head><script src=\"/relay.js\"></script></head><body></body></html>";
// Counts packet-events; answers each "bench-mark" with the count since the
// last one (the relay keeps order, so every event before the mark that was
// not dropped has arrived). With
// "busy", keeps one slow command in flight per command thread.
const std::string kScript = R"js(
var shell = window.__QUARNEL_SHELL__;
var received = 0;
var busy = false;
shell.listen("packet-event", function () { received++; });
shell.listen("bench-mark", function (mark) {
  var n = received;
  received = 0;
  shell.invoke("bench_count", {mark: mark, received: n});
});
function slow() { if (busy) shell.invoke("bench_slow").then(slow, slow); }
shell.listen("bench-busy", function (on) {
  var was = busy;
  busy = on === "true" || on === true;
  if (busy && !was) for (var i = 0; i < 4; i++) slow();
});
shell.invoke("bench_ready");
)js";

std::string packet_event_payload(int i) {
  quarnel::wire::WirePacketEvent e;
  e.kind = "created";
  e.src = "10.1.2.3:" + std::to_string(40000 + i % 20000);
  e.dst = "203.0.113.9:443";
  e.protocol = "Tcp";
  e.verdict = "Accept";
  e.dst_port = 443;
  e.timestamp_ms = 1'765'843'200'000 + static_cast<std::uint64_t>(i);
  e.direction = "Outbound";
  e.payload_preview = "GET / HTTP/1.1\r\nHost: example.com\r\n";
  std::string data;
  quarnel::wire::serialize_wire_packet_event(e, data);
  return data;
}

// The window and its page, made once for the whole program.
struct Window {
  quarnel::shell::testing::Xvfb xvfb;
  fs::path scratch;
  std::unique_ptr<quarnel::assetgen::TableView> view;
  std::optional<quarnel::shell::AppContext> context;
  AppHandle app;
  std::shared_ptr<quarnel::shell::WindowSystem> windows;
  std::atomic<bool> ready{false};
  std::mutex mu;
  std::string last_mark;
  long long received = 0;
  std::string error;

  Window() {
    if (xvfb.display().empty()) {
      error = "Xvfb did not start";
      return;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/quarnel-relay-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "no scratch folder";
      return;
    }
    scratch = pattern;
    quarnel::shell::testing::gtk_child_environment(scratch, xvfb.display());
    auto generated = quarnel::assetgen::generate_assets({{"/index.html", kPage}, {"/relay.js", kScript}}, 1);
    if (!generated) {
      error = "assets";
      return;
    }
    view = quarnel::assetgen::view_of(*generated);
    auto built = quarnel::shell::build_app_context(view->table);
    if (!built) {
      error = "context";
      return;
    }
    context.emplace(std::move(*built));
    quarnel::shell::UiInvoke invoke = [this](std::string_view command, std::string_view payload,
                                             quarnel::commands::CommandReply reply) {
      if (command == "bench_ready") {
        ready.store(true);
      } else if (command == "bench_count") {
        const auto j = nlohmann::json::parse(payload);
        std::lock_guard lock(mu);
        last_mark = j["mark"].get<std::string>();
        received = j["received"].get<long long>();
      } else if (command == "bench_slow") {
        std::this_thread::sleep_for(kSlowCommand);  // a command thread, never the main loop
      } else {
        return false;
      }
      reply(std::string("null"));
      return true;
    };
    auto started = quarnel::shell::start_gtk_window_system(*context, app, invoke, quarnel::shell::GtkHostOptions{});
    if (!started) {
      error = started.error().full_text();
      return;
    }
    windows = *started;
    app.set_window_system(windows);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!ready.load() && std::chrono::steady_clock::now() < until) {
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    if (!ready.load()) error = "the page did not load";
  }
  ~Window() {
    std::error_code ec;
    if (!scratch.empty()) fs::remove_all(scratch, ec);
  }

  // Runs the main loop until the page has answered `mark`, a 1 ms timer
  // ticking on it meanwhile; the gaps between ticks go into `gaps_ms`.
  void loop_until_mark(const std::string& mark, std::vector<double>& gaps_ms) {
    struct Ticks {
      std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
      std::vector<double>* gaps;
    } ticks{std::chrono::steady_clock::now(), &gaps_ms};
    const guint timer = g_timeout_add(1, +[](gpointer data) -> gboolean {
      auto* t = static_cast<Ticks*>(data);
      const auto now = std::chrono::steady_clock::now();
      t->gaps->push_back(std::chrono::duration<double, std::milli>(now - t->last).count());
      t->last = now;
      return G_SOURCE_CONTINUE;
    }, &ticks);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (last_mark == mark) break;
      }
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(timer);
  }
};

Window& window() {
  static Window w;
  return w;
}

const std::vector<std::string>& payloads() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 256; ++i) out.push_back(packet_event_payload(i));
    return out;
  }();
  return all;
}

// Publishes `count` events at `rate` per second (in 1 ms slices), or as fast
// as it can with rate 0; then the mark.
void publish(AppHandle& app, int count, int rate, const std::string& mark,
             std::chrono::steady_clock::time_point& done) {
  const auto& events = payloads();
  const int per_slice = rate > 0 ? std::max(1, rate / 1000) : count;
  const auto slice = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(rate > 0 ? static_cast<double>(per_slice) / rate : 0.0));
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count;) {
    for (int k = 0; k < per_slice && i < count; ++k, ++i)
      (void)app.emit("packet-event", events[static_cast<std::size_t>(i) % events.size()]);
    if (rate > 0) std::this_thread::sleep_until(next += slice);
  }
  done = std::chrono::steady_clock::now();
  (void)app.emit("bench-mark", mark);
}

// range(0): the publisher's rate per second (0: as fast as it can);
// range(1): page commands of 50 ms running meanwhile.
void BM_RelayIntoPage(benchmark::State& state) {
  Window& w = window();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const int rate = static_cast<int>(state.range(0));
  const bool busy = state.range(1) != 0;
  const int count = rate > 0 ? rate : kEventsPerRun;  // a second's worth when paced
  (void)w.app.emit("bench-busy", busy ? "true" : "false");
  std::this_thread::sleep_for(200ms);
  double published_seconds = 0, run_seconds = 0;
  std::vector<double> gaps_ms;
  long long delivered = 0, offered = 0;
  int run = 0;
  for (auto _ : state) {
    const std::string mark = "m" + std::to_string(rate) + "-" + std::to_string(busy) + "-" + std::to_string(run++);
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point published;
    std::string quoted = "\"";  // appended: GCC 12 warns falsely on literal + string here
    quoted += mark;
    quoted += '"';
    std::thread producer([&] { publish(w.app, count, rate, quoted, published); });
    w.loop_until_mark(mark, gaps_ms);
    producer.join();
    const auto end = std::chrono::steady_clock::now();
    published_seconds += std::chrono::duration<double>(published - start).count();
    run_seconds += std::chrono::duration<double>(end - start).count();
    std::lock_guard lock(w.mu);
    delivered += w.received;
    offered += count;
  }
  (void)w.app.emit("bench-busy", "false");
  const double offered_rate = static_cast<double>(offered) / published_seconds;
  const double delivered_rate = static_cast<double>(delivered) / run_seconds;
  state.counters["offered_per_s"] = offered_rate;
  state.counters["delivered_per_s"] = delivered_rate;
  state.counters["delivered_to_offered"] = delivered_rate / offered_rate;
  state.counters["dropped_per_run"] = static_cast<double>(offered - delivered) / static_cast<double>(state.iterations());
  std::sort(gaps_ms.begin(), gaps_ms.end());
  const auto gap_at = [&](double q) {
    return gaps_ms.empty() ? 0.0 : gaps_ms[static_cast<std::size_t>(q * static_cast<double>(gaps_ms.size() - 1))];
  };
  state.counters["loop_gap_p50_ms"] = gap_at(0.5);
  state.counters["loop_gap_p99_ms"] = gap_at(0.99);
  state.counters["loop_gap_max_ms"] = gap_at(1.0);
  state.SetLabel(busy ? "commands of 50 ms running" : "no commands");
}
BENCHMARK(BM_RelayIntoPage)
    ->Args({2'000, 0})
    ->Args({10'000, 0})
    ->Args({50'000, 0})
    ->Args({0, 0})
    ->Args({10'000, 1})
    ->Args({0, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
