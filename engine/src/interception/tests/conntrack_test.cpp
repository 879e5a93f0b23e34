#include "interception/conntrack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/testing/eventually.h"
#include "common/testing/cancel_on_exit.h"
#include "common/testing/log_capture.h"
#include "common/testing/loopback.h"
#include "common/thread.h"
#include "core/packet_key.h"
#include "interception/packet_pump.h"
#include "interception/pid_tuple.h"
#include "interception/tests/test_support.h"

namespace quarnel::interception {
namespace {

using namespace std::chrono_literals;
using os::TcpState;

os::TableEndpoint ep(std::string_view ip_text, std::uint16_t port) {
  const auto a = testing::ip(ip_text);
  os::TableEndpoint e;
  e.family = a.is_v4() ? os::AddrFamily::V4 : os::AddrFamily::V6;
  e.addr = a.bytes;
  e.port = port;
  return e;
}

os::TcpTableRow tcp(TcpState st, std::string_view l, std::uint16_t lp, std::string_view r, std::uint16_t rp,
                    std::uint32_t pid) {
  return os::TcpTableRow{st, ep(l, lp), ep(r, rp), pid};
}

core::FlowKey key(std::string_view l, std::uint16_t lp, std::string_view r, std::uint16_t rp, config::Protocol p) {
  return core::FlowKey{{testing::ip(l), lp}, {testing::ip(r), rp}, p};
}

TEST(ConnTableRows, KeepsConnectingAndEstablishedNonLoopbackRowsInTableOrder) {
  os::ConnTableSnapshot snap;
  snap.tcp4 = std::vector<os::TcpTableRow>{
      tcp(TcpState::Established, "10.0.0.5", 40000, "93.184.216.34", 443, 1),
      tcp(TcpState::TimeWait, "10.0.0.5", 40001, "93.184.216.34", 443, 1),
      tcp(TcpState::Listen, "0.0.0.0", 22, "0.0.0.0", 0, 2),
      tcp(TcpState::SynSent, "10.0.0.5", 40002, "1.1.1.1", 80, 3),
      tcp(TcpState::SynReceived, "10.0.0.5", 22, "1.2.3.4", 5555, 4),
      tcp(TcpState::Established, "127.0.0.1", 40003, "127.0.0.1", 80, 5),
      tcp(TcpState::Established, "10.0.0.5", 40004, "127.0.0.1", 80, 5),
      tcp(TcpState::Established, "127.0.0.1", 40005, "10.0.0.5", 80, 5),
      tcp(TcpState::SynSent, "10.0.0.5", 40006, "0.0.0.0", 0, 6),
  };
  snap.tcp6 = std::vector<os::TcpTableRow>{
      tcp(TcpState::Established, "2001:db8::5", 50000, "2001:db8::9", 443, 7),
      tcp(TcpState::Established, "::1", 50001, "::1", 443, 7),
      tcp(TcpState::Established, "::ffff:127.0.0.1", 50002, "2001:db8::9", 443, 7),
  };
  snap.udp4 = std::vector<os::UdpTableRow>{{ep("0.0.0.0", 5353), 8}, {ep("127.0.0.53", 53), 9}};
  snap.udp6 = common::fail("table grew");
  const auto rows = rows_from_snapshot(snap);
  const std::vector<ConnTableRow> expected = {
      {key("10.0.0.5", 40000, "93.184.216.34", 443, config::Protocol::Tcp), 1},
      {key("10.0.0.5", 40002, "1.1.1.1", 80, config::Protocol::Tcp), 3},
      {key("10.0.0.5", 22, "1.2.3.4", 5555, config::Protocol::Tcp), 4},
      {key("2001:db8::5", 50000, "2001:db8::9", 443, config::Protocol::Tcp), 7},
      {key("0.0.0.0", 5353, "0.0.0.0", 0, config::Protocol::Udp), 8},
  };
  EXPECT_EQ(rows, expected);
}

// A server listening on [::] (Linux's default) has its IPv4 clients listed in
// the IPv6 tables as ::ffff:a.b.c.d: such rows are keyed as IPv4, exactly as
// the packets of the same connection are, so that one connection is one flow.
TEST(ConnTableRows, DualStackRowsOfIpv4PeersAreKeyedAsIpv4) {
  os::ConnTableSnapshot snap;
  snap.tcp6 = std::vector<os::TcpTableRow>{
      tcp(TcpState::Established, "::ffff:10.0.0.5", 8080, "::ffff:10.0.0.9", 50000, 42),
      tcp(TcpState::Established, "::ffff:10.0.0.5", 8080, "::ffff:127.0.0.1", 50001, 42),
      tcp(TcpState::Established, "2001:db8::5", 8080, "2001:db8::9", 50002, 42),
      tcp(TcpState::Established, "::ffff:10.0.0.5", 8080, "2001:db8::9", 50003, 42),
  };
  snap.udp6 = std::vector<os::UdpTableRow>{{ep("::ffff:10.0.0.5", 5353), 8}, {ep("::", 53), 9}};
  const auto rows = rows_from_snapshot(snap);
  const std::vector<ConnTableRow> expected = {
      {key("10.0.0.5", 8080, "10.0.0.9", 50000, config::Protocol::Tcp), 42},
      {key("2001:db8::5", 8080, "2001:db8::9", 50002, config::Protocol::Tcp), 42},
      {key("::ffff:10.0.0.5", 8080, "2001:db8::9", 50003, config::Protocol::Tcp), 42},  // not one family: left as is
      {key("10.0.0.5", 5353, "0.0.0.0", 0, config::Protocol::Udp), 8},
      {key("::", 53, "::", 0, config::Protocol::Udp), 9},
  };
  EXPECT_EQ(rows, expected);

  // The key of the connection's first outbound packet (server side) is the row's key.
  std::vector<std::uint8_t> packet(40, 0);
  packet[0] = 0x45;
  packet[9] = 6;
  const std::uint8_t header[] = {10, 0, 0, 5, 10, 0, 0, 9, 0x1f, 0x90, 0xc3, 0x50};
  std::copy(std::begin(header), std::end(header), packet.begin() + 12);
  EXPECT_EQ(core::parse_packet_flow_key(packet), rows[0].key);
}

TEST(ConntrackPoller, NextPollIsOneIntervalAfterTheTickOrAfterASlowRead) {
  using namespace std::chrono;
  const steady_clock::time_point t0{};
  struct Case { milliseconds now; milliseconds want; };
  for (const Case& c : {Case{0ms, 250ms}, Case{10ms, 250ms}, Case{249ms, 250ms}, Case{250ms, 500ms},
                        Case{400ms, 650ms}, Case{2000ms, 2250ms}}) {
    EXPECT_EQ(next_poll_time(t0, t0 + c.now, 250ms), t0 + c.want) << c.now.count();
  }
}

TEST(OwnProcessPath, OnlyOurNamesInOurDirectory) {
  const std::optional<std::string> own = normalize_exe_path("C:/Program Files/Quarnel/quarnel-desk.exe");
  struct Case {
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Quarnel\\QUARNEL.EXE", true},
      {"c:/program files/quarnel/quarnel-desk.exe", true},
      {"C:\\Program Files\\Quarnel\\other.exe", false},
      {"C:\\Temp\\quarnel.exe", false},
      {"quarnel.exe", false},
      {"C:\\Program Files\\Quarnel\\sub\\quarnel.exe", false},
      {"C:/Program Files\\QUARNEL/Quarnel.Exe", true},  // separators and case mixed
      {"C:\\Program Files\\Quarnez\\quarnel.exe", false},  // a directory of the same length
      {"C:\\Program Files\\Quarnel2\\quarnel.exe", false},
      {"C:\\Program Files\\Quarnel\\", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_own_process_path(c.path, own), c.expected);
  }
  // The Linux builds of our programs carry no .exe suffix.
  const std::optional<std::string> linux_own = normalize_exe_path("/opt/quarnel/bin/quarnel-desk");
  EXPECT_TRUE(is_own_process_path("/opt/quarnel/bin/quarnel", linux_own));
  EXPECT_TRUE(is_own_process_path("/opt/quarnel/bin/quarnel-desk", linux_own));
  EXPECT_FALSE(is_own_process_path("/usr/bin/quarnel", linux_own));
  EXPECT_FALSE(is_own_process_path("/opt/quarnel/bin/quarnel-other", linux_own));
  // Unknown own path: nothing counts as ours.
  EXPECT_FALSE(is_own_process_path("C:\\Program Files\\Quarnel\\quarnel.exe", std::nullopt));
  EXPECT_TRUE(own_exe_path().has_value());
}

TEST(ResolveImagePath, TablesThenTheGivenFallback) {
  os::FakeConnectionTables tables;
  tables.set_process(10, "C:\\a.exe", std::nullopt);
  tables.set_process(13, "\xff\xfe", std::nullopt);  // not UTF-8: the fallback decides
  const ProcessPathFallback etw = [](std::uint32_t pid) -> std::optional<std::string> {
    if (pid == 11 || pid == 13) return "C:\\from-etw.exe";
    return std::nullopt;
  };
  const ProcessPathFallback other = [](std::uint32_t) -> std::optional<std::string> { return "C:\\other.exe"; };
  EXPECT_EQ(resolve_pid_image_path(tables, 10), "C:\\a.exe");
  EXPECT_EQ(resolve_pid_image_path(tables, 10, etw), "C:\\a.exe");
  EXPECT_EQ(resolve_pid_image_path(tables, 11), std::nullopt);
  EXPECT_EQ(resolve_pid_image_path(tables, 11, etw), "C:\\from-etw.exe");
  EXPECT_EQ(resolve_pid_image_path(tables, 13, etw), "C:\\from-etw.exe");
  EXPECT_EQ(resolve_pid_image_path(tables, 12, etw), std::nullopt);
  // Each caller has its own: one engine's fallback is not another's.
  EXPECT_EQ(resolve_pid_image_path(tables, 11, other), "C:\\other.exe");
  EXPECT_EQ(resolve_pid_image_path(tables, 11), std::nullopt);
}

TEST(ConntrackPacket, SyntheticPacketFields) {
  const auto p = conntrack_packet({key("0.0.0.0", 5353, "0.0.0.0", 0, config::Protocol::Udp), 8}, 4, std::nullopt);
  EXPECT_EQ(p.packet_id, 4u);
  EXPECT_TRUE(p.data.empty());
  EXPECT_EQ(p.ctx.pid, 8u);
  EXPECT_EQ(p.ctx.protocol, config::Protocol::Udp);
  EXPECT_EQ(p.ctx.direction, config::Direction::Unknown);
  EXPECT_EQ(p.ctx.ip_version, 4);
  EXPECT_EQ(p.ctx.l3_protocol, config::L3Protocol::Unknown);
  EXPECT_EQ(p.ctx.payload_len, 0u);
  EXPECT_FALSE(p.ctx.process_path);
  EXPECT_FALSE(p.ctx.payload);
  EXPECT_FALSE(p.ctx.meta.l7_protocol);
  EXPECT_EQ(effective_conntrack_poll_ms(0), 1u);
  EXPECT_EQ(effective_conntrack_poll_ms(250), 250u);
}

// Polls driven by hand: the poller's first poll runs at once, the next after
// the interval.
struct PollerFixture : ::testing::Test {
  std::shared_ptr<os::FakeConnectionTables> tables = std::make_shared<os::FakeConnectionTables>();

  void set_tcp(std::vector<os::TcpTableRow> rows) {
    os::ConnTableSnapshot s;
    s.tcp4 = std::move(rows);
    tables->set_snapshot(std::move(s));
  }
  // Waits until the poller has begun two more reads of the tables than it had
  // now: the one before the last has then read whatever was set before this
  // call, and has been handled. Counting from the start instead fails on a
  // busy machine, where the poller can run ahead of the test between changes.
  void wait_full_poll() {
    const std::size_t want = tables->snapshot_calls() + 2;
    ASSERT_TRUE(common::testing::eventually([&] { return tables->snapshot_calls() >= want; })) << tables->snapshot_calls();
  }
};

TEST_F(PollerFixture, AnnouncesNewConnectionsOnceAndAgainAfterAGap) {
  const auto a = tcp(TcpState::Established, "10.0.0.5", 1, "93.184.216.34", 443, 1);
  const auto b = tcp(TcpState::Established, "10.0.0.5", 2, "93.184.216.34", 443, 1);
  const auto c = tcp(TcpState::SynSent, "10.0.0.5", 3, "93.184.216.34", 443, 2);
  set_tcp({a, b, c});
  tables->set_process(1, "C:\\one.exe", std::nullopt);
  common::testing::LogCapture logs(common::LogLevel::Info);
  common::CancellationToken stop;
  auto [tx, rx] = common::make_ring_channel<PumpPacket>(64);
  auto [vtx, vrx] = common::make_ring_channel<VerdictReply>(64);
  auto poller = common::spawn_named("poller-test", [&, tx = std::move(tx), vrx = std::move(vrx)]() mutable {
    EXPECT_TRUE(run_conntrack_poller(*tables, tx, vrx, 20, stop));
  });
  const common::testing::CancelOnExit stop_poller(stop);
  std::vector<PumpPacket> got;
  for (int i = 0; i < 3; ++i) got.push_back(*rx.recv());
  EXPECT_EQ(got[0].packet_id, 1u);
  EXPECT_EQ(got[2].packet_id, 3u);
  EXPECT_EQ(got[0].ctx.process_path, "C:\\one.exe");
  EXPECT_EQ(got[2].ctx.process_path, std::nullopt);  // unresolvable: still sent
  EXPECT_EQ(got[2].ctx.src.port, 3);

  wait_full_poll();  // same connections: nothing
  set_tcp({a, c});
  wait_full_poll();  // b vanished: nothing
  EXPECT_FALSE(rx.try_recv());
  set_tcp({a, b, c});
  auto again = rx.recv_for(5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->packet_id, 4u);
  EXPECT_EQ(again->ctx.src.port, 2);
  stop.cancel();
  poller.join();
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[quarnel_engine::interception::conntrack] info: DivIvavEzedo: polling connection "
                              "tables every 20 ms",
                              "[quarnel_engine::interception::conntrack] info: DivIvavEzedo: loopback (127.0.0.0/8, "
                              "::1) excluded for cross-mode consistency with WinDivert"}));
}

TEST_F(PollerFixture, ClosedChannelStopsThePollerWithAWarning) {
  set_tcp({tcp(TcpState::Established, "10.0.0.5", 1, "93.184.216.34", 443, 1)});
  common::testing::LogCapture logs(common::LogLevel::Info);
  common::CancellationToken stop;
  auto [tx, rx] = common::make_ring_channel<PumpPacket>(4);
  auto [vtx, vrx] = common::make_ring_channel<VerdictReply>(4);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(run_conntrack_poller(*tables, tx, vrx, 10, stop));
  EXPECT_EQ(logs.matching("[quarnel_engine::interception::conntrack] warn: DivIvavEzedo: channel closed, stopping")
                .size(),
            1u);
}

// The real tables report loopback, which this mode leaves out; the test can
// only open loopback connections, so it moves loopback rows to documentation
// addresses before the reader filters them.
class LoopbackAsRemote final : public os::ConnectionTables {
 public:
  os::ConnTableSnapshot snapshot() override {
    auto snap = real_.snapshot();
    // Only this process's rows: programs beside it (other tests on a busy
    // machine) open and close connections by the thousand, and their events
    // would crowd the one this test waits for out of the monitor channel.
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto keep_own = [self](auto& table) {
      if (table) std::erase_if(*table, [self](const auto& row) { return row.pid != self; });
    };
    keep_own(snap.tcp4);
    keep_own(snap.tcp6);
    keep_own(snap.udp4);
    keep_own(snap.udp6);
    if (snap.tcp4)
      for (auto& r : *snap.tcp4) {
        if (r.local.addr[0] == 127) r.local.addr = {192, 0, 2, 1};
        if (r.remote.addr[0] == 127) r.remote.addr = {198, 51, 100, 1};
      }
    // The same for the IPv4-mapped rows of dual-stack sockets.
    const auto mapped_loopback = [](const os::TableEndpoint& e) {
      static constexpr std::array<std::uint8_t, 13> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127};
      return std::equal(kPrefix.begin(), kPrefix.end(), e.addr.begin());
    };
    if (snap.tcp6)
      for (auto& r : *snap.tcp6) {
        if (mapped_loopback(r.local)) r.local.addr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
        if (mapped_loopback(r.remote)) r.remote.addr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 1};
      }
    return snap;
  }
  std::optional<std::string> process_image_path(std::uint32_t pid) override { return real_.process_image_path(pid); }
  std::optional<std::string> process_user(std::uint32_t pid) override { return real_.process_user(pid); }

 private:
  os::ProcConnectionTables real_;
};

TEST(PollingCapture, RealConnectionBecomesCreatedEventWithOurPath) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in client_addr{};
  len = sizeof client_addr;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&client_addr), &len), 0);
  const std::uint16_t client_port = ntohs(client_addr.sin_port);
  const std::uint16_t server_port = ntohs(addr.sin_port);

  auto [monitor_tx, monitor_rx] = core::make_monitor_channel();
  core::EnforcerState enforcer;
  PumpContext pump;
  pump.engine = std::make_shared<core::PacketFilter>(2, std::make_shared<core::EngineRuleList>(), monitor_tx, enforcer);
  { auto drop = std::move(monitor_tx); }
  common::CancellationToken stop;
  auto pump_thread = common::spawn_named("pump-test", [&] {
    run_pump_loop(pump, std::make_unique<ConntrackPoller>(std::make_shared<LoopbackAsRemote>(), 25, stop));
  });
  const common::testing::CancelOnExit stop_pump(stop);

  const std::string own_path = std::filesystem::read_symlink("/proc/self/exe").string();
  bool found = false;
  const auto deadline = std::chrono::steady_clock::now() + common::testing::kHangGuard;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    auto ev = monitor_rx.recv_until(deadline);
    if (!ev) break;
    if (ev->kind != core::FlowEventKind::Created || ev->key.protocol != config::Protocol::Tcp) continue;
    if (ev->key.src.port == client_port && ev->key.dst.port == server_port) {
      found = true;
      EXPECT_EQ(ev->process_path, own_path);
      EXPECT_EQ(config::format_ip_address(ev->key.src.ip), "192.0.2.1");
    }
  }
  EXPECT_TRUE(found);
  stop.cancel();
  pump_thread.join();
  ::close(client);
  ::close(listener);
}

// A real server listening on [::] with an IPv4 client: both ends of the
// connection are attributed to this process through the IPv4 tuple its
// packets carry.
TEST(PidTupleAttribution, DualStackListenerAttributesAnIpv4Connection) {
  common::testing::LoopbackConnection conn(common::testing::LoopbackConnection::Listener::DualStack);
  const std::uint16_t server_port = conn.server_port();
  const std::uint16_t client_port = conn.client_port();

  LoopbackAsRemote tables;
  PidTupleTable table;
  pid_tuple_poll_once(table, tables, 0);
  const auto me = static_cast<std::uint32_t>(getpid());
  // The server's side, as an inbound packet of the connection gives it.
  const auto server_side = lookup_pid_tuple(table, config::Protocol::Tcp, {testing::ip("192.0.2.1"), server_port},
                                            {testing::ip("198.51.100.1"), client_port});
  ASSERT_TRUE(server_side);
  EXPECT_EQ(server_side->pid, me);
  EXPECT_EQ(server_side->image_path, std::filesystem::read_symlink("/proc/self/exe").string());
  // Nothing was keyed under the mapped form.
  EXPECT_FALSE(lookup_pid_tuple(table, config::Protocol::Tcp, {testing::ip("::ffff:192.0.2.1"), server_port},
                                {testing::ip("::ffff:198.51.100.1"), client_port}));
}

}  // namespace
}  // namespace quarnel::interception
