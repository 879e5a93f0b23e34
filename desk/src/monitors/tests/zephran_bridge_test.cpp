#include "monitors/zephran_bridge.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/testing/log_capture.h"
#include "common/testing/thread_census.h"
#include "monitors/tests/monitor_test_support.h"

namespace quarnel::monitors {
namespace {

using common::testing::LogCapture;
using testing::RecordingSink;

state::CoexistenceStatus cooperative_with(std::string endpoint) {
  state::CoexistenceStatus s = default_coexistence_status();
  s.mode = state::CoexistenceMode::cooperative;
  s.detected.push_back(state::DetectedFirewall{"GlassWire", "glasswire.exe", std::nullopt, 1, false});
  s.detected.push_back(state::DetectedFirewall{"Zephran", "zephran.exe", std::move(endpoint), 1, false});
  return s;
}

class Bridge : public ::testing::Test {
 protected:
  Bridge() {
    deps_.clock = clock_;
    deps_.coexistence = [this] {
      std::lock_guard lock(mu_);
      return coexistence_;
    };
  }
  void set_coexistence(state::CoexistenceStatus s) {
    std::lock_guard lock(mu_);
    coexistence_ = std::move(s);
  }
  state::ZephranBridgeStatus cycle() {
    clock_->advance(std::chrono::seconds(5));
    zephran_bridge_cycle(ui_, cell_, deps_);
    return cell_.snapshot();
  }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::mutex mu_;
  state::CoexistenceStatus coexistence_ = default_coexistence_status();
  ZephranBridgeDeps deps_;
  ZephranBridgeCell cell_;
  RecordingSink ui_;
};

TEST_F(Bridge, EachTransitionIsAnnouncedOnceAndRepeatsOnlyCount) {
  LogCapture log;
  std::optional<testing::LoopbackListener> api(std::in_place);
  const std::string address = "127.0.0.1:" + std::to_string(api->port);

  // Not cooperative: nothing happens at all.
  EXPECT_EQ(cycle(), initial_zephran_bridge_status());
  EXPECT_TRUE(ui_.events().empty());

  // Cooperative and answering: one event and one line.
  set_coexistence(cooperative_with(" http://" + address + "/v1/decisions "));
  auto s = cycle();
  EXPECT_TRUE(s.connected);
  EXPECT_TRUE(s.poller_active);
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_EQ(s.last_check_ms, 1'700'000'010'000u);
  EXPECT_TRUE(s.decision_subscription_pending);
  ASSERT_EQ(ui_.payloads("zephran-bridge-status"),
            std::vector<std::string>{R"({"connected":true,"last_check_ms":1700000010000,"last_error":null,)"
                                     R"("consecutive_failures":0,"poller_active":true,"decision_subscription_pending":true})"});
  // Later cycles only refresh the time.
  s = cycle();
  EXPECT_EQ(s.last_check_ms, 1'700'000'015'000u);
  EXPECT_EQ(ui_.events().size(), 1u);

  // The API stops answering: one event with the error, then silent counting.
  api.reset();
  s = cycle();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.last_error, "connect " + address + ": Connection refused");
  EXPECT_EQ(s.consecutive_failures, 1u);
  EXPECT_EQ(ui_.events().size(), 2u);
  s = cycle();
  s = cycle();
  EXPECT_EQ(s.consecutive_failures, 3u);
  EXPECT_EQ(ui_.events().size(), 2u);

  // The mode leaves cooperative: the fields are cleared, one event, no line.
  set_coexistence(default_coexistence_status());
  s = cycle();
  EXPECT_EQ(s.poller_active, false);
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.consecutive_failures, 0u);
  EXPECT_EQ(s.last_check_ms, 1'700'000'035'000u);
  ASSERT_EQ(ui_.events().size(), 3u);
  EXPECT_EQ(ui_.payloads("zephran-bridge-status").back(),
            R"({"connected":false,"last_check_ms":1700000035000,"last_error":null,"consecutive_failures":0,)"
            R"("poller_active":false,"decision_subscription_pending":true})");
  (void)cycle();
  EXPECT_EQ(ui_.events().size(), 3u);

  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[zephran-bridge] info: status \u2192 connected=true, consecutive_failures=0",
                             "[zephran-bridge] info: status \u2192 connected=false, consecutive_failures=1"}));
}

TEST_F(Bridge, AFailureFromTheFirstCycleIsAnnounced) {
  LogCapture log;
  set_coexistence(cooperative_with("http://127.0.0.1:9"));
  deps_.connect = [](const SocketAddress&) -> common::Result<void> { return common::fail("connection timed out"); };
  const auto s = cycle();
  EXPECT_EQ(s.last_error, "connect 127.0.0.1:9: connection timed out");
  EXPECT_EQ(ui_.events().size(), 1u);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[zephran-bridge] info: status \u2192 connected=false, consecutive_failures=1"});
}

TEST(BridgeEndpoint, OnlyANumericSocketAddressInCooperativeModeCounts) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1:817", "127.0.0.1:817"},
                                         {"wss://[::1]:817/socket", "[::1]:817"},
                                         {"https://127.0.0.1:817/", "127.0.0.1:817"},
                                         {"127.0.0.1:817", "127.0.0.1:817"},
                                         {"http://localhost:817", std::nullopt},
                                         {"http://127.0.0.1", std::nullopt},
                                         {"http://127.0.0.1:70000", std::nullopt},
                                         {"ftp://127.0.0.1:21", std::nullopt}}) {
    const auto got = bridge_endpoint(cooperative_with(c.endpoint));
    EXPECT_EQ(got ? std::optional<std::string>(got->text()) : std::nullopt, c.want) << c.endpoint;
  }
  auto observe = cooperative_with("http://127.0.0.1:817");
  observe.mode = state::CoexistenceMode::observe_alongside;
  EXPECT_FALSE(bridge_endpoint(observe).has_value());
}

TEST(BridgePoller, StartsWithItsLineAndEndsWhenCancelled) {
  LogCapture log;
  RecordingSink ui;
  ZephranBridgeCell cell;
  ZephranBridgeDeps deps;
  deps.coexistence = [] { return default_coexistence_status(); };
  common::CancellationToken stop;
  std::thread poller([&] { run_zephran_bridge_poller(ui, cell, deps, stop, std::chrono::milliseconds(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.cancel();
  poller.join();
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[zephran-bridge] info: poller starting (5s cadence, gates on Cooperative mode)"});
  EXPECT_TRUE(ui.events().empty());
  EXPECT_EQ(snapshot_zephran_bridge_status(), initial_zephran_bridge_status());
}

}  // namespace
}  // namespace quarnel::monitors
