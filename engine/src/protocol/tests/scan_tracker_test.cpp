#include "protocol/scan_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "common/testing/packets.h"

namespace quarnel::protocol {
namespace {

using namespace std::chrono_literals;
using common::testing::ipv4_tcp;
using common::testing::ipv4_udp;
using config::L7Protocol;

class ScanTrackerTest : public ::testing::Test {
 protected:
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  AckRstScanTracker tracker{clock};

  // One probe from 10.0.0.9:40000 to 10.0.0.1:`port`; returns the protocol it ends with.
  std::optional<L7Protocol> probe(std::uint16_t port, std::uint8_t flags, std::size_t payload = 0,
                                  std::uint8_t src_last = 9) {
    const auto pkt = ipv4_tcp({10, 0, 0, src_last}, 40000, {10, 0, 0, 1}, port, 1, 1, flags, payload);
    core::PacketContext ctx;
    ctx.src.ip = config::IpAddress::v4(10, 0, 0, src_last);
    ctx.src.port = 40000;
    ctx.dst.ip = config::IpAddress::v4(10, 0, 0, 1);
    ctx.dst.port = port;
    ctx.meta.tcp_flags = flags;
    ctx.meta.l7_protocol = L7Protocol::Unknown;
    tracker.detect(ctx, pkt);
    return ctx.meta.l7_protocol;
  }
};

TEST_F(ScanTrackerTest, TenthAckProbeAfterWarmupIsMarked) {
  clock->advance(30s);
  for (std::uint16_t port = 1; port <= 9; ++port) EXPECT_EQ(probe(port, 0x10), L7Protocol::Unknown) << port;
  EXPECT_EQ(probe(10, 0x10), L7Protocol::AckScan);
  EXPECT_EQ(probe(11, 0x10), L7Protocol::AckScan);
  EXPECT_EQ(probe(10, 0x10), L7Protocol::Unknown);  // that connection is known now
}

TEST_F(ScanTrackerTest, NoMarkDuringWarmup) {
  clock->advance(29s);
  for (std::uint16_t port = 1; port <= 10; ++port) EXPECT_EQ(probe(port, 0x10), L7Protocol::Unknown);
}

TEST_F(ScanTrackerTest, WindowRestartsAfterMoreThanTenSeconds) {
  clock->advance(40s);
  for (std::uint16_t port = 1; port <= 9; ++port) probe(port, 0x10);
  clock->advance(11s);
  EXPECT_EQ(probe(10, 0x10), L7Protocol::Unknown);
  // Exactly ten seconds later the window still holds.
  for (std::uint16_t port = 11; port <= 18; ++port) probe(port, 0x10);
  clock->advance(10s);
  EXPECT_EQ(probe(19, 0x10), L7Protocol::AckScan);
}

TEST_F(ScanTrackerTest, KindsCountAloneAndRstAckCounts) {
  clock->advance(30s);
  for (std::uint16_t port = 1; port <= 5; ++port) probe(port, 0x10);
  for (std::uint16_t port = 6; port <= 10; ++port) EXPECT_EQ(probe(port, 0x04), L7Protocol::Unknown);
  for (std::uint16_t port = 11; port <= 14; ++port) probe(port, 0x14);
  EXPECT_EQ(probe(15, 0x14), L7Protocol::RstScan);
  // A RST with payload is no probe.
  EXPECT_EQ(probe(16, 0x04, 10), L7Protocol::Unknown);
}

TEST_F(ScanTrackerTest, KnownConnectionsAndOtherTrafficIgnored) {
  clock->advance(30s);
  // A SYN from the server side makes the connection known in both directions.
  core::PacketContext syn;
  syn.src.ip = config::IpAddress::v4(10, 0, 0, 1);
  syn.src.port = 1;
  syn.dst.ip = config::IpAddress::v4(10, 0, 0, 9);
  syn.dst.port = 40000;
  syn.meta.tcp_flags = 0x02;
  tracker.detect(syn, ipv4_tcp({10, 0, 0, 1}, 1, {10, 0, 0, 9}, 40000, 1, 0, 0x02));
  for (std::uint16_t port = 1; port <= 10; ++port) EXPECT_EQ(probe(port, 0x10), L7Protocol::Unknown);
  EXPECT_EQ(probe(11, 0x10), L7Protocol::AckScan);  // ten distinct ports counted: 2 to 11

  core::PacketContext udp;
  udp.meta.l7_protocol = L7Protocol::Dns;
  tracker.detect(udp, ipv4_udp({10, 0, 0, 9}, 1, {10, 0, 0, 1}, 53));
  EXPECT_EQ(udp.meta.l7_protocol, L7Protocol::Dns);
  // Repeated probes to one port count once.
  for (int i = 0; i < 12; ++i) {
    EXPECT_NE(probe(80, 0x10, 0, 20), L7Protocol::AckScan);
  }
}

TEST_F(ScanTrackerTest, ConnectionSetClearsAtCapacityAndRestartsWarmup) {
  clock->advance(30s);
  for (std::size_t i = 0; i < AckRstScanTracker::kMaxConnections; ++i) {
    probe(static_cast<std::uint16_t>(i % 60000 + 1), 0x18, 0, static_cast<std::uint8_t>(100 + i / 60000));
  }
  EXPECT_EQ(tracker.known_connections(), AckRstScanTracker::kMaxConnections);
  probe(7, 0x18, 0, 200);
  EXPECT_EQ(tracker.known_connections(), 1u);
  // Warm-up restarted: ten new probes give no mark.
  for (std::uint16_t port = 1; port <= 10; ++port) EXPECT_EQ(probe(port, 0x10, 0, 201), L7Protocol::Unknown);
}

}  // namespace
}  // namespace quarnel::protocol
