#include "interception/pid_tuple.h"

#include <gtest/gtest.h>

#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "common/thread.h"
#include "interception/tests/test_support.h"

namespace quarnel::interception::pid_tuple_test {
namespace {

using namespace std::chrono_literals;
using config::Protocol;
using os::TcpState;

constexpr std::int64_t kSec = 1'000'000'000;

os::TableEndpoint ep(std::string_view ip_text, std::uint16_t port) {
  const auto a = testing::ip(ip_text);
  os::TableEndpoint e;
  e.family = a.is_v4() ? os::AddrFamily::V4 : os::AddrFamily::V6;
  e.addr = a.bytes;
  e.port = port;
  return e;
}
core::SocketAddr sa(std::string_view ip_text, std::uint16_t port) { return {testing::ip(ip_text), port}; }

struct PidTupleFixture : ::testing::Test {
  os::FakeConnectionTables tables;
  PidTupleTable table;

  void SetUp() override {
    os::ConnTableSnapshot s;
    s.tcp4 = std::vector<os::TcpTableRow>{
        {TcpState::Established, ep("10.0.0.5", 40000), ep("93.184.216.34", 443), 100},
        {TcpState::Established, ep("10.0.0.5", 40001), ep("93.184.216.34", 443), 100},
        {TcpState::Established, ep("10.0.0.5", 22), ep("1.2.3.4", 5000), 200},
    };
    s.udp4 = std::vector<os::UdpTableRow>{{ep("0.0.0.0", 5353), 300}};
    tables.set_snapshot(s);
    tables.set_process(100, "C:\\browser.exe", "CORP\\alice");
    tables.set_process(200, std::nullopt, "bob");
  }
};

TEST_F(PidTupleFixture, ExactTupleThenLocalSocketFallbackThenUdpByLocalOnly) {
  pid_tuple_poll_once(table, tables, 100 * kSec);
  EXPECT_EQ(lookup_pid_tuple(table, Protocol::Tcp, sa("10.0.0.5", 40000), sa("93.184.216.34", 443)),
            (PidTupleHit{"C:\\browser.exe", "CORP\\alice", 100}));
  // Another remote on a listed local socket: that socket's process.
  EXPECT_EQ(lookup_pid_tuple(table, Protocol::Tcp, sa("10.0.0.5", 22), sa("5.6.7.8", 1)),
            (PidTupleHit{std::nullopt, "bob", 200}));
  EXPECT_EQ(lookup_pid_tuple(table, Protocol::Tcp, sa("10.0.0.5", 23), sa("1.2.3.4", 5000)), std::nullopt);
  // UDP: any remote matches the local socket; TCP on that port does not.
  EXPECT_EQ(lookup_pid_tuple(table, Protocol::Udp, sa("0.0.0.0", 5353), sa("224.0.0.251", 5353))->pid, 300u);
  EXPECT_EQ(lookup_pid_tuple(table, Protocol::Tcp, sa("0.0.0.0", 5353), sa("224.0.0.251", 5353)), std::nullopt);
  EXPECT_EQ(lookup_pid_tuple(table, Protocol::Udp, sa("10.0.0.5", 40000), sa("93.184.216.34", 443)), std::nullopt);
}

// A datagram to a local address that no socket is bound to exactly goes to
// the socket bound to the wildcard address on its port: 0.0.0.0, or :: whose
// dual-stack socket receives IPv4 too. An exact binding wins.
TEST_F(PidTupleFixture, UdpFallsBackToTheWildcardSocketOfThePort) {
  os::ConnTableSnapshot s;
  s.udp4 = std::vector<os::UdpTableRow>{{ep("0.0.0.0", 5353), 300}, {ep("10.0.0.5", 5353), 301}};
  s.udp6 = std::vector<os::UdpTableRow>{{ep("::", 53), 9}, {ep("::ffff:10.0.0.5", 123), 12}};
  tables.set_snapshot(s);
  pid_tuple_poll_once(table, tables, 0);
  struct Case { std::string_view local; std::uint16_t port; std::optional<std::uint32_t> pid; };
  for (const Case& c : {Case{"10.0.0.5", 5353, 301}, Case{"10.0.0.7", 5353, 300}, Case{"0.0.0.0", 5353, 300},
                        Case{"10.0.0.7", 53, 9}, Case{"2001:db8::5", 53, 9}, Case{"::", 53, 9},
                        Case{"2001:db8::5", 5353, std::nullopt}, Case{"10.0.0.5", 54, std::nullopt},
                        Case{"10.0.0.5", 123, 12}, Case{"10.0.0.6", 123, std::nullopt}}) {
    SCOPED_TRACE(std::string(c.local) + ":" + std::to_string(c.port));
    const auto hit = lookup_pid_tuple(table, Protocol::Udp, sa(c.local, c.port), sa("1.1.1.1", 53));
    ASSERT_EQ(hit.has_value(), c.pid.has_value());
    if (hit) {
      EXPECT_EQ(hit->pid, *c.pid);
    }
  }
  // TCP has no such fallback: a connection is listed with its own address.
  EXPECT_FALSE(lookup_pid_tuple(table, Protocol::Tcp, sa("10.0.0.7", 5353), sa("1.1.1.1", 53)));
}

// The IPv4 connections of a server on [::] are listed as ::ffff: rows; the
// packets carry IPv4 addresses, and find their process.
TEST_F(PidTupleFixture, DualStackRowsAttributeIpv4Packets) {
  os::ConnTableSnapshot s;
  s.tcp6 = std::vector<os::TcpTableRow>{
      {TcpState::Established, ep("::ffff:10.0.0.5", 8080), ep("::ffff:10.0.0.9", 50000), 42}};
  tables.set_snapshot(s);
  tables.set_process(42, "/usr/sbin/server", "www");
  pid_tuple_poll_once(table, tables, 0);
  EXPECT_EQ(lookup_pid_tuple(table, Protocol::Tcp, sa("10.0.0.5", 8080), sa("10.0.0.9", 50000)),
            (PidTupleHit{"/usr/sbin/server", "www", 42}));
  // Another client of the same local socket: the local-socket entry.
  EXPECT_EQ(lookup_pid_tuple(table, Protocol::Tcp, sa("10.0.0.5", 8080), sa("10.0.0.10", 40000))->pid, 42u);
  EXPECT_EQ(table.connections.size(), 1u);
  EXPECT_EQ(table.locals.size(), 1u);
}

// The fallback for image paths belongs to the caller: two tables polled with
// different fallbacks do not see each other's.
TEST_F(PidTupleFixture, ImagePathFallbackIsThePollersOwn) {
  PidTupleTable other;
  pid_tuple_poll_once(table, tables, 0, [](std::uint32_t) -> std::optional<std::string> { return "/from/etw"; });
  pid_tuple_poll_once(other, tables, 0);
  EXPECT_EQ(lookup_pid_tuple(table, Protocol::Tcp, sa("10.0.0.5", 22), sa("1.2.3.4", 5000))->image_path, "/from/etw");
  EXPECT_EQ(lookup_pid_tuple(other, Protocol::Tcp, sa("10.0.0.5", 22), sa("1.2.3.4", 5000))->image_path, std::nullopt);
  // A path the tables know is not replaced.
  EXPECT_EQ(lookup_pid_tuple(table, Protocol::Tcp, sa("10.0.0.5", 40000), sa("93.184.216.34", 443))->image_path,
            "C:\\browser.exe");
}

TEST_F(PidTupleFixture, ProcessesAreLookedUpOncePerPoll) {
  pid_tuple_poll_once(table, tables, 0);
  EXPECT_EQ(tables.image_path_calls(), 3u);  // pids 100, 200, 300
  EXPECT_EQ(tables.user_calls(), 3u);
}

TEST_F(PidTupleFixture, EntriesExpireTenSecondsAfterTheirLastListing) {
  pid_tuple_poll_once(table, tables, 0);
  tables.set_snapshot({});
  pid_tuple_poll_once(table, tables, 9'900'000'000);
  EXPECT_EQ(table.connections.size(), 3u);
  EXPECT_EQ(table.locals.size(), 3u);
  EXPECT_EQ(table.sockets.size(), 1u);
  pid_tuple_poll_once(table, tables, 10 * kSec);
  EXPECT_EQ(table.connections.size(), 0u);
  EXPECT_EQ(table.locals.size(), 0u);
  EXPECT_EQ(table.sockets.size(), 0u);
  EXPECT_EQ(lookup_pid_tuple(table, Protocol::Tcp, sa("10.0.0.5", 22), sa("5.6.7.8", 1)), std::nullopt);
}

TEST_F(PidTupleFixture, EntriesFromALaterTimeStay) {
  pid_tuple_poll_once(table, tables, 50 * kSec);
  tables.set_snapshot({});
  pid_tuple_poll_once(table, tables, 1 * kSec);
  EXPECT_EQ(table.connections.size(), 3u);
}

TEST(PidTuplePoller, IntervalRaisedTo50AndStopsOnCancel) {
  EXPECT_EQ(effective_pid_tuple_poll_ms(0), 50u);
  EXPECT_EQ(effective_pid_tuple_poll_ms(20), 50u);
  EXPECT_EQ(effective_pid_tuple_poll_ms(250), 250u);

  auto tables = std::make_shared<os::FakeConnectionTables>();
  os::ConnTableSnapshot s;
  s.udp4 = std::vector<os::UdpTableRow>{{ep("10.0.0.5", 53), 7}};
  tables->set_snapshot(s);
  auto table = std::make_shared<PidTupleTable>();
  common::CancellationToken stop;
  common::testing::LogCapture logs(common::LogLevel::Info);
  auto th = common::spawn_named("pid-tuple-test", [&] { run_pid_tuple_poller(table, tables, stop, 0); });
  EXPECT_TRUE(common::testing::eventually([&] { return tables->snapshot_calls() >= 2; })) << tables->snapshot_calls();
  EXPECT_EQ(lookup_pid_tuple(*table, Protocol::Udp, sa("10.0.0.5", 53), sa("1.1.1.1", 53))->pid, 7u);
  stop.cancel();
  th.join();
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[quarnel_engine::interception::conntrack] info: PID⇄tuple poller started (WinDivert "
                              "process attribution) poll_ms=50",
                              "[quarnel_engine::interception::conntrack] info: PID⇄tuple poller stopped"}));
}

}  // namespace
}  // namespace quarnel::interception::pid_tuple_test
