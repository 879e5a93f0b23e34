#include "interception/traffic_shaper.h"

#include <gtest/gtest.h>

namespace quarnel::interception::traffic_shaper_test {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

TEST(TrafficShaper, BurstThenScheduleThenDrop) {
  TrafficShaper s;
  // A new bucket at rate 1,000 holds max(1,000, 1,500) = 1,500 bytes.
  EXPECT_EQ(shape_packet(s, "r", 1000, 0, 1500), ShapeDecision::pass());
  EXPECT_EQ(shape_packet(s, "r", 1000, 0, 100), ShapeDecision::delay(100 * kMs));
  EXPECT_EQ(shape_packet(s, "r", 1000, 0, 100), ShapeDecision::delay(200 * kMs));
  EXPECT_EQ(shape_packet(s, "r", 1000, 0, 100), ShapeDecision::drop());
  // The drop left the schedule at 200 ms.
  EXPECT_EQ(s.buckets.at("r").next_send_ns, 200 * kMs);
  EXPECT_EQ(s.buckets.at("r").tokens, 0.0);
}

TEST(TrafficShaper, RefillsWithTimeUpToCapacity) {
  TrafficShaper s;
  EXPECT_EQ(shape_packet(s, "r", 1000, 0, 1500), ShapeDecision::pass());
  // 500 ms later 500 bytes have come back.
  EXPECT_EQ(shape_packet(s, "r", 1000, 500 * kMs, 500), ShapeDecision::pass());
  EXPECT_EQ(shape_packet(s, "r", 1000, 500 * kMs, 1), ShapeDecision::delay(1 * kMs));
  // After a long idle the bucket is full again, not fuller.
  EXPECT_EQ(shape_packet(s, "r", 1000, 100'000 * kMs, 1500), ShapeDecision::pass());
  EXPECT_EQ(s.buckets.at("r").tokens, 0.0);
}

TEST(TrafficShaper, RateChangeResetsBucket) {
  TrafficShaper s;
  EXPECT_EQ(shape_packet(s, "r", 1000, 0, 1500), ShapeDecision::pass());
  EXPECT_EQ(shape_packet(s, "r", 1000, 0, 100), ShapeDecision::delay(100 * kMs));
  // New rate: full again (max(2,000, 1,500)), schedule back at now.
  EXPECT_EQ(shape_packet(s, "r", 2000, 10 * kMs, 2000), ShapeDecision::pass());
  EXPECT_EQ(s.buckets.at("r").rate, 2000.0);
  EXPECT_EQ(shape_packet(s, "r", 2000, 10 * kMs, 100), ShapeDecision::delay(50 * kMs));
}

TEST(TrafficShaper, ZeroRateIsOneBytePerSecond) {
  TrafficShaper s;
  EXPECT_EQ(shape_packet(s, "r", 0, 0, 1500), ShapeDecision::pass());
  EXPECT_EQ(s.buckets.at("r").rate, 1.0);
  EXPECT_EQ(s.buckets.at("r").capacity, 1500.0);
  // One more byte needs a whole second: more than 250 ms.
  EXPECT_EQ(shape_packet(s, "r", 0, 0, 1), ShapeDecision::drop());
  // Passing 0 again is the same rate, so no reset.
  EXPECT_EQ(shape_packet(s, "r", 0, 0, 1), ShapeDecision::drop());
}

TEST(TrafficShaper, RulesShareTheirBucketAcrossFlowsButNotWithOtherRules) {
  TrafficShaper s;
  EXPECT_EQ(shape_packet(s, "a", 1000, 0, 1500), ShapeDecision::pass());
  // Another flow of rule "a" finds the same, empty bucket.
  EXPECT_EQ(shape_packet(s, "a", 1000, 0, 100), ShapeDecision::delay(100 * kMs));
  // Rule "b" has its own.
  EXPECT_EQ(shape_packet(s, "b", 1000, 0, 1500), ShapeDecision::pass());
  EXPECT_EQ(s.buckets.size(), 2u);
}

TEST(TrafficShaper, DelayIsMeasuredFromNowAlongTheSchedule) {
  TrafficShaper s;
  EXPECT_EQ(shape_packet(s, "r", 1000, 0, 1500), ShapeDecision::pass());
  EXPECT_EQ(shape_packet(s, "r", 1000, 0, 100), ShapeDecision::delay(100 * kMs));
  // At 50 ms 50 tokens have come back; the next 100-byte packet needs 50 more
  // after the backlog that ends at 100 ms: due at 150 ms, delay 100 ms.
  EXPECT_EQ(shape_packet(s, "r", 1000, 50 * kMs, 100), ShapeDecision::delay(100 * kMs));
}

TEST(TrafficShaper, HugePacketAtLowRateSaturatesAndDrops) {
  TrafficShaper s;
  EXPECT_EQ(shape_packet(s, "r", 1, 0, std::uint64_t{1} << 62), ShapeDecision::drop());
}

}  // namespace
}  // namespace quarnel::interception::traffic_shaper_test
