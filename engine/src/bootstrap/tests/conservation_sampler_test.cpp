#include "bootstrap/conservation_sampler.h"

#include <gtest/gtest.h>

#include "bootstrap/tests/virtual_time.h"
#include "common/testing/log_capture.h"
#include "config/ip_address.h"
#include "core/conservation_cell.h"

namespace quarnel::bootstrap {
namespace {

using namespace std::chrono_literals;
using common::testing::LogCapture;
using interception::CaptureMode;
using interception::ConnTableRow;
using testing::run_to_end;
using testing::VirtualTime;

core::SocketAddr sa(std::string_view ip, std::uint16_t port) { return {config::parse_ip_address(ip).value(), port}; }

core::FlowKey tcp_key(std::string_view src, std::uint16_t sport, std::string_view dst, std::uint16_t dport) {
  return core::FlowKey{sa(src, sport), sa(dst, dport), core::Protocol::Tcp};
}

ConnTableRow row(const core::FlowKey& key) { return ConnTableRow{key, 100}; }

// Puts a flow into the table under exactly `key`, as the pump would.
void add_flow(EngineCore& core, const core::FlowKey& key) {
  auto guard = core.filter.shard(core::flow_shard_index(core.filter, key)).write();
  guard->try_emplace(key);
}

std::string line(std::string_view level, std::string_view msg) {
  return fmt::format("[quarnel_engine::bootstrap] {}: {}", level, msg);
}

class SamplerTest : public ::testing::Test {
 protected:
  std::optional<core::ConservationSnapshot> published() const { return core_->conservation->snapshot(); }

  std::shared_ptr<EngineCore> core_ =
      std::make_shared<EngineCore>(4, 300, std::make_shared<core::EngineRuleList>(), std::nullopt);
  ConservationSampler sampler_;
  LogCapture log_;
};

TEST(FlowKeyDebugText, NamesBothEndsAndTheProtocol) {
  EXPECT_EQ(flow_key_debug_text(tcp_key("10.0.0.1", 5000, "1.1.1.1", 443)),
            "FlowKey { src: 10.0.0.1:5000, dst: 1.1.1.1:443, protocol: Tcp }");
  EXPECT_EQ(flow_key_debug_text(core::FlowKey{sa("::1", 53), sa("2001:db8::1", 5353), core::Protocol::Udp}),
            "FlowKey { src: [::1]:53, dst: [2001:db8::1]:5353, protocol: Udp }");
}

TEST_F(SamplerTest, FirstDivertingSampleBaselinesAndPublishesAnEmptyComparison) {
  EXPECT_FALSE(published());  // nothing before the first sample
  const auto old1 = tcp_key("10.0.0.2", 40000, "203.0.113.9", 443);
  const auto old2 = tcp_key("10.0.0.2", 40001, "203.0.113.9", 443);
  sampler_.sample(*core_, CaptureMode::WinDivertEnforce, {row(old1), row(old2)}, 1234);
  EXPECT_EQ(log_.count(line("info",
                            "conservation sampler baselined (flows established before capture are grandfathered) "
                            "pre_existing=2")),
            1u);
  EXPECT_EQ(published(), (core::ConservationSnapshot{0, 0, 0, 1234}));
  // Grandfathered connections are never reported however long they live.
  sampler_.sample(*core_, CaptureMode::WinDivertEnforce, {row(old1), row(old2)}, 2000);
  EXPECT_EQ(published(), (core::ConservationSnapshot{0, 0, 0, 2000}));
  EXPECT_TRUE(log_.matching("[quarnel_engine::bootstrap] warn").empty());
}

TEST_F(SamplerTest, LaterConnectionsAreMatchedInEitherDirectionOrReportedEveryTick) {
  sampler_.sample(*core_, CaptureMode::WinDivertSniff, {}, 1);
  const auto forward = tcp_key("10.0.0.2", 40010, "198.51.100.1", 443);
  const auto reverse_only = tcp_key("10.0.0.2", 40011, "198.51.100.2", 443);
  const auto missed = tcp_key("10.0.0.2", 40012, "198.51.100.3", 443);
  const auto udp = core::FlowKey{sa("10.0.0.2", 5353), sa("0.0.0.0", 0), core::Protocol::Udp};
  add_flow(*core_, forward);
  add_flow(*core_, reverse_only.reversed());
  const std::vector<ConnTableRow> rows = {row(forward), row(reverse_only), row(missed), row(udp)};
  const std::string warn = line(
      "warn",
      "conservation: the OS socket table has TCP flows the pump never saw — a capture blind spot unseen=1 os_flows=3 "
      "sample=[FlowKey { src: 10.0.0.2:40012, dst: 198.51.100.3:443, protocol: Tcp }]");
  sampler_.sample(*core_, CaptureMode::WinDivertSniff, rows, 2);
  EXPECT_EQ(published(), (core::ConservationSnapshot{3, 2, 1, 2}));
  sampler_.sample(*core_, CaptureMode::WinDivertSniff, rows, 3);
  EXPECT_EQ(log_.count(warn), 2u);
  // Once the pump has it, it is no longer reported.
  add_flow(*core_, missed);
  sampler_.sample(*core_, CaptureMode::WinDivertSniff, rows, 4);
  EXPECT_EQ(published(), (core::ConservationSnapshot{3, 3, 0, 4}));
  EXPECT_EQ(log_.count(warn), 2u);
}

TEST_F(SamplerTest, UnspecifiedRemoteMatchesByLocalEndpointAndSampleHoldsThreeKeys) {
  sampler_.sample(*core_, CaptureMode::WinDivertEnforce, {}, 1);
  add_flow(*core_, tcp_key("10.0.0.7", 50000, "192.0.2.1", 80));
  std::vector<ConnTableRow> rows = {row(tcp_key("10.0.0.7", 8080, "0.0.0.0", 0)),   // local end known
                                    row(tcp_key("10.0.0.8", 8080, "192.0.2.9", 0))};  // port 0, end unknown
  for (std::uint16_t p = 1; p <= 4; ++p) rows.push_back(row(tcp_key("10.0.0.9", p, "192.0.2.50", 443)));
  sampler_.sample(*core_, CaptureMode::WinDivertEnforce, rows, 5);
  EXPECT_EQ(published(), (core::ConservationSnapshot{6, 1, 5, 5}));
  auto warns = log_.matching("[quarnel_engine::bootstrap] warn");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("unseen=5 os_flows=6 sample=[FlowKey { src: 10.0.0.8:8080, dst: 192.0.2.9:0, protocol: "
                          "Tcp }, FlowKey { src: 10.0.0.9:1, dst: 192.0.2.50:443, protocol: Tcp }, FlowKey { src: "
                          "10.0.0.9:2, dst: 192.0.2.50:443, protocol: Tcp }]"),
            std::string::npos)
      << warns[0];
}

TEST_F(SamplerTest, LeavingTheDivertingModesForgetsAndTheNextSampleRebaselines) {
  sampler_.sample(*core_, CaptureMode::WinDivertEnforce, {}, 1);
  add_flow(*core_, tcp_key("10.0.0.2", 1, "192.0.2.1", 443));
  sampler_.sample(*core_, CaptureMode::WinDivertEnforce, {}, 2);
  EXPECT_EQ(sampler_.seen_count(), 1u);
  const auto opened_meanwhile = tcp_key("10.0.0.2", 2, "192.0.2.2", 443);
  sampler_.sample(*core_, CaptureMode::MonitorOnly, {row(opened_meanwhile)}, 3);
  EXPECT_FALSE(sampler_.has_baseline());
  EXPECT_EQ(sampler_.seen_count(), 0u);
  EXPECT_EQ(published(), (core::ConservationSnapshot{0, 0, 0, 2}));  // kept
  sampler_.sample(*core_, CaptureMode::WinDivertEnforce, {row(opened_meanwhile)}, 4);
  EXPECT_EQ(published(), (core::ConservationSnapshot{0, 0, 0, 4}));
  EXPECT_EQ(log_.matching("[quarnel_engine::bootstrap] info: conservation sampler baselined").size(), 2u);
}

TEST_F(SamplerTest, PoisonedShardIsLeftOut) {
  sampler_.sample(*core_, CaptureMode::WinDivertEnforce, {}, 1);
  const auto key = tcp_key("10.0.0.2", 3, "192.0.2.3", 443);
  add_flow(*core_, key);
  auto& shard = core_->filter.shard(core::flow_shard_index(core_->filter, key));
  try {
    auto guard = shard.write();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(shard.is_poisoned());
  sampler_.sample(*core_, CaptureMode::WinDivertEnforce, {row(key)}, 2);
  EXPECT_EQ(published(), (core::ConservationSnapshot{1, 0, 1, 2}));
}

TEST_F(SamplerTest, TaskSamplesEveryThirtySecondsFromTheTablesUntilCancelled) {
  auto tables = std::make_shared<os::FakeConnectionTables>();
  VirtualTime vt;
  common::CancellationToken cancel;
  CaptureMode mode = CaptureMode::Uninitialized;
  std::vector<std::optional<core::ConservationSnapshot>> after;
  vt.on_sleep = [&](std::size_t n) {
    after.push_back(published());
    if (n == 0) mode = CaptureMode::WinDivertEnforce;
    if (n == 1) {
      os::ConnTableSnapshot snap;
      snap.tcp4 = std::vector<os::TcpTableRow>{};
      tables->set_snapshot(snap);
    }
    if (n == 2) cancel.cancel();
  };
  ConservationSources sources{[&] { return mode; }, tables, vt.timing()};
  run_to_end(run_conservation_sampler(cancel, core_, sources));
  EXPECT_EQ(vt.sleeps, (std::vector<std::chrono::nanoseconds>{30s, 30s, 30s}));
  ASSERT_EQ(after.size(), 3u);
  EXPECT_FALSE(after[0]);  // the first tick was not in a diverting mode: tables untouched
  ASSERT_TRUE(after[1]);
  EXPECT_EQ(after[1]->sampled_at_ms, static_cast<std::uint64_t>(vt.clock->wall_ms() - 30'000));
  EXPECT_EQ(tables->snapshot_calls(), 2u);
}

// Two engines in one process: each sampler publishes into its own engine's
// cell, and a reader of one never sees the other's figures.
TEST_F(SamplerTest, TwoEnginesKeepTheirSamplesApart) {
  auto other = std::make_shared<EngineCore>(4, 300, std::make_shared<core::EngineRuleList>(), std::nullopt);
  ConservationSampler other_sampler;
  sampler_.sample(*core_, CaptureMode::WinDivertEnforce, {}, 1);
  EXPECT_FALSE(other->conservation->snapshot());
  other_sampler.sample(*other, CaptureMode::WinDivertSniff, {}, 7);
  const auto missed = tcp_key("10.0.0.2", 9, "192.0.2.9", 443);
  sampler_.sample(*core_, CaptureMode::WinDivertEnforce, {row(missed)}, 2);
  EXPECT_EQ(published(), (core::ConservationSnapshot{1, 0, 1, 2}));
  EXPECT_EQ(other->conservation->snapshot(), (core::ConservationSnapshot{0, 0, 0, 7}));
  EXPECT_NE(core_->conservation, other->conservation);
}

}  // namespace
}  // namespace quarnel::bootstrap
