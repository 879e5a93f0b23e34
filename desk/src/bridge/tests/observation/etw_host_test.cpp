// The ETW host: UDP bytes per local endpoint and process starts and stops
// from kernel events, the path translation, the start with its refusals and
// failures, and the whole road from published kernel events through the
// simulated session into the process-wide tables.
#include "bridge/observation/etw_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "interception/process_name_hook.h"
#include "os/elevation.h"
#include "os/etw_provider.h"
#include "os/proc_connector.h"
#include "os/process_tree.h"

namespace quarnel::bridge::etw_host_test {
namespace {

namespace etw = os::etw;
using namespace std::chrono_literals;
using common::testing::LogCapture;
using common::testing::ScopedEnv;
using common::testing::ScratchDir;

config::IpAddress ip(std::string_view text) { return config::parse_ip_address(text).value(); }

std::vector<std::uint8_t> raw(std::string_view text) {
  const auto a = ip(text);
  return std::vector<std::uint8_t>(a.bytes.begin(), a.bytes.begin() + (a.is_v4() ? 4 : 16));
}

etw::KernelUdpEvent udp(etw::UdpDirection direction, std::string_view local, std::uint16_t port, std::uint32_t size) {
  etw::KernelUdpEvent e;
  e.direction = direction;
  e.local_address = raw(local);
  e.local_port = port;
  e.remote_address = raw(local.find(':') == std::string_view::npos ? "198.51.100.9" : "2001:db8::9");
  e.remote_port = 53;
  e.size = size;
  e.process_id = 4321;
  return e;
}

// Tables of the test's own, handed to the callbacks through the record.
struct Tables {
  UdpEndpointBytesLock udp{UdpEndpointBytes(kUdpEndpointCapacity)};
  std::atomic<std::uint64_t> udp_events{0};
  ProcessNameCacheLock processes{init_process_name_cache()};
  common::ManualClock clock;
  DosDeviceMap devices{{"\\Device\\HarddiskVolume3", "C:"}};
  EtwHostTables view{&udp, &udp_events, &processes, &clock, &devices};

  void feed(const etw::EventMessage& m) {
    auto record = etw::LocalEventRecord::make(m, &view);
    ASSERT_TRUE(record.has_value());
    on_etw_host_event(record->get());
  }
  void feed(const etw::KernelUdpEvent& e) { feed(etw::kernel_udp_event_message(e)); }
  void start(std::uint32_t pid, std::uint32_t parent, std::u16string image) {
    feed(etw::kernel_process_start_message({pid, parent, std::move(image)}));
  }
  void stop(std::uint32_t pid, std::optional<std::u16string> image = std::nullopt) {
    feed(etw::kernel_process_stop_message({pid, 0, std::move(image)}));
  }
  std::optional<std::uint64_t> bytes(std::string_view address, std::uint16_t port) {
    return udp.lock()->lookup(UdpEndpoint{ip(address), port});
  }
  std::optional<ProcessNameEntry> entry(std::uint32_t pid) {
    auto guard = processes.lock();
    auto it = guard->entries.find(pid);
    if (it == guard->entries.end()) return std::nullopt;
    return it->second;
  }
  std::uint64_t now_ms() const { return static_cast<std::uint64_t>(clock.wall_ms()); }
};

// ---- UDP bytes ------------------------------------------------------------------

TEST(EtwHostUdp, SentAndReceivedBytesAreSummedPerLocalEndpoint) {
  Tables t;
  t.feed(udp(etw::UdpDirection::Sent, "192.168.1.5", 5353, 100));
  t.feed(udp(etw::UdpDirection::Received, "192.168.1.5", 5353, 50));
  t.feed(udp(etw::UdpDirection::Sent, "fe80::1", 5353, 7));
  t.feed(udp(etw::UdpDirection::Received, "fe80::1", 5353, 8));
  t.feed(udp(etw::UdpDirection::Sent, "192.168.1.5", 5354, 1));

  EXPECT_EQ(t.bytes("192.168.1.5", 5353), 150u);
  EXPECT_EQ(t.bytes("fe80::1", 5353), 15u);
  EXPECT_EQ(t.bytes("192.168.1.5", 5354), 1u);
  // The local end, never the wildcard or the remote end.
  EXPECT_EQ(t.bytes("0.0.0.0", 5353), std::nullopt);
  EXPECT_EQ(t.bytes("198.51.100.9", 53), std::nullopt);
  EXPECT_EQ(t.udp_events.load(), 5u);
}

TEST(EtwHostUdp, EndpointsPastTheBoundAreCountedButNotRecorded) {
  Tables t;
  for (std::uint32_t i = 0; i < kUdpEndpointCapacity; ++i) {
    etw::KernelUdpEvent e = udp(etw::UdpDirection::Sent, "10.0.0.1", 0, 1);
    e.local_address = {10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                       static_cast<std::uint8_t>(i)};
    e.local_port = 1000;
    t.feed(e);
  }
  t.feed(udp(etw::UdpDirection::Sent, "192.0.2.1", 9, 40));
  EXPECT_EQ(t.udp.lock()->size(), kUdpEndpointCapacity);
  EXPECT_EQ(t.bytes("192.0.2.1", 9), std::nullopt);
  EXPECT_EQ(t.udp_events.load(), kUdpEndpointCapacity + 1);
  // Endpoints already held go on counting.
  t.feed(udp(etw::UdpDirection::Received, "10.0.0.0", 1000, 2));
  EXPECT_EQ(t.bytes("10.0.0.0", 1000), 3u);
}

TEST(EtwHostUdp, CountsStopAtTheLargestValue) {
  UdpEndpointBytes table(2);
  const UdpEndpoint endpoint{ip("192.0.2.1"), 53};
  ASSERT_TRUE(table.add(endpoint, UINT64_MAX - 5));
  EXPECT_TRUE(table.add(endpoint, 5));
  EXPECT_EQ(table.lookup(endpoint), UINT64_MAX);
  EXPECT_TRUE(table.add(endpoint, 4'000'000'000u));
  EXPECT_EQ(table.lookup(endpoint), UINT64_MAX);
}

TEST(EtwHostUdp, EventsWhosePropertiesCannotBeReadAreDropped) {
  struct Case {
    const char* what;
    std::function<void(etw::EventMessage&)> spoil;
  };
  const Case cases[] = {
      {"no size", [](auto& m) { etw::remove_property(m, u"size"); }},
      {"size of 64 bits",
       [](auto& m) {
         etw::remove_property(m, u"size");
         m.properties.push_back(etw::uint64_property(u"size", 10));
       }},
      {"no local address", [](auto& m) { etw::remove_property(m, u"saddr"); }},
      {"address of 5 bytes",
       [](auto& m) {
         etw::remove_property(m, u"saddr");
         const std::uint8_t five[] = {1, 2, 3, 4, 5};
         m.properties.push_back(etw::binary_property(u"saddr", five));
       }},
      {"no local port", [](auto& m) { etw::remove_property(m, u"sport"); }},
      {"port of 32 bits",
       [](auto& m) {
         etw::remove_property(m, u"sport");
         m.properties.push_back(etw::uint32_property(u"sport", 53));
       }},
      {"another event id", [](auto& m) { m.descriptor.Id = 44; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tables t;
    auto m = etw::kernel_udp_event_message(udp(etw::UdpDirection::Sent, "192.168.1.5", 5353, 10));
    c.spoil(m);
    t.feed(m);
    EXPECT_EQ(t.udp_events.load(), 0u);
    EXPECT_EQ(t.udp.lock()->size(), 0u);
  }
}

TEST(EtwHostUdp, APoisonedTableDropsTheEventAndTheLookUpAnswersNone) {
  Tables t;
  t.feed(udp(etw::UdpDirection::Sent, "192.168.1.5", 5353, 10));
  t.udp.poison();
  t.feed(udp(etw::UdpDirection::Sent, "192.168.1.5", 5353, 10));
  t.udp.clear_poison();
  EXPECT_EQ(t.bytes("192.168.1.5", 5353), 10u);
  EXPECT_EQ(t.udp_events.load(), 2u);
}

// ---- processes ------------------------------------------------------------------

TEST(EtwHostProcesses, StartsAndStopsKeepPathsOfExitedProcesses) {
  Tables t;
  t.start(100, 4, u"\\Device\\HarddiskVolume3\\Windows\\notepad.exe");
  EXPECT_EQ(t.entry(100), (ProcessNameEntry{ProcessNameEntry::State::Running, 0, "C:\\Windows\\notepad.exe", 4}));

  t.clock.advance(5s);
  t.stop(100);
  EXPECT_EQ(t.entry(100),
            (ProcessNameEntry{ProcessNameEntry::State::Exited, t.now_ms(), "C:\\Windows\\notepad.exe", 4}));
  EXPECT_EQ(lookup_process_name(t.processes, 100), "C:\\Windows\\notepad.exe");

  // The pid is reused: the new start replaces the old entry.
  t.start(100, 8, u"\\Device\\HarddiskVolume9\\tools\\curl.exe");
  EXPECT_EQ(t.entry(100),
            (ProcessNameEntry{ProcessNameEntry::State::Running, 0, "\\Device\\HarddiskVolume9\\tools\\curl.exe", 8}));
}

TEST(EtwHostProcesses, EventsWithMissingPropertiesFollowTheirRules) {
  Tables t;
  auto no_image = etw::kernel_process_start_message({200, 1, u"C:\\a.exe"});
  etw::remove_property(no_image, u"ImageName");
  t.feed(no_image);
  EXPECT_EQ(t.entry(200), std::nullopt);

  auto no_pid = etw::kernel_process_start_message({201, 1, u"C:\\a.exe"});
  etw::remove_property(no_pid, u"ProcessID");
  t.feed(no_pid);
  EXPECT_EQ(t.entry(201), std::nullopt);

  auto no_parent = etw::kernel_process_start_message({202, 1, u"C:\\b.exe"});
  etw::remove_property(no_parent, u"ParentProcessID");
  t.feed(no_parent);
  EXPECT_EQ(t.entry(202)->parent_pid, 0u);

  // A stop of an unknown process is kept only when it names its image.
  t.stop(300);
  EXPECT_EQ(t.entry(300), std::nullopt);
  t.stop(301, u"\\Device\\HarddiskVolume3\\x.exe");
  EXPECT_EQ(t.entry(301), (ProcessNameEntry{ProcessNameEntry::State::Exited, t.now_ms(), "C:\\x.exe", 0}));
}

TEST(EtwHostProcesses, AFullCacheOfRunningProcessesRefusesNewStarts) {
  Tables t;
  for (std::uint32_t pid = 1; pid <= kProcessNameCacheCapacity; ++pid) t.start(pid, 0, u"C:\\p.exe");
  t.start(999'999, 0, u"C:\\new.exe");
  EXPECT_EQ(lookup_process_name(t.processes, 999'999), std::nullopt);
  // A reused pid is still replaced in place.
  t.start(7, 0, u"C:\\reused.exe");
  EXPECT_EQ(lookup_process_name(t.processes, 7), "C:\\reused.exe");
  // Once one has exited, a new start takes its place.
  t.stop(9);
  t.start(999'999, 0, u"C:\\new.exe");
  EXPECT_EQ(lookup_process_name(t.processes, 999'999), "C:\\new.exe");
  EXPECT_EQ(lookup_process_name(t.processes, 9), std::nullopt);
  EXPECT_EQ(t.processes.lock()->entries.size(), kProcessNameCacheCapacity);
}

TEST(ProcessNameCacheAdmission, ExitedEntriesMakeRoomRunningOnesNever) {
  using State = ProcessNameEntry::State;
  constexpr std::uint64_t now = 10'000'000;
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, ProcessNameEntry>> entries;  // capacity 3
    bool granted;
    std::vector<std::uint32_t> left;
  };
  auto running = [](std::uint32_t pid) { return std::pair{pid, ProcessNameEntry{State::Running, 0, "r", 0}}; };
  auto exited = [](std::uint32_t pid, std::uint64_t at) {
    return std::pair{pid, ProcessNameEntry{State::Exited, at, "e", 0}};
  };
  const Case cases[] = {
      {"below capacity", {running(1), exited(2, 0)}, true, {1, 2}},
      {"old exits dropped, recent kept",
       {exited(1, now - 180'000), exited(2, now - 179'999), exited(3, now - 500'000)},
       true,
       {2}},
      {"only a recent exit: it goes", {running(1), exited(2, now - 1), running(3)}, true, {1, 3}},
      {"all running: refused", {running(1), running(2), running(3)}, false, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessNameCache cache;
    cache.capacity = 3;
    for (const auto& [pid, e] : c.entries) cache.entries.emplace(pid, e);
    EXPECT_EQ(process_cache_make_room(cache, now), c.granted);
    std::vector<std::uint32_t> left;
    for (const auto& [pid, e] : cache.entries) left.push_back(pid);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
}

TEST(ProcessNameCacheLookup, PoisonedLockAnswersNoneAndWritersDrop) {
  Tables t;
  t.start(5, 0, u"C:\\a.exe");
  t.processes.poison();
  EXPECT_EQ(lookup_process_name(t.processes, 5), std::nullopt);
  t.start(6, 0, u"C:\\b.exe");
  t.processes.clear_poison();
  EXPECT_EQ(lookup_process_name(t.processes, 5), "C:\\a.exe");
  EXPECT_EQ(lookup_process_name(t.processes, 6), std::nullopt);
}

TEST(ProcessNameCacheLookup, TheEngineHookAnswersFromTheProcessWideCache) {
  // Before anything was written the process-wide cache answers none.
  EXPECT_EQ(lookup_process_name(4'000'123), std::nullopt);
  install_process_name_hook();
  {
    auto cache = lock_process_name_cache();
    process_cache_insert(*cache, 4'000'123, ProcessNameEntry{ProcessNameEntry::State::Exited, 1, "C:\\gone.exe", 0});
  }
  EXPECT_EQ(interception::process_name_hook_fallback()(4'000'123), "C:\\gone.exe");
  EXPECT_EQ(interception::process_name_hook_lookup(4'000'124), std::nullopt);
  // The cell is set once: a second hook is dropped.
  EXPECT_FALSE(interception::set_process_name_hook([](std::uint32_t) { return std::optional<std::string>("x"); }));
}

// ---- path translation -------------------------------------------------------------

TEST(NtPathToDosPath, TheFirstDevicePrefixFollowedByABackslashBecomesItsDrive) {
  const DosDeviceMap devices{{"\\Device\\HarddiskVolume3", "C:"}, {"\\Device\\HarddiskVolume30", "D:"}};
  const std::pair<const char*, const char*> cases[] = {
      {"\\Device\\HarddiskVolume3\\Windows\\notepad.exe", "C:\\Windows\\notepad.exe"},
      {"\\DEVICE\\harddiskvolume3\\x.exe", "C:\\x.exe"},
      {"\\Device\\HarddiskVolume30\\a.exe", "D:\\a.exe"},
      {"\\Device\\HarddiskVolume3", "\\Device\\HarddiskVolume3"},
      {"\\Device\\HarddiskVolume3\\", "C:\\"},
      {"\\Device\\HarddiskVolume9\\a.exe", "\\Device\\HarddiskVolume9\\a.exe"},
      {"/usr/bin/curl", "/usr/bin/curl"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(nt_path_to_dos_path(devices, in), out) << in;
}

TEST(NtPathToDosPath, TheDeviceMapKeepsLettersThatMapInLetterOrder) {
  const auto map = build_dos_device_map([](char letter) -> std::optional<std::string> {
    if (letter == 'C') return "\\Device\\HarddiskVolume3";
    if (letter == 'A') return "\\Device\\Floppy0";
    if (letter == 'B') return "";
    return std::nullopt;
  });
  EXPECT_EQ(map, (DosDeviceMap{{"\\Device\\Floppy0", "A:"}, {"\\Device\\HarddiskVolume3", "C:"}}));
  // On this system no letter maps: paths pass through.
  EXPECT_EQ(nt_path_to_dos_path("/usr/bin/curl"), "/usr/bin/curl");
}

// ---- start -----------------------------------------------------------------------

class EtwHostStart : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUARNEL_ETW_DIR", (scratch_.path() / "etw").string());
    reset_etw_host_for_testing();
  }
  void TearDown() override {
    reset_etw_host_for_testing();
    os::set_elevated_for_testing(std::nullopt);
  }

  static void start_session(const char16_t* name) {
    etw::SessionPropertiesBlock block;
    etw::TraceHandle h = 0;
    ASSERT_EQ(etw::start_trace(&h, name, block.get()), etw::kErrorSuccess);
  }
  static bool session_exists(const char* stem) {
    return std::filesystem::exists(etw::session_record_path(stem));
  }
  // Waits (bounded) for a condition on state the consumer thread changes.
  template <typename Fn>
  static bool wait_for(Fn&& done) {
    return common::testing::eventually(std::forward<Fn>(done), common::testing::kHangGuard, 1ms);
  }

  ScratchDir scratch_;
  ScopedEnv env_;
};

TEST_F(EtwHostStart, NotElevatedWarnsOnceAndStaysOff) {
  os::set_elevated_for_testing(false);
  LogCapture logs(common::LogLevel::Trace);
  start_etw_host();
  start_etw_host();
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[etw-host] warn: not elevated — UDP bytes stay n/a, short-lived PID attribution off "
                              "(honest)"}));
  EXPECT_FALSE(etw_host_live());
  EXPECT_FALSE(session_exists("QuarnelEtw"));
}

TEST_F(EtwHostStart, FailuresAreLoggedWithTheirHintAndNeverRetried) {
  os::set_elevated_for_testing(true);
  const std::pair<etw::Status, const char*> cases[] = {
      {etw::kErrorAlreadyExists,
       "[etw-host] warn: session start failed (StartTraceW failed: Windows error 183 (ERROR_ALREADY_EXISTS)) (stale "
       "session present — check prior sweep) — UDP bytes stay n/a, PID attribution stays OS-only"},
      {etw::kErrorNoSystemResources,
       "[etw-host] warn: session start failed (StartTraceW failed: Windows error 1450 (ERROR_NO_SYSTEM_RESOURCES)) "
       "(ETW session pool full — run `tracelog -l` as admin to audit open sessions) — UDP bytes stay n/a, PID "
       "attribution stays OS-only"},
      {etw::kErrorAccessDenied,
       "[etw-host] warn: session start failed (StartTraceW failed: Windows error 5 (ERROR_ACCESS_DENIED)) — UDP "
       "bytes stay n/a, PID attribution stays OS-only"},
  };
  for (const auto& [status, line] : cases) {
    reset_etw_host_for_testing();
    LogCapture logs(common::LogLevel::Trace);
    etw::inject_start_trace_failure(kEtwHostSessionName, status);
    start_etw_host();
    start_etw_host();  // the flag stays set: no second attempt
    EXPECT_EQ(logs.lines(), std::vector<std::string>{line});
    EXPECT_FALSE(etw_host_live());
    EXPECT_FALSE(session_exists("QuarnelEtw"));
  }
}

TEST_F(EtwHostStart, StaleSessionsAreStoppedAndKernelEventsReachTheTables) {
  os::set_elevated_for_testing(true);
  start_session(kEtwHostSessionName);
  start_session(kLegacyUdpSessionName);
  LogCapture logs(common::LogLevel::Trace);
  start_etw_host();
  ASSERT_TRUE(etw_host_live());
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[etw-host] info: Kernel-Network + Kernel-Process session live — real UDP byte "
                              "accounting + short-lived PID attribution on"}));
  EXPECT_FALSE(session_exists("QuarnelUdpBytes"));
  ASSERT_TRUE(wait_for([] { return etw::consumer_attached(kEtwHostSessionName); }));

  const std::uint64_t events_before = udp_events_total();
  ASSERT_EQ(etw::publish_kernel_udp_event(udp(etw::UdpDirection::Sent, "203.0.113.77", 40'001, 100))->delivered, 1u);
  ASSERT_EQ(etw::publish_kernel_udp_event(udp(etw::UdpDirection::Received, "203.0.113.77", 40'001, 50))->delivered,
            1u);
  // Pids above the kernel's largest, so the machine's own processes (which
  // the kernel also reports here when this runs as root) cannot collide.
  static constexpr std::uint32_t kPid = 0x7FFF'0001;
  ASSERT_EQ(etw::publish_kernel_process_start({kPid, 1, u"/opt/short-lived"})->delivered, 1u);
  ASSERT_EQ(etw::publish_kernel_process_stop({kPid, 0, std::nullopt})->delivered, 1u);

  ASSERT_TRUE(wait_for([] { return lookup_udp_endpoint_bytes(ip("203.0.113.77"), 40'001) == 150u; }));
  EXPECT_GE(udp_events_total(), events_before + 2);
  ASSERT_TRUE(wait_for([] {
    auto cache = lock_process_name_cache();
    auto it = cache->entries.find(kPid);
    return it != cache->entries.end() && it->second.state == ProcessNameEntry::State::Exited;
  }));
  EXPECT_EQ(lookup_process_name(kPid), "/opt/short-lived");

  // A later start does nothing, and the running session is not disturbed.
  start_etw_host();
  EXPECT_TRUE(etw::consumer_attached(kEtwHostSessionName));
}

TEST_F(EtwHostStart, AsRootTheMachinesRealProcessesAreAttributed) {
  if (!os::is_elevated_probe()) GTEST_SKIP() << "the kernel's process connector needs root";
  if (!os::ProcConnector::open()) GTEST_SKIP() << "no process connector in this network namespace";
  os::set_elevated_for_testing(true);
  start_etw_host();
  ASSERT_TRUE(etw_host_live());
  ASSERT_TRUE(wait_for([] { return etw::consumer_attached(kEtwHostSessionName); }));
  // A child that lives until we close its input, then exits: afterwards the
  // system cannot name it any more, the cache still can.
  int feed[2];
  ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, feed[0], 0);
  char arg0[] = "cat";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, "/bin/cat", &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(feed[0]);
  ASSERT_EQ(spawned, 0);
  const auto pid = static_cast<std::uint32_t>(child);
  const auto state_is = [pid](ProcessNameEntry::State state) {
    return wait_for([pid, state] {
      auto cache = lock_process_name_cache();
      auto it = cache->entries.find(pid);
      return it != cache->entries.end() && it->second.state == state &&
             std::filesystem::path(it->second.image_path).filename() == "cat";
    });
  };
  const bool seen_running = state_is(ProcessNameEntry::State::Running);
  ::close(feed[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(seen_running);
  ASSERT_TRUE(state_is(ProcessNameEntry::State::Exited));
  EXPECT_FALSE(os::read_proc_image_path("/proc", pid).has_value());
}

}  // namespace
}  // namespace quarnel::bridge::etw_host_test
