// Process baselines on a manual clock: the warm-up, each reason with its
// points and text, the report threshold, the rate spike, and the bounds.
#include "bridge/detection/process_baselines.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/tests/event_id.h"

namespace quarnel::bridge {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApp = "C:\\Apps\\app.exe";

wire::EnrichedPacketEvent flow(std::string dst, std::uint16_t port, std::optional<std::string> l7 = std::nullopt,
                               std::optional<std::string> path = std::string(kApp)) {
  wire::EnrichedPacketEvent e;
  e.kind = "created";
  e.src = "10.0.0.5:51000";
  e.dst = fmt::format("{}:{}", dst, port);
  e.protocol = "Tcp";
  e.verdict = "Accept";
  e.dst_port = port;
  e.l7_protocol = std::move(l7);
  e.process_path = std::move(path);
  return e;
}

class ProcessBaselinesTest : public ::testing::Test {
 protected:
  // `n` events of the program to one known destination.
  void learn(int n, std::string dst = "203.0.113.1", std::uint16_t port = 443,
             std::optional<std::string> l7 = "Tls") {
    for (int i = 0; i < n; ++i) ASSERT_FALSE(baselines_.observe(flow(dst, port, l7)));
  }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  ProcessBaselines baselines_{clock_};
};

TEST_F(ProcessBaselinesTest, SilentDuringWarmUpThenTheTwentyFirstEventIsScored) {
  // Twenty events, each to a port, address and protocol never seen before.
  for (int i = 0; i < 20; ++i)
    EXPECT_FALSE(baselines_.observe(flow(fmt::format("198.51.100.{}", i), static_cast<std::uint16_t>(1000 + i),
                                         fmt::format("P{}", i))))
        << i;
  clock_->advance(1s);
  const auto a = baselines_.observe(flow("203.0.113.250", 9999, "Ssh"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->score, 90);
  EXPECT_EQ(a->reasons, (std::vector<std::string>{"New destination port: 9999", "New destination IP: 203.0.113.250",
                                                  "New L7 protocol: Ssh"}));
  const std::string payload = anomaly_payload(*a);
  const std::string ms = std::to_string(clock_->wall_ms());
  const auto id = testing::split_event_id(payload, "anom");
  ASSERT_TRUE(id) << payload;
  ASSERT_EQ(id->at_ms, ms);
  EXPECT_EQ(id->rest, R"("process_path":"C:\\Apps\\app.exe","score":90.0,"reasons":["New destination port: 9999",)"
                        R"("New destination IP: 203.0.113.250","New L7 protocol: Ssh"],"src_ip":"10.0.0.5",)"
                        R"("dst_ip":"203.0.113.250","dst_port":9999,"protocol":"Tcp","l7_protocol":"Ssh","fired_at":)" +
                            ms + "}");
}

TEST(AnomalyPayload, NoReasonsAndNoL7ProtocolAreWrittenAsSuch) {
  const Anomaly a{"/usr/bin/dig", 12.5, {}, "10.0.0.5", "198.51.100.2", 53, "Udp", std::nullopt, 7};
  const std::string payload = anomaly_payload(a);
  const auto id = testing::split_event_id(payload, "anom");
  ASSERT_TRUE(id) << payload;
  EXPECT_EQ(id->at_ms, "7");
  EXPECT_EQ(id->rest, R"("process_path":"/usr/bin/dig","score":12.5,"reasons":[],"src_ip":"10.0.0.5",)"
                      R"("dst_ip":"198.51.100.2","dst_port":53,"protocol":"Udp","l7_protocol":null,"fired_at":7})");
}

TEST_F(ProcessBaselinesTest, ARarePortCountsBelowOnePercentOnly) {
  struct Case {
    int times_seen;  // of 200 observations
    std::optional<std::vector<std::string>> reasons;
  };
  const std::vector<Case> cases{
      {1, std::vector<std::string>{"Rare destination port: 8443 (0.5%)", "New destination IP: 203.0.113.99",
                                   "New L7 protocol: Quic"}},
      {2, std::nullopt},  // exactly 1 %: no points, 25 + 30 stays silent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.times_seen);
    ProcessBaselines baselines(clock_);
    for (int i = 0; i < 200 - c.times_seen; ++i) ASSERT_FALSE(baselines.observe(flow("203.0.113.1", 443, "Tls")));
    for (int i = 0; i < c.times_seen; ++i) ASSERT_FALSE(baselines.observe(flow("203.0.113.1", 8443, "Tls")));
    const auto a = baselines.observe(flow("203.0.113.99", 8443, "Quic"));
    if (!c.reasons) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->score, 70);
    EXPECT_EQ(a->reasons, *c.reasons);
  }
}

TEST_F(ProcessBaselinesTest, OnlyScoresOfSixtyOrMoreAreReported) {
  struct Case {
    const char* what;
    wire::EnrichedPacketEvent event;
    std::optional<double> score;
  };
  const std::vector<Case> cases{
      {"a new address alone (25)", flow("203.0.113.2", 443, "Tls"), std::nullopt},
      {"a new port alone (35)", flow("203.0.113.1", 8080, "Tls"), std::nullopt},
      {"a new protocol alone (30)", flow("203.0.113.1", 443, "Http"), std::nullopt},
      {"an empty protocol text is no protocol", flow("203.0.113.3", 8081, ""), 60},
      {"a new port and address (60)", flow("203.0.113.4", 8082, "Tls"), 60},
      {"all three (90)", flow("203.0.113.5", 8083, "Dns"), 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessBaselines baselines(clock_);
    for (int i = 0; i < 30; ++i) ASSERT_FALSE(baselines.observe(flow("203.0.113.1", 443, "Tls")));
    const auto a = baselines.observe(c.event);
    ASSERT_EQ(a.has_value(), c.score.has_value());
    if (a) {
      EXPECT_EQ(a->score, *c.score);
    }
  }
}

TEST_F(ProcessBaselinesTest, ABurstAgainstTheHoursRateIsASpike) {
  // 60 events over the 55 minutes before the last five, then 40 in the last
  // five: windows 10, baseline rate 6, and 6 x 3 < 40.
  for (int i = 0; i < 60; ++i) {
    ASSERT_FALSE(baselines_.observe(flow("203.0.113.1", 443)));
    if (i < 59) clock_->advance(55s);
  }
  clock_->advance(315s);
  for (int i = 0; i < 40; ++i) {
    ASSERT_FALSE(baselines_.observe(flow("203.0.113.1", 443)));
    if (i < 39) clock_->advance(1s);
  }
  clock_->advance(500ms);
  const auto a = baselines_.observe(flow("203.0.113.77", 8443));  // new port and address: 60, with the spike 80
  ASSERT_TRUE(a);
  EXPECT_EQ(a->score, 80);
  EXPECT_EQ(a->reasons, (std::vector<std::string>{"New destination port: 8443", "New destination IP: 203.0.113.77",
                                                  "Connection rate spike: 40/5min vs baseline 6/5min"}));
}

TEST_F(ProcessBaselinesTest, EventsAllInTheLastFiveMinutesNeverSpike) {
  learn(400);
  const auto a = baselines_.observe(flow("203.0.113.77", 8443));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->score, 60);
  EXPECT_EQ(a->reasons.size(), 2u);
}

TEST_F(ProcessBaselinesTest, TheDestinationMapIsEmptiedPastItsBound) {
  for (std::size_t i = 0; i < kBaselineDestinationCap; ++i)
    (void)baselines_.observe(flow(fmt::format("10.1.{}.{}", i / 256, i % 256), 443));
  EXPECT_EQ(baselines_.destination_count(kApp), kBaselineDestinationCap);
  (void)baselines_.observe(flow("10.9.9.9", 443));  // the 2,049th
  EXPECT_EQ(baselines_.destination_count(kApp), 1u);
  // An earlier destination is new again: with a new port, 60.
  const auto a = baselines_.observe(flow("10.1.0.0", 9999));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->reasons, (std::vector<std::string>{"New destination port: 9999", "New destination IP: 10.1.0.0"}));
}

TEST_F(ProcessBaselinesTest, UnreadableDestinationsAreKeptAsTheirText) {
  learn(25);
  auto e = flow("x", 0);
  e.dst = "not-an-endpoint";
  e.dst_port = 9;
  const auto a = baselines_.observe(e);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->dst_ip, "not-an-endpoint");
  EXPECT_EQ(a->reasons.back(), "New destination IP: not-an-endpoint");
  e.dst_port = 443;  // known port, known raw text now: nothing new
  EXPECT_FALSE(baselines_.observe(e));
}

TEST_F(ProcessBaselinesTest, FlowsWithoutAPathAreNeitherScoredNorLearnt) {
  for (const auto& path : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(baselines_.observe(flow("203.0.113.1", 443, "Tls", path)));
  }
  EXPECT_EQ(baselines_.path_count(), 0u);
}

TEST_F(ProcessBaselinesTest, RecentEventsAreBoundedByCountAndAge) {
  learn(600);
  EXPECT_EQ(baselines_.recent_count(kApp), kBaselineRecentCap);
  clock_->advance(3601s);
  learn(1);
  EXPECT_EQ(baselines_.recent_count(kApp), 1u);
}

TEST_F(ProcessBaselinesTest, ThePathBoundEmptiesEveryBaseline) {
  for (std::size_t i = 0; i < kBaselinePathCap; ++i)
    (void)baselines_.observe(flow("203.0.113.1", 443, "Tls", fmt::format("/opt/app{}", i)));
  EXPECT_EQ(baselines_.path_count(), kBaselinePathCap);
  (void)baselines_.observe(flow("203.0.113.1", 443, "Tls", std::string("/opt/app0")));  // known: kept
  EXPECT_EQ(baselines_.path_count(), kBaselinePathCap);
  (void)baselines_.observe(flow("203.0.113.1", 443, "Tls", std::string("/opt/new")));
  EXPECT_EQ(baselines_.path_count(), 1u);
}

}  // namespace
}  // namespace quarnel::bridge
