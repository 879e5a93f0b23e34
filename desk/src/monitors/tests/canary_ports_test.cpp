#include "monitors/canary_ports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "common/testing/thread_census.h"
#include "monitors/tests/monitor_test_support.h"

namespace quarnel::monitors {
namespace {

using common::testing::threads_named;
using testing::eventually;
using testing::free_port;
using testing::knock;

std::string thread_name(std::uint16_t port) { return "canary:" + std::to_string(port); }

class Canaries : public ::testing::Test {
 protected:
  std::shared_ptr<state::SharedShellState> shell_ = std::make_shared<state::SharedShellState>();
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  CanaryRegistry registry_{shell_, clock_};
};

TEST_F(Canaries, ATouchIsCountedAndWrittenToTheRingAndReArmingKeepsTheCounters) {
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  auto armed = registry_.arm(std::vector<std::uint16_t>{port});
  ASSERT_TRUE(armed.has_value());
  EXPECT_EQ(*armed, (CanaryStatus{true, {state::CanaryStatusRow{port, true, std::nullopt, 0, std::nullopt, std::nullopt}}}));
  EXPECT_EQ(threads_named(thread_name(port)), 1u);

  ASSERT_TRUE(knock(port));
  ASSERT_TRUE(eventually([&] { return registry_.status().rows.at(0).touches == 1; }));
  const auto row = registry_.status().rows.at(0);
  EXPECT_EQ(row.last_peer, "127.0.0.1");
  EXPECT_EQ(row.last_touch_ms, 1'700'000'000'000u);
  ASSERT_TRUE(eventually([&] { return shell_->lock()->recent_events.size() == 1; }));
  {
    auto s = shell_->lock();
    const auto& e = s->recent_events.front();
    EXPECT_EQ(e, canary_event(port, "127.0.0.1", 1'700'000'000'000));
    EXPECT_EQ(e.verdict, "Drop");
    EXPECT_EQ(e.dst_ip, "canary");
    EXPECT_EQ(e.dst_port, port);
    EXPECT_EQ(e.src_port, std::nullopt);
    EXPECT_EQ(e.process_name, "canary tripwire :" + std::to_string(port));
    EXPECT_EQ(e.timestamp, "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(s->stats.log_buffer_len, 1u);
  }

  // Arming the same port again changes nothing and starts no second thread.
  armed = registry_.arm(std::vector<std::uint16_t>{port});
  ASSERT_TRUE(armed.has_value());
  EXPECT_EQ(armed->rows.size(), 1u);
  EXPECT_EQ(armed->rows[0].touches, 1u);
  EXPECT_EQ(threads_named(thread_name(port)), 1u);

  // Disarm ends the listener and frees the port; the disarm itself is no touch.
  EXPECT_EQ(registry_.disarm(), CanaryStatus{});
  EXPECT_EQ(threads_named(thread_name(port)), 0u);
  EXPECT_EQ(registry_.status(), CanaryStatus{});
  EXPECT_FALSE(knock(port));
  EXPECT_EQ(shell_->lock()->recent_events.size(), 1u);
}

TEST_F(Canaries, APeerOnAnotherAddressIsNamedByThatAddress) {
  const auto address = testing::own_external_address();
  if (!address) {
    GTEST_SKIP() << "no IPv4 address other than loopback on this machine";
  }
  const std::uint16_t port = free_port();
  ASSERT_TRUE(registry_.arm(std::vector<std::uint16_t>{port}).has_value());
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = *address;
  to.sin_port = htons(port);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &*address, text, sizeof text);
  ASSERT_TRUE(eventually([&] { return registry_.status().rows.at(0).touches == 1; }));
  EXPECT_EQ(registry_.status().rows.at(0).last_peer, std::string(text));
  ASSERT_TRUE(eventually([&] { return shell_->lock()->recent_events.size() == 1; }));
  EXPECT_EQ(shell_->lock()->recent_events.front().src_ip, std::string(text));
  (void)registry_.disarm();
}

TEST_F(Canaries, APortInUseGivesAnUnarmedEntryThatALaterArmingReplaces) {
  testing::LoopbackListener busy;  // 127.0.0.1 only: 0.0.0.0 at the same port cannot bind
  ASSERT_NE(busy.port, 0);
  const std::uint16_t other = free_port();
  auto status = registry_.arm(std::vector<std::uint16_t>{busy.port});
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->enabled);
  ASSERT_EQ(status->rows.size(), 1u);
  EXPECT_FALSE(status->rows[0].armed);
  ASSERT_TRUE(status->rows[0].error.has_value());
  EXPECT_TRUE(status->rows[0].error->starts_with("port in use \u2014 not armed (")) << *status->rows[0].error;
  EXPECT_EQ(threads_named(thread_name(busy.port)), 0u);

  status = registry_.arm(std::vector<std::uint16_t>{other});
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->enabled);

  // Once the other program lets go, the failed entry is replaced at the end.
  busy.fd.reset();
  status = registry_.arm(std::vector<std::uint16_t>{busy.port});
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->rows.size(), 2u);
  EXPECT_EQ(status->rows[0].port, other);
  EXPECT_EQ(status->rows[1], (state::CanaryStatusRow{busy.port, true, std::nullopt, 0, std::nullopt, std::nullopt}));
  (void)registry_.disarm();
  EXPECT_EQ(threads_named(thread_name(busy.port)), 0u);
  EXPECT_EQ(threads_named(thread_name(other)), 0u);
}

// Port 0 lets the system choose: the row, the thread and the touches all
// name the port it chose, and the disarm still stops it.
TEST_F(Canaries, PortZeroReportsThePortItBound) {
  auto status = registry_.arm(std::vector<std::uint16_t>{0});
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->enabled);
  ASSERT_EQ(status->rows.size(), 1u);
  const std::uint16_t bound = status->rows[0].port;
  EXPECT_NE(bound, 0);
  EXPECT_EQ(registry_.bound_port(bound), bound);
  EXPECT_EQ(threads_named(thread_name(bound)), 1u);
  EXPECT_EQ(threads_named("canary:0"), 0u);
  ASSERT_TRUE(knock(bound));
  ASSERT_TRUE(eventually([&] { return registry_.status().rows.at(0).touches == 1; }));
  ASSERT_TRUE(eventually([&] { return shell_->lock()->recent_events.size() == 1; }));
  EXPECT_EQ(shell_->lock()->recent_events.front(), canary_event(bound, "127.0.0.1", 1'700'000'000'000));
  (void)registry_.disarm();
  EXPECT_EQ(threads_named(thread_name(bound)), 0u);
  EXPECT_FALSE(knock(bound));
}

// A scan of thousands of connections leaves the user's events in the ring:
// the peer's first touch is an entry, the rest are counted and written as
// one entry when the minute is over; the counts add up to the touches.
TEST_F(Canaries, AConnectionFloodIsFoldedIntoACount) {
  {
    auto s = shell_->lock();
    for (int i = 0; i < 1000; ++i) {
      state::FlowLogEntry e;
      e.process_name = "user app " + std::to_string(i);
      s->recent_events.push_back(std::move(e));
    }
  }
  auto status = registry_.arm(std::vector<std::uint16_t>{0});
  ASSERT_TRUE(status.has_value());
  const std::uint16_t port = status->rows.at(0).port;
  constexpr std::uint32_t kTouches = 20'000;
  const auto started = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < kTouches; ++i) {
    ASSERT_TRUE(knock(port)) << i;
    // Keep within the listen backlog, so no connection waits for a SYN retry.
    if (i % 64 == 63) {
      ASSERT_TRUE(eventually([&] { return registry_.status().rows.at(0).touches + 64 > i; }));
    }
  }
  ASSERT_TRUE(eventually([&] { return registry_.status().rows.at(0).touches == kTouches; }));
  const auto took = std::chrono::steady_clock::now() - started;
  const auto canary_entries = [&] {
    std::vector<state::FlowLogEntry> out;
    auto s = shell_->lock();
    for (const auto& e : s->recent_events)
      if (e.dst_ip == "canary") out.push_back(e);
    return out;
  };
  EXPECT_EQ(canary_entries().size(), 1u);
  // The minute ends: one entry with the count of the rest.
  clock_->advance(std::chrono::seconds(61));
  ASSERT_TRUE(eventually([&] { return canary_entries().size() == 2; }));
  const auto entries = canary_entries();
  EXPECT_EQ(entries[0].packets_total, std::nullopt);
  EXPECT_EQ(entries[1].src_ip, "127.0.0.1");
  EXPECT_EQ(entries[1].dst_port, port);
  EXPECT_EQ(entries[1].packets_total, kTouches - 1);
  std::size_t user = 0;
  for (const auto& e : shell_->lock()->recent_events) user += e.process_name.starts_with("user app ");
  EXPECT_EQ(user, 1000u);
  std::cout << "[ figures  ] " << kTouches << " canary touches in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms: " << entries.size()
            << " ring entries, all 1000 other events kept\n";

  // Touches counted when the listener stops are written then.
  ASSERT_TRUE(knock(port));
  ASSERT_TRUE(knock(port));
  ASSERT_TRUE(eventually([&] { return registry_.status().rows.at(0).touches == kTouches + 2; }));
  (void)registry_.disarm();
  const auto last = canary_entries();
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(last[3].packets_total, 1u);
}

TEST_F(Canaries, TooManyPortsAreRefusedWhole) {
  std::vector<std::uint16_t> ports;
  for (std::uint16_t p = 1; p <= kMaxCanaryPorts + 1; ++p) ports.push_back(p);
  const auto refused = registry_.arm(ports);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "too many canary ports: at most 64 may be armed at once");
  EXPECT_EQ(registry_.status(), CanaryStatus{});

  // The limit counts the ports already armed too.
  const std::uint16_t first = free_port();
  ASSERT_TRUE(registry_.arm(std::vector<std::uint16_t>{first}).has_value());
  std::vector<std::uint16_t> more;
  for (std::uint16_t p = 1; more.size() < kMaxCanaryPorts; ++p)
    if (p != first) more.push_back(p);
  EXPECT_FALSE(registry_.arm(more).has_value());
  EXPECT_EQ(registry_.status().rows.size(), 1u);
  (void)registry_.disarm();
}

TEST_F(Canaries, NoPortsMeansTheDefaultsInTheirOrder) {
  const auto status = registry_.arm(std::nullopt);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->rows.size(), 3u);
  // Another program may hold one of them on this machine; the order stands.
  EXPECT_EQ(status->rows[0].port, 3390);
  EXPECT_EQ(status->rows[1].port, 4450);
  EXPECT_EQ(status->rows[2].port, 8899);
  EXPECT_EQ(registry_.arm(std::vector<std::uint16_t>{}).value().rows.size(), 3u);
  (void)registry_.disarm();
  for (const std::uint16_t p : kDefaultCanaryPorts) EXPECT_EQ(threads_named(thread_name(p)), 0u);
}

TEST_F(Canaries, APoisonedShellLockStillCountsTheTouchButWritesNoEvent) {
  const std::uint16_t port = free_port();
  ASSERT_TRUE(registry_.arm(std::vector<std::uint16_t>{port}).has_value());
  shell_->poison();
  ASSERT_TRUE(knock(port));
  ASSERT_TRUE(eventually([&] { return registry_.status().rows.at(0).touches == 1; }));
  (void)registry_.disarm();  // joins the listener: its write is over
  shell_->clear_poison();
  EXPECT_TRUE(shell_->lock()->recent_events.empty());
}

TEST_F(Canaries, DestroyingTheRegistryStopsItsListeners) {
  const std::uint16_t port = free_port();
  {
    CanaryRegistry registry(shell_, clock_);
    ASSERT_TRUE(registry.arm(std::vector<std::uint16_t>{port}).has_value());
    EXPECT_EQ(threads_named(thread_name(port)), 1u);
  }
  EXPECT_EQ(threads_named(thread_name(port)), 0u);
}

TEST(CanaryAnswer, StatusJsonKeepsTheRowOrderAndNulls) {
  const CanaryStatus status{true,
                            {state::CanaryStatusRow{3390, true, std::nullopt, 2, "10.0.0.9", 1700000000000},
                             state::CanaryStatusRow{4450, false, "port in use \u2014 not armed (x)", 0, std::nullopt,
                                                    std::nullopt}}};
  EXPECT_EQ(respond_canary_status(status),
            R"({"enabled":true,"rows":[{"port":3390,"armed":true,"error":null,"touches":2,"last_peer":"10.0.0.9",)"
            R"("last_touch_ms":1700000000000},{"port":4450,"armed":false,"error":)"
            "\"port in use \u2014 not armed (x)\","
            R"("touches":0,"last_peer":null,"last_touch_ms":null}]})");
  EXPECT_EQ(canary_event(8899, std::nullopt, 0).src_ip, "unknown");
}

}  // namespace
}  // namespace quarnel::monitors
