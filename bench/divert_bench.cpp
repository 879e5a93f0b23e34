// The enforcing capture path under a sustained load: packets injected into
// the simulated divert device at a fixed rate pass the receive thread, the
// enforcing back end, the packet pump (real rules and flow table), the
// verdict, and are sent back on the device by the back end.
//
// Reported per run: the rate offered (injected, over the time the injector
// took: below the rate asked for when the injector fell behind) and achieved
// (sent back), the verdict latency counted from capture (the device's
// timestamp at injection until the packet is sent back, so time spent queued
// in the device counts) at p50/p99/max, the wait before the receive (capture
// until a receive took the packet off the device's queue) at p50/p99/max, the
// latency counted from the receive (as the back end measures it), the
// device queue (injected, not yet received nor dropped): its largest depth
// while injecting and its depth when injection ended, the packets the device
// dropped (its queue bounded as the driver's: 4096 packets, 4 MiB, 2 s), the
// packets dropped because their verdict did not come within 50 ms (every
// rule here accepts, so each drop is a fail-closed drop), and the packets
// sent back per send call of the device (above 1 when sends are batched).
// Target: 1,000,000 packets per second offered with p99 from capture below
// 1 ms, the queue not growing (its depth at the end no larger than a few
// bursts), no packet dropped by the device and no fail-closed drop.
//
// Also reported: the stalls, the milliseconds (looks at the device, about
// one per millisecond) in which packets were queued and none was sent back,
// in all and the longest run of them. A pipeline thread that cannot run
// for a few milliseconds stalls the whole pipeline, and the packets queued
// meanwhile make the tail of the latencies: where p99 is over target, these
// say whether the pipeline was slow or stopped.
//
// Each rate runs in three settings, several runs each (see
// BM_DivertEnforcePipeline): alone, with the rest of the machine busy, and
// with a busy process on one of the pipeline's own CPUs; every run's p99 is
// printed, since a stop is a tail, not a median.
//
// The injector is one more thread beside the three of the pipeline (receive,
// back end, pump); pin the whole program to the CPUs it may use (`make
// bench` does: DIVERT_CPUS), and pick CPUs that take no device interrupts
// (/proc/interrupts): on a virtual machine a CPU's interrupt work, or a
// kernel worker it queues (for a virtual socket, say), can hold that CPU for
// milliseconds. The first four CPUs given run the pipeline and the
// injector; the "rest of the machine busy" case spins only the CPUs given
// beyond those, never one outside the set. The program names the sets at
// the start; unpinned, or given four CPUs or fewer, it has none to make busy
// and says so.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/testing/packets.h"
#include "core/enforcer_state.h"
#include "core/packet_filter.h"
#include "interception/packet_pump.h"
#include "interception/windivert_enforcer.h"
#include "interception/windivert_loader.h"
#include "os/divert_sim.h"
#include "os/thread_priority.h"

namespace {

using namespace quarnel;
using namespace quarnel::common::testing;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile_us(std::vector<std::uint64_t>& ns, double q) {
  if (ns.empty()) return 0;
  const std::size_t i = std::min(ns.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ns.size())));
  std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(i), ns.end());
  return static_cast<double>(ns[i]) / 1000.0;
}

// 1,000 flows of TCP segments with 64 payload bytes from one host.
std::vector<PacketBytes> make_packets() {
  std::vector<PacketBytes> out;
  for (std::uint16_t i = 0; i < 1'000; ++i)
    out.push_back(ipv4_tcp({192, 168, 1, 5}, static_cast<std::uint16_t>(20'000 + i),
                           {93, 184, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}, 443, i, 1,
                           kTcpAck | kTcpPsh, 64));
  return out;
}

// 50 block rules that never match the traffic, so each new flow tries them all.
std::shared_ptr<core::EngineRuleList> make_rules() {
  std::vector<config::UserRule> rules;
  for (int i = 0; i < 50; ++i) {
    config::UserRule r;
    r.id = r.name = "block-" + std::to_string(i);
    r.rule_type = config::RuleAction::Block;
    r.active = true;
    r.protocol = config::Protocol::Udp;
    r.dst_port = config::PortRange{static_cast<std::uint16_t>(1000 + i), static_cast<std::uint16_t>(1000 + i)};
    rules.push_back(std::move(r));
  }
  auto list = std::make_shared<core::EngineRuleList>();
  list->store(std::move(rules));
  return list;
}

// The enforcing pipeline on the simulated device, started as the engine
// starts it and warmed up; stopped (and joined) at destruction. The send
// probe and the back end's latency probe write into `capture_ns` and
// `recv_ns`, which have room for `expected` packets.
class Pipeline {
 public:
  Pipeline(os::DivertDevice& dev, const std::vector<PacketBytes>& packets, std::uint64_t expected) : dev_(dev) {
    dev_.reset();
    dev_.set_recording(false);
    // Written once before use, so that no page of them is first touched
    // during the run (the send probe runs under the device's lock).
    recv_ns.assign(expected + 2'000, 0);
    capture_ns.assign(expected + 2'000, 0);
    wait_ns.assign(expected + 2'000, 0);
    recv_ns.clear();
    capture_ns.clear();
    wait_ns.clear();
    dev_.set_send_probe([this](const os::DivertAddress& a) {
      capture_ns.push_back(static_cast<std::uint64_t>(now_ns() - a.timestamp));
    });
    dev_.set_receive_probe([this](const os::DivertAddress& a) {
      wait_ns.push_back(static_cast<std::uint64_t>(now_ns() - a.timestamp));
    });
    interception::WinDivertSettings settings;
    settings.dll_path = std::string(QUARNEL_DIVERT_STANDIN_DIR) + "/libWinDivert.so";
    settings.filter = "tcp";
    pump_.engine = std::make_shared<core::PacketFilter>(4, make_rules(), std::nullopt, enforcer_);
    pump_.log_blocked = false;
    auto backend = std::make_unique<interception::WinDivertEnforcer>(
        std::make_shared<const interception::WinDivertSettings>(settings), capture_,
        [this](std::uint64_t ns) { recv_ns.push_back(ns); });
    loop_ = std::thread([this, b = std::move(backend)]() mutable { interception::run_pump_loop(pump_, std::move(b)); });
    dev_.wait_for_open_handles(1, std::chrono::seconds(5));

    // Warm-up, not measured: every flow's first packets, so the run
    // measures known flows (the flow table's first evaluations against the
    // rules are another figure), and enough packets that every slot of the
    // channels has carried one and holds its buffers, as in an engine that
    // has been running for a moment.
    constexpr std::size_t kWarmRounds = 10;
    for (std::size_t round = 1; round <= kWarmRounds; ++round) {
      dev_.inject_batch(packets, outbound_now());
      dev_.wait_until(
          [&](const os::DivertCounters& c) {
            return c.sent + dropped() + c.queue_full + c.queue_expired >= round * packets.size();
          },
          std::chrono::seconds(30));
    }
    warm_ = dev_.counters();
    warm_dropped_ = dropped();
    capture_ns.clear();
    recv_ns.clear();
    wait_ns.clear();
  }
  ~Pipeline() {
    dev_.inject_recv_failure(os::kDivertErrNoData);
    loop_.join();
    dev_.set_send_probe({});
    dev_.set_receive_probe({});
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  static os::DivertAddress outbound_now() {
    os::DivertAddress a;
    a.set(os::DivertAddress::kOutbound, true);
    a.timestamp = now_ns();
    return a;
  }
  std::uint64_t dropped() const { return capture_->metrics.dropped.load(); }
  // Sent back or dropped (by the device or fail-closed) since the warm-up.
  std::uint64_t settled(const os::DivertCounters& c) const {
    return c.sent - warm_.sent + dropped() - warm_dropped_ + device_drops(c).total();
  }
  // Dropped by the device's bounded queue since the warm-up: at injection
  // into a full queue, and before a receive after waiting too long. They say
  // different things (a pipeline that fell behind, one that stopped), so
  // they are reported apart.
  struct DeviceDrops {
    std::uint64_t full = 0, expired = 0;
    std::uint64_t total() const { return full + expired; }
  };
  DeviceDrops device_drops(const os::DivertCounters& c) const {
    return {c.queue_full - warm_.queue_full, c.queue_expired - warm_.queue_expired};
  }
  void wait_settled(std::uint64_t n) const {
    dev_.wait_until([&](const os::DivertCounters& c) { return settled(c) >= n; }, std::chrono::seconds(30));
  }
  // The counters every run reports, for the `secs` it lasted.
  void report(benchmark::State& state, double secs) {
    state.SetIterationTime(secs);
    const auto end = dev_.counters();
    state.counters["achieved_pps"] = static_cast<double>(end.sent - warm_.sent) / secs;
    state.counters["capture_p50_us"] = percentile_us(capture_ns, 0.50);
    state.counters["capture_p99_us"] = percentile_us(capture_ns, 0.99);
    state.counters["capture_max_us"] =
        capture_ns.empty() ? 0 : static_cast<double>(*std::max_element(capture_ns.begin(), capture_ns.end())) / 1000;
    state.counters["recv_p50_us"] = percentile_us(recv_ns, 0.50);
    state.counters["recv_p99_us"] = percentile_us(recv_ns, 0.99);
    state.counters["fail_closed_drops"] = static_cast<double>(dropped() - warm_dropped_);
    state.counters["device_queue_full"] = static_cast<double>(device_drops(end).full);
    state.counters["device_queue_expired"] = static_cast<double>(device_drops(end).expired);
    state.counters["wait_p50_us"] = percentile_us(wait_ns, 0.50);
    state.counters["wait_p99_us"] = percentile_us(wait_ns, 0.99);
    state.counters["pkts_per_send"] =
        end.send_calls == warm_.send_calls
            ? 0
            : static_cast<double>(end.sent - warm_.sent) / static_cast<double>(end.send_calls - warm_.send_calls);
  }

  std::uint64_t sent_since_warm_up() const { return dev_.counters().sent - warm_.sent; }
  std::uint64_t fail_closed_since_warm_up() const { return dropped() - warm_dropped_; }
  DeviceDrops device_drops_since_warm_up() const { return device_drops(dev_.counters()); }

  // From the receive to the verdict, from capture to the send, from capture
  // to the receive (the wait in the device's queue).
  std::vector<std::uint64_t> recv_ns, capture_ns, wait_ns;

 private:
  os::DivertDevice& dev_;
  std::shared_ptr<interception::CaptureState> capture_ = std::make_shared<interception::CaptureState>();
  core::EnforcerState enforcer_;  // outlives the filter that holds it
  interception::PumpContext pump_;
  std::thread loop_;
  os::DivertCounters warm_;
  std::uint64_t warm_dropped_ = 0;
};

void trust_standin() {
  common::Logger::instance().set_min_level(common::LogLevel::Error);
  interception::trust_windivert_digest_for_testing(
      interception::sha256_file_hex(std::string(QUARNEL_DIVERT_STANDIN_DIR) + "/libWinDivert.so").value());
}

// What one paced run measured.
struct PacedRun {
  double p50_us = 0, p99_us = 0, max_us = 0;
  double recv_p50_us = 0, recv_p99_us = 0;  // from the receive, as the back end measures it
  double wait_p50_us = 0, wait_p99_us = 0, wait_max_us = 0;  // from capture to the receive
  double offered_pps = 0, achieved_pps = 0;
  std::uint64_t queue_max = 0, queue_end = 0, stalled_ms = 0, stall_max_ms = 0, fail_closed = 0;
  std::uint64_t device_full = 0, device_expired = 0;  // the device's drops, by cause
};

// One paced run of `pps` for `seconds` through a fresh pipeline.
PacedRun paced_run(os::DivertDevice& dev, const std::vector<PacketBytes>& packets, std::uint64_t pps,
                   std::uint64_t seconds) {
  const std::uint64_t total = pps * seconds;
  Pipeline pipeline(dev, packets, total);

  // Paced injection: a burst every 100 us (100 packets at 1,000,000 pps,
  // as a network card's interrupt moderation delivers them, injected with
  // one call and stamped with one capture time), sleeping in
  // between so the injector does not take a CPU from the pipeline. The
  // device queue is looked at about every millisecond.
  const std::uint64_t batch = std::max<std::uint64_t>(1, pps / 10'000);
  const auto period = std::chrono::nanoseconds(1'000'000'000ull * batch / pps);
  const auto start = Clock::now();
  auto next = start;
  auto next_look = start;
  std::uint64_t sent = 0;
  PacedRun run;
  // Stalls: looks at which nothing was sent back since the last look while
  // packets were queued. A stall of the pipeline (a thread that could not
  // run) shows here; its packets then make the tail of the latencies.
  std::uint64_t stall_run = 0;
  std::uint64_t last_sent = dev.counters().sent;
  while (sent < total) {
    // Behind time (the injector was held up), the missed bursts go out
    // back to back, but the CPU is offered between them: a pipeline
    // thread waiting for this CPU would otherwise wait out the catch-up.
    if (Clock::now() < next)
      std::this_thread::sleep_until(next);
    else
      std::this_thread::yield();
    // One burst, one capture time; the packet list is cycled through.
    const os::DivertAddress a = Pipeline::outbound_now();
    for (std::uint64_t left = std::min(batch, total - sent); left != 0;) {
      const std::size_t from = sent % packets.size();
      const std::size_t n = std::min<std::size_t>(left, packets.size() - from);
      dev.inject_batch(std::span(packets).subspan(from, n), a);
      sent += n;
      left -= n;
    }
    next += period;
    if (Clock::now() >= next_look) {
      const auto c = dev.counters();
      const std::uint64_t queued = c.injected - c.delivered - c.queue_full - c.queue_expired;
      run.queue_max = std::max(run.queue_max, queued);
      if (c.sent == last_sent && queued != 0) {
        ++run.stalled_ms;
        run.stall_max_ms = std::max(run.stall_max_ms, ++stall_run);
      } else {
        stall_run = 0;
      }
      last_sent = c.sent;
      next_look += std::chrono::milliseconds(1);
    }
  }
  const auto injected_in = Clock::now() - start;
  const auto at_end = dev.counters();
  pipeline.wait_settled(total);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  run.offered_pps = static_cast<double>(total) / std::chrono::duration<double>(injected_in).count();
  run.achieved_pps = static_cast<double>(pipeline.sent_since_warm_up()) / secs;
  run.queue_end = at_end.injected - at_end.delivered - at_end.queue_full - at_end.queue_expired;
  run.p50_us = percentile_us(pipeline.capture_ns, 0.50);
  run.p99_us = percentile_us(pipeline.capture_ns, 0.99);
  run.max_us = pipeline.capture_ns.empty()
                   ? 0
                   : static_cast<double>(*std::max_element(pipeline.capture_ns.begin(), pipeline.capture_ns.end())) /
                         1000;
  run.recv_p50_us = percentile_us(pipeline.recv_ns, 0.50);
  run.recv_p99_us = percentile_us(pipeline.recv_ns, 0.99);
  run.wait_p50_us = percentile_us(pipeline.wait_ns, 0.50);
  run.wait_p99_us = percentile_us(pipeline.wait_ns, 0.99);
  run.wait_max_us =
      pipeline.wait_ns.empty()
          ? 0
          : static_cast<double>(*std::max_element(pipeline.wait_ns.begin(), pipeline.wait_ns.end())) / 1000;
  run.fail_closed = pipeline.fail_closed_since_warm_up();
  const auto device = pipeline.device_drops_since_warm_up();
  run.device_full = device.full;
  run.device_expired = device.expired;
  return run;
}

// Busy processes beside the pipeline, for the loaded cases: children that
// spin until they are killed, each pinned to one CPU.
class Competitors {
 public:
  // One spinning child per CPU in `cpus`, at `nice_level`.
  Competitors(const std::vector<int>& cpus, int nice_level) {
    for (const int cpu : cpus) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        (void)sched_setaffinity(0, sizeof set, &set);
        (void)setpriority(PRIO_PROCESS, 0, nice_level);
        volatile std::uint64_t x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Competitors() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Competitors(const Competitors&) = delete;
  Competitors& operator=(const Competitors&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The pipeline's three threads and the injector.
constexpr std::size_t kPipelineCpus = 4;

// The CPUs the program was given (its affinity when it starts), split: the
// first four run the pipeline and the injector, and the rest are what the
// other-cpus-busy case spins. CPUs outside the given set are other people's
// and are never touched. The split is made once: the main thread is then
// narrowed to the pipeline's CPUs, and the threads it starts inherit that.
struct CpuSplit {
  std::vector<int> given, pipeline, spare;
};

const CpuSplit& cpu_split() {
  static const CpuSplit split = [] {
    CpuSplit out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) out.given.push_back(cpu);
    if (out.given.empty()) out.given.push_back(0);  // affinity unreadable: as if given CPU 0
    // Unpinned, the program was given no CPUs of its own: it runs where the
    // scheduler puts it and spins nothing, since every CPU may be someone's.
    const bool pinned = static_cast<long>(out.given.size()) < ::sysconf(_SC_NPROCESSORS_ONLN);
    const std::size_t keep = pinned ? std::min(kPipelineCpus, out.given.size()) : out.given.size();
    out.pipeline.assign(out.given.begin(), out.given.begin() + static_cast<std::ptrdiff_t>(keep));
    out.spare.assign(out.given.begin() + static_cast<std::ptrdiff_t>(keep), out.given.end());
    if (!out.spare.empty()) {
      cpu_set_t narrowed;
      CPU_ZERO(&narrowed);
      for (const int cpu : out.pipeline) CPU_SET(cpu, &narrowed);
      (void)sched_setaffinity(0, sizeof narrowed, &narrowed);
    }
    return out;
  }();
  return split;
}

std::string cpu_list(const std::vector<int>& cpus) {
  std::string out;
  for (const int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out.empty() ? "none" : out;
}

// Once per program: which CPUs the pipeline has and which its loaded cases
// make busy, so a run's figures can be read against what ran where.
void say_cpus_once(const CpuSplit& cpus) {
  static bool said = false;
  if (said) return;
  said = true;
  std::fprintf(stderr,
               "divert: given CPUs %s; pipeline and injector on CPUs %s; other-cpus-busy spins CPUs %s at nice 19%s; "
               "own-cpu-busy spins CPU %d\n",
               cpu_list(cpus.given).c_str(), cpu_list(cpus.pipeline).c_str(), cpu_list(cpus.spare).c_str(),
               cpus.spare.empty() ? " (unpinned, or no CPU given beyond the pipeline's four: nothing to spin, so that "
                                    "case is the same as alone)"
                                  : "",
               cpus.pipeline.front());
}

double load_average() {
  double avg[1] = {0};
  return ::getloadavg(avg, 1) == 1 ? avg[0] : -1;
}

enum class Load : int { Alone = 0, OtherCpusBusy = 1, OwnCpuBusy = 2 };
const char* load_name(Load l) {
  switch (l) {
    case Load::Alone:
      return "alone";
    case Load::OtherCpusBusy:
      return "other-cpus-busy";
    case Load::OwnCpuBusy:
      return "own-cpu-busy";
  }
  return "?";
}

// The enforcing pipeline at a paced rate, several runs in one of three
// settings: alone; with every CPU the program was given beyond the
// pipeline's four spun by a child at nice 19 (the rest of the machine busy);
// with one child at normal standing spinning on the first of the
// pipeline's CPUs (a competing busy process where the pipeline runs). A stop is a tail, not a median, so
// every run's p99 is printed, and the counters give the worst run's.
// DIVERT_RUNS sets the runs per case (5).
void BM_DivertEnforcePipeline(benchmark::State& state) {
  const auto pps = static_cast<std::uint64_t>(state.range(0));
  const auto load = static_cast<Load>(state.range(1));
  const char* runs_env = std::getenv("DIVERT_RUNS");
  const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 5;
  trust_standin();
  auto& dev = os::DivertDevice::instance();
  const auto packets = make_packets();
  // The injector stands in for the driver, which queues packets ahead of
  // ordinary threads: it gets the packet threads' standing.
  (void)os::raise_packet_thread();
  const CpuSplit& cpus = cpu_split();
  say_cpus_once(cpus);

  for (auto _ : state) {
    std::vector<double> p99s;
    PacedRun worst;
    double achieved_sum = 0, offered_sum = 0, wait_p99_worst = 0;
    std::uint64_t drops = 0, stalled = 0, device_full = 0, device_expired = 0;
    for (int r = 0; r < runs; ++r) {
      std::optional<Competitors> busy;
      if (load == Load::OtherCpusBusy) busy.emplace(cpus.spare, 19);
      if (load == Load::OwnCpuBusy) busy.emplace(std::vector<int>{cpus.pipeline.front()}, 0);
      const double load_before = load_average();
      const PacedRun run = paced_run(dev, packets, pps, 2);
      busy.reset();
      std::fprintf(stderr,
                   "divert %-15s %8llu pps run %d: offered %.0f pps, achieved %.0f pps, device drops %llu full "
                   "%llu expired, fail-closed %llu; from capture p50 %.0f us, p99 %.0f us, max %.0f us; wait before receive "
                   "p50 %.0f us, p99 %.0f us, max %.0f us; from receive %.0f / %.0f us; stalled %llu ms "
                   "(longest %llu), queue max %llu end %llu, load %.1f\n",
                   load_name(load), static_cast<unsigned long long>(pps), r + 1, run.offered_pps, run.achieved_pps,
                   static_cast<unsigned long long>(run.device_full), static_cast<unsigned long long>(run.device_expired),
                   static_cast<unsigned long long>(run.fail_closed),
                   run.p50_us, run.p99_us, run.max_us, run.wait_p50_us, run.wait_p99_us, run.wait_max_us,
                   run.recv_p50_us, run.recv_p99_us, static_cast<unsigned long long>(run.stalled_ms),
                   static_cast<unsigned long long>(run.stall_max_ms), static_cast<unsigned long long>(run.queue_max),
                   static_cast<unsigned long long>(run.queue_end), load_before);
      p99s.push_back(run.p99_us);
      if (run.p99_us >= worst.p99_us) worst = run;
      achieved_sum += run.achieved_pps;
      offered_sum += run.offered_pps;
      wait_p99_worst = std::max(wait_p99_worst, run.wait_p99_us);
      device_full += run.device_full;
      device_expired += run.device_expired;
      drops += run.fail_closed;
      stalled += run.stalled_ms;
    }
    std::sort(p99s.begin(), p99s.end());
    state.SetIterationTime(2.0 * runs);
    state.counters["runs"] = runs;
    state.counters["p99_median_us"] = p99s[p99s.size() / 2];
    state.counters["p99_worst_us"] = worst.p99_us;
    state.counters["worst_max_us"] = worst.max_us;
    state.counters["runs_p99_under_1ms"] =
        static_cast<double>(std::count_if(p99s.begin(), p99s.end(), [](double v) { return v < 1'000; }));
    state.counters["stalled_ms"] = static_cast<double>(stalled);
    state.counters["fail_closed_drops"] = static_cast<double>(drops);
    state.counters["achieved_pps"] = achieved_sum / runs;
    state.counters["offered_pps"] = offered_sum / runs;
    state.counters["device_queue_full"] = static_cast<double>(device_full);
    state.counters["device_queue_expired"] = static_cast<double>(device_expired);
    state.counters["wait_p99_worst_us"] = wait_p99_worst;
    state.counters["load_avg"] = load_average();
  }
  interception::clear_trusted_windivert_digests_for_testing();
}
BENCHMARK(BM_DivertEnforcePipeline)
    ->ArgNames({"pps", "load"})
    ->ArgsProduct({{100'000, 400'000, 1'000'000}, {0, 1, 2}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The pipeline's capacity, which decides how fast a queue built during a
// stall drains: receives are held while a backlog of N packets is queued,
// then released, and the time runs until the last is sent back
// (achieved_pps: the pipeline's rate with a queue before it and an idle
// injector). The device's queue limits are raised to hold the whole
// backlog (beyond what the driver allows: this measures the pipeline, not
// the queue).
void BM_DivertDrainBacklog(benchmark::State& state) {
  const auto total = static_cast<std::uint64_t>(state.range(0));
  trust_standin();
  auto& dev = os::DivertDevice::instance();
  const auto packets = make_packets();

  for (auto _ : state) {
    Pipeline pipeline(dev, packets, total);
    dev.set_queue_limits({total + packets.size(), std::chrono::minutes(10), std::size_t{1} << 40});
    dev.hold_receives(true);
    for (std::uint64_t sent = 0; sent < total; sent += packets.size())
      dev.inject_batch(std::span(packets).first(std::min<std::uint64_t>(packets.size(), total - sent)),
                       Pipeline::outbound_now());
    const auto start = Clock::now();
    dev.hold_receives(false);
    pipeline.wait_settled(total);
    pipeline.report(state, std::chrono::duration<double>(Clock::now() - start).count());
  }
  interception::clear_trusted_windivert_digests_for_testing();
}
BENCHMARK(BM_DivertDrainBacklog)->Arg(20'000)->Arg(200'000)->Arg(2'000'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
