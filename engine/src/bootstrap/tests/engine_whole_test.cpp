// The engine as a user runs it: the default configuration (its default
// upstream profile, DoH included) with the operator's config.toml naming a
// fixed port, the system's own elevation, VPN detection, threat-intelligence
// registry and connection tables, `dig` as the client over UDP and TCP, and
// the stop that a termination signal brings. Afterwards nothing of the engine
// may be left: no thread, no task, no listener, no descriptor.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bootstrap/tests/engine_runtime.h"
#include "common/log.h"
#include "common/testing/loopback.h"
#include "common/testing/project_file.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "dns/domain_set.h"
#include "dns/tests/dns_client.h"
#include "interception/capture_mode.h"
#include "os/process.h"

namespace quarnel::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Runtime;

// The process's threads and open descriptors (with what each refers to).
struct Census {
  std::size_t threads = 0;
  std::string thread_names;  // for the failure message
  std::map<int, std::string> fds;
};

Census take_census() {
  Census c;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    c.thread_names += name + " ";
    ++c.threads;
  }
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    std::error_code link_ec;
    const auto target = fs::read_symlink(entry.path(), link_ec);
    // The directory this loop itself reads.
    if (target.string().starts_with("/proc/") && target.string().ends_with("/fd")) continue;
    c.fds[fd] = link_ec ? std::string("?") : target.string();
  }
  return c;
}

// The open network sockets of the process that a child would inherit (no
// close-on-exec): one would keep its port bound in the child. (libcurl's
// own wake-up socket pairs are local and hold no port; the process runner
// closes them in the child all the same.)
std::vector<std::string> inheritable_sockets(const Census& census) {
  std::vector<std::string> out;
  for (const auto& [fd, target] : census.fds) {
    if (!target.starts_with("socket:")) continue;
    int domain = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.push_back(fmt::format("{} -> {}", fd, target));
  }
  return out;
}

// Resident memory of the process, in KiB (0 when unknown).
std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return static_cast<std::size_t>(std::strtoull(line.c_str() + 6, nullptr, 10));
  return 0;
}

// Descriptors open now that were not open before.
std::vector<std::string> new_descriptors(const Census& before, const Census& after) {
  std::vector<std::string> out;
  for (const auto& [fd, target] : after.fds) {
    auto it = before.fds.find(fd);
    if (it == before.fds.end() || it->second != target) out.push_back(fmt::format("{} -> {}", fd, target));
  }
  return out;
}

// `dig` for `name` at 127.0.0.1:`port`; its status word ("NXDOMAIN" ...), or
// why there is none.
std::string dig_status(std::uint16_t port, std::string_view name, bool tcp) {
  os::PosixProcessRunner runner;
  std::vector<std::string> argv{"dig", "@127.0.0.1", "-p", std::to_string(port), std::string(name), "A",
                                "+tries=1", "+time=5"};
  if (tcp) argv.push_back("+tcp");
  os::RunOptions options;
  options.timeout = 20s;
  auto out = runner.run(argv, options);
  if (!out) return "dig did not run: " + out.error().full_text();
  const auto at = out->out.find("status: ");
  if (at == std::string::npos) return "no status in: " + out->out + out->err;
  const auto end = out->out.find(',', at);
  return out->out.substr(at + 8, end - at - 8);
}

bool dig_available() {
  os::PosixProcessRunner runner;
  auto out = runner.run({"dig", "-v"}, os::RunOptions{});
  return out.has_value();
}

struct UserRuns {
  std::vector<std::string> problems;
  std::vector<std::size_t> resident_kib;  // after each stop
};

// Starts the engine from `dir`'s config.toml (none: every default), asks
// dig for a blocked name over both transports, stops it by SIGTERM and
// notes everything that went wrong, `cycles` times over.
UserRuns run_engine_as_a_user(const fs::path& dir, std::uint16_t port, int cycles) {
  UserRuns runs;
  auto& problems = runs.problems;
  auto check = [&](bool ok, std::string what) {
    if (!ok) problems.push_back(std::move(what));
    return ok;
  };
  Runtime runtime;
  // The process's log writer starts with its first line and stays: not the
  // engine's.
  LOG_INFO("quarnel_engine::test", "the engine is about to start as a user would");
  const Census before = take_census();
  for (int cycle = 0; cycle < cycles; ++cycle) {
    EngineBootstrapDeps deps;
    deps.load_config = [dir] {
      config::ConfigLocations where;
      where.program_dir = dir;
      where.working_dir = dir;
      return config::load_engine_config(where);
    };
    common::CancellationToken cancel;
    EngineHandles h = runtime.start(std::make_shared<core::EngineRuleList>(), cancel, std::move(deps));
    check(h.initialised && h.initialised->load(), "the start-up did not finish");
    if (!check(h.dns_proxy_ok && h.dns_proxy_ok->load(), fmt::format("no DNS server on port {}", port))) break;
    dns::replace_domain_set(*h.blocklist->user_list, {"blocked.example"});
    for (bool tcp : {false, true}) {
      const std::string status = dig_status(port, "blocked.example", tcp);
      check(status == "NXDOMAIN", fmt::format("cycle {}: dig over {}: {}", cycle, tcp ? "TCP" : "UDP", status));
    }
    // Every socket the running engine holds (listeners, upstreams) is
    // close-on-exec: a child it starts must not keep the DNS port.
    for (const auto& s : inheritable_sockets(take_census()))
      problems.push_back(fmt::format("cycle {}: socket without close-on-exec: {}", cycle, s));
    check(runtime.stop_by_signal(h), fmt::format("cycle {}: the stop left something running", cycle));
    check(h.run->threads_running() == 0 && h.run->tasks_running() == 0,
          fmt::format("cycle {}: {} threads and {} tasks after the stop", cycle, h.run->threads_running(),
                      h.run->tasks_running()));
    check(dns::testing::can_bind(true, false, port) && dns::testing::can_bind(false, false, port),
          fmt::format("cycle {}: port {} still held after the stop", cycle, port));
    // Threads are counted while the handles live on, as the bridge may keep
    // them a while: what they hold (the upstreams among them) runs nothing.
    const Census stopped = take_census();
    check(stopped.threads == before.threads,
          fmt::format("cycle {}: threads before the start: {}; after the stop: {}", cycle, before.thread_names,
                      stopped.thread_names));
    // Descriptors once the handles are let go of too, as the bridge does
    // next: the upstreams' event loops and sockets go with them.
    h = EngineHandles{};
    for (const auto& fd : new_descriptors(before, take_census()))
      problems.push_back(fmt::format("cycle {}: descriptor left open: {}", cycle, fd));
    runs.resident_kib.push_back(resident_kib());
  }
  return runs;
}

// Memory may grow in the first runs (caches, the allocator's pools, and
// under the address sanitizer its quarantine of freed blocks, 256 MiB,
// which fills within about eight runs) but not with the runs after them:
// the least-squares slope over runs 8 to 19 stays under 3.5 MiB a run. (Under
// the sanitizer on a loaded machine single runs scatter by up to 20 MiB,
// and settled runs have crept by up to 3 MiB a run there; a leak of a few
// MiB a run on top of that shows. Smaller leaks are the leak checker's at exit.)
void expect_flat_memory(const std::vector<std::size_t>& kib) {
  constexpr std::size_t kFirst = 8;
  ASSERT_GE(kib.size(), kFirst + 12);
  const double n = static_cast<double>(kib.size() - kFirst);
  double mean_x = 0, mean_y = 0;
  for (std::size_t i = kFirst; i < kib.size(); ++i) {
    mean_x += static_cast<double>(i) / n;
    mean_y += static_cast<double>(kib[i]) / n;
  }
  double sxy = 0, sxx = 0;
  for (std::size_t i = kFirst; i < kib.size(); ++i) {
    const double dx = static_cast<double>(i) - mean_x;
    sxy += dx * (static_cast<double>(kib[i]) - mean_y);
    sxx += dx * dx;
  }
  const double mib_per_run = sxy / sxx / 1024.0;
  std::string series;
  for (auto k : kib) series += fmt::format("{} ", k / 1024);
  EXPECT_LT(mib_per_run, 3.5) << "resident MiB after each run: " << series;
}

class EngineWholeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_scratch_machine(env_, dir_.path());
  }

  common::testing::ScratchDir dir_;
  common::testing::ScopedEnv env_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Twenty runs in one process: each answers, each stop leaves the process
// as it found it, and memory does not grow with the runs.
TEST_F(EngineWholeTest, StartedAsAUserOnAFixedPortAnswersDigAndStopsLeavingNothing) {
  if (!dig_available()) GTEST_SKIP() << "dig is not installed (scripts/bootstrap installs it)";
  std::uint16_t port = 0;
  {
    const auto held = dns::testing::udp_port_free_for_every_listener();
    port = held.port;
  }  // the port goes to the engine
  ASSERT_NE(port, 0);
  // Loopback only: with the default upstreams every run would look up the
  // public DoT servers through the machine's resolver.
  std::string config = common::testing::read_text_file(
      common::testing::project_file("engine/src/bootstrap/tests/data/user-engine-config.toml"));
  const std::string unset = "proxy_port = 0\n";
  ASSERT_NE(config.find(unset), std::string::npos);
  config.replace(config.find(unset), unset.size(), fmt::format("proxy_port = {}\n", port));
  common::testing::write_text_file(dir_.path() / "config.toml", config);
  const auto runs = run_engine_as_a_user(dir_.path(), port, 20);
  EXPECT_TRUE(runs.problems.empty()) << joined(runs.problems);
  expect_flat_memory(runs.resident_kib);
}

// As root the engine owns port 53 in a network namespace of its own, with
// no configuration file at all: every default, the system's DNS pin included.
TEST_F(EngineWholeTest, OnPort53InANetworkNamespaceAnswersDigAndLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace of its own and port 53";
  if (!dig_available()) GTEST_SKIP() << "dig is not installed (scripts/bootstrap installs it)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child starts afresh with one thread, so the namespace it enters
  // holds every thread the engine starts.
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNET) != 0 || !common::testing::bring_loopback_up()) {
          std::fprintf(stderr, "no network namespace: %s\n", std::strerror(errno));
          std::exit(2);
        }
        const auto runs = run_engine_as_a_user(dir_.path(), 53, 3);
        std::fprintf(stderr, "%s", joined(runs.problems).c_str());
        std::exit(runs.problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarnel::bootstrap
