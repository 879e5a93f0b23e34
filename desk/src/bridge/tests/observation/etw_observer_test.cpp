// The ETW status task on virtual time, and the ETW DNS observer with the
// real zephran-core library: a missing library, a trace that fails after
// loading, and DNS-client events reaching the map whose growth the status
// task announces.
#include "bridge/observation/etw_observer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "bootstrap/tests/virtual_time.h"
#include "bridge/observation/etw_status.h"
#include "bridge/tests/recording_sink.h"
#include "common/testing/eventually.h"
#include "common/json_writer.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "core/domain_maps.h"
#include "interception/etw_dns_listener.h"
#include "os/etw_provider.h"
#include "os/etw_session.h"
#include "os/shared_library.h"

namespace quarnel::bridge::etw_observer_test {
namespace {

using namespace std::chrono_literals;
using bootstrap::testing::VirtualTime;
using common::testing::LogCapture;
using common::testing::ScopedEnv;
using common::testing::ScratchDir;
using testing::RecordingSink;

constexpr char16_t kDnsSessionName[] = u"ZephranDNSEventListener";

std::string json(const state::EtwStatus& s) {
  common::JsonWriter out;
  state::serialize_etw_status(out, s);
  return out.take();
}

state::EtwStatus counted(std::uint64_t total, std::uint64_t last_ms) {
  state::EtwStatus s = init_etw_status();
  s.dns_events_total = total;
  s.last_event_ms = last_ms;
  return s;
}

// ---- status task -------------------------------------------------------------------

// Runs the task for one tick per entry of `sizes` (none: no map published)
// and returns the wall-clock milliseconds of each tick.
std::vector<std::uint64_t> run_ticks(const std::vector<std::optional<std::size_t>>& sizes, EtwStatusLock& record,
                                     const std::shared_ptr<RecordingSink>& sink) {
  VirtualTime vt;
  std::vector<std::uint64_t> tick_ms;
  EtwStatusTaskInputs in;
  in.ui = sink;
  in.timing = vt.timing();
  in.record = &record;
  in.map_size = [&] {
    tick_ms.push_back(static_cast<std::uint64_t>(vt.clock->wall_ms()));
    return sizes.at(vt.sleeps.size());
  };
  common::CancellationToken stop;
  in.stop = stop;
  vt.on_sleep = [&](std::size_t n) {
    if (n + 1 == sizes.size()) stop.cancel();
  };
  bootstrap::testing::run_to_end(run_etw_status_task(std::move(in)));
  EXPECT_EQ(vt.sleeps, std::vector<std::chrono::nanoseconds>(sizes.size(), 1s));
  return tick_ms;
}

TEST(EtwStatusTask, AnnouncesGrowthOnceWithThatTicksTime) {
  struct Case {
    const char* what;
    std::vector<std::optional<std::size_t>> sizes;
    // (count, index of the tick whose time is last_event_ms) of each event
    std::vector<std::pair<std::size_t, std::size_t>> events;
    std::pair<std::size_t, std::optional<std::size_t>> final_record;  // count, tick of last_event_ms
  };
  const Case cases[] = {
      {"no map published yet", {std::nullopt, std::nullopt, std::nullopt}, {}, {0, std::nullopt}},
      {"a filled map at the first tick, then no growth", {5, 5, 5}, {{5, 0}}, {5, 0}},
      {"growth by one between ticks", {0, 0, 1, 1}, {{1, 2}}, {1, 2}},
      {"a map published late", {std::nullopt, 3, 4}, {{3, 1}, {4, 2}}, {4, 2}},
      {"shrinking is silent, growth past the last count speaks",
       {6, 2, 3, 3},
       {{6, 0}, {3, 2}},
       {3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EtwStatusLock record(init_etw_status());
    auto sink = std::make_shared<RecordingSink>();
    const auto ticks = run_ticks(c.sizes, record, sink);
    ASSERT_EQ(ticks.size(), c.sizes.size());
    std::vector<std::string> expected;
    for (const auto& [count, tick] : c.events) expected.push_back(json(counted(count, ticks[tick])));
    EXPECT_EQ(sink->payloads("etw-status"), expected);
    EXPECT_EQ(sink->events().size(), expected.size());
    const auto& [count, tick] = c.final_record;
    EXPECT_EQ(snapshot_etw_status(record), counted(count, tick ? ticks[*tick] : 0));
  }
}

TEST(EtwStatusTask, APoisonedRecordIsLeftAloneButGrowthIsStillAnnounced) {
  EtwStatusLock record(init_etw_status());
  record.poison();
  auto sink = std::make_shared<RecordingSink>();
  run_ticks({2, 2}, record, sink);
  EXPECT_EQ(sink->payloads("etw-status"), std::vector<std::string>{json(init_etw_status())});
  record.clear_poison();
  EXPECT_EQ(snapshot_etw_status(record), init_etw_status());
}

TEST(EtwStatusRecord, StartsWithTheKernelUdpAccountingPending) {
  EXPECT_EQ(json(init_etw_status()),
            R"({"active":false,"dns_events_total":0,"last_event_ms":0,"last_error":null,)"
            R"("udp_kernel_net_pending":true,"udp_events_total":0})");
}

// ---- observer ----------------------------------------------------------------------

class EtwObserver : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUARNEL_ETW_DIR", etw_dir().string());
  }
  std::filesystem::path etw_dir() const { return scratch_.path() / "etw"; }
  void use_library_directory() {
    env_.set("QUARNEL_PROGRAM_DIR", std::filesystem::path(ZEPHRAN_CORE_LIBRARY).parent_path().string());
  }
  static state::EtwStatus status(bool active, std::optional<std::string> error) {
    state::EtwStatus s = init_etw_status();
    s.active = active;
    s.last_error = std::move(error);
    return s;
  }

  ScratchDir scratch_;
  ScopedEnv env_;
  EtwStatusLock record_{init_etw_status()};
  core::DomainMaps maps_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

TEST_F(EtwObserver, AMissingLibraryLeavesTheStatusInactiveWithTheInitMessage) {
  ScratchDir empty;
  env_.set("QUARNEL_PROGRAM_DIR", empty.path().string());
  const std::string path = (empty.path() / "libzephran-core.so").string();
  LogCapture logs(common::LogLevel::Info);
  run_etw_observer(sink_, record_, maps_);

  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[etw-observer] info: loading DLL '" + path + "'");
  const std::string prefix = "[etw-observer] error: DNS ETW listener init failed: Failed to load ETW DLL: " + path;
  EXPECT_TRUE(lines[1].starts_with(prefix)) << lines[1];
  const std::string suffix = ". Re-launch elevated and ensure " + path + " is on PATH or next to the .exe.";
  EXPECT_TRUE(lines[1].ends_with(suffix)) << lines[1];

  const std::string message = lines[1].substr(std::string("[etw-observer] error: ").size());
  EXPECT_EQ(snapshot_etw_status(record_), status(false, message));
  EXPECT_EQ(sink_->payloads("etw-status"), std::vector<std::string>{json(status(false, message))});
  EXPECT_FALSE(std::filesystem::exists(etw_dir()));
}

TEST_F(EtwObserver, ATraceThatFailsAfterLoadingTurnsTheStatusBackOff) {
  use_library_directory();
  // An ETW directory others may write to is refused: the session cannot start.
  std::filesystem::create_directories(etw_dir());
  ASSERT_EQ(::chmod(etw_dir().c_str(), 0777), 0);
  LogCapture logs(common::LogLevel::Info);
  run_etw_observer(sink_, record_, maps_);

  const std::string message =
      "DNS ETW trace ended: ZP_ETWInitializeSession failed: 0x00000005 (commonly: ERROR_ACCESS_DENIED 0x5 — needs "
      "Administrator).";
  EXPECT_EQ(logs.matching("[etw-observer] error: "), std::vector<std::string>{"[etw-observer] error: " + message});
  EXPECT_EQ(sink_->payloads("etw-status"),
            (std::vector<std::string>{json(status(true, std::nullopt)), json(status(false, message))}));
  EXPECT_EQ(snapshot_etw_status(record_), status(false, message));
}

TEST_F(EtwObserver, DnsEventsReachTheMapAndTheStatusTaskAnnouncesTheGrowth) {
  use_library_directory();
  LogCapture logs(common::LogLevel::Info);
  std::thread observer([this] { run_etw_observer(sink_, record_, maps_); });
  ASSERT_TRUE(common::testing::eventually([] { return os::etw::consumer_attached(kDnsSessionName); }, common::testing::kHangGuard, 1ms));

  for (const os::etw::DnsClientEvent& e : {os::etw::DnsClientEvent{u"example.com", 1234, u"93.184.216.34;"},
                                           os::etw::DnsClientEvent{u"dual.example", 77, u"192.0.2.7, 2001:db8::7"}}) {
    ASSERT_EQ(os::etw::publish_dns_client_event(e)->delivered, 1u);
  }
  // The session stops from outside; the trace ends without an error.
  {
    auto lib = os::SharedLibrary::open(ZEPHRAN_CORE_LIBRARY);
    ASSERT_TRUE(lib.has_value());
    ASSERT_TRUE(interception::etw_stop_old_session(**lib).has_value());
  }
  observer.join();
  EXPECT_EQ(logs.matching("[etw-observer] error"), std::vector<std::string>{});
  EXPECT_EQ(sink_->payloads("etw-status"), std::vector<std::string>{json(status(true, std::nullopt))});
  EXPECT_EQ(maps_.ip.size(), 3u);
  EXPECT_EQ(maps_.pid.size(), 2u);
  EXPECT_FALSE(os::etw::consumer_attached(kDnsSessionName));

  // The status task measures the observer's map.
  VirtualTime vt;
  EtwStatusTaskInputs in;
  in.ui = sink_;
  in.map_size = [this]() -> std::optional<std::size_t> { return maps_.ip.size(); };
  in.timing = vt.timing();
  in.record = &record_;
  common::CancellationToken stop;
  in.stop = stop;
  vt.on_sleep = [&](std::size_t) { stop.cancel(); };
  const auto tick_ms = static_cast<std::uint64_t>(vt.clock->wall_ms());
  bootstrap::testing::run_to_end(run_etw_status_task(std::move(in)));
  state::EtwStatus expected = status(true, std::nullopt);
  expected.dns_events_total = 3;
  expected.last_event_ms = tick_ms;
  EXPECT_EQ(sink_->payloads("etw-status"),
            (std::vector<std::string>{json(status(true, std::nullopt)), json(expected)}));
}

}  // namespace
}  // namespace quarnel::bridge::etw_observer_test
