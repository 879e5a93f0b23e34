#include "monitors/connection_closer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/unique_fd.h"
#include "interception/windivert_reinject.h"
#include "monitors/tests/monitor_test_support.h"
#include "os/process.h"

namespace quarnel::monitors {
namespace {

using os::CloseOutcome;
using os::TableEndpoint;
using os::TcpState;
using os::TcpTableRow;

TableEndpoint v4(std::string_view text, std::uint16_t port) {
  TableEndpoint e;
  e.family = os::AddrFamily::V4;
  ::inet_pton(AF_INET, std::string(text).c_str(), e.addr.data());
  e.port = port;
  return e;
}

TableEndpoint v6(std::string_view text, std::uint16_t port) {
  TableEndpoint e;
  e.family = os::AddrFamily::V6;
  ::inet_pton(AF_INET6, std::string(text).c_str(), e.addr.data());
  e.port = port;
  return e;
}

TcpTableRow row(TableEndpoint local, TableEndpoint remote, std::uint32_t pid, TcpState state = TcpState::Established) {
  return TcpTableRow{state, local, remote, pid};
}

constexpr std::uint32_t kOwnPid = 4242;
constexpr std::uint32_t kBrowser = 100, kService = 200, kLookAlike = 201, kVpn = 300, kRdpServer = 400,
                        kSshClient = 500, kUnknown = 600;
const std::filesystem::path kProgramDir = "/opt/quarnel";

// A machine with one connection of each kind the closer must tell apart.
class Closing : public ::testing::Test {
 protected:
  Closing() {
    tables_.set_process(kBrowser, "/usr/lib/firefox/firefox", std::nullopt);
    tables_.set_process(kService, "/opt/quarnel/Quarnel-Engine-Service", std::nullopt);
    tables_.set_process(kLookAlike, "/tmp/dropper/quarnelupdate", std::nullopt);
    tables_.set_process(kVpn, "/usr/sbin/OpenVPN", std::nullopt);
    tables_.set_process(kRdpServer, "/usr/sbin/xrdp", std::nullopt);
    tables_.set_process(kSshClient, "/usr/bin/ssh", std::nullopt);
    os::ConnTableSnapshot snap;
    snap.tcp4 = std::vector<TcpTableRow>{
        row(v4("10.0.0.5", 50000), v4("93.184.216.34", 443), kBrowser),          // closed
        row(v4("10.0.0.5", 50001), v4("93.184.216.34", 443), kBrowser, TcpState::TimeWait),  // not established
        row(v4("127.0.0.1", 50002), v4("10.0.0.9", 80), kBrowser),               // loopback end
        row(v4("10.0.0.5", 50003), v4("127.0.0.1", 80), kBrowser),               // loopback end
        row(v4("10.0.0.5", 50004), v4("198.51.100.7", 443), kService),           // the product's service
        row(v4("10.0.0.5", 50005), v4("198.51.100.8", 443), kLookAlike),         // only the name is alike
        row(v4("10.0.0.5", 50006), v4("198.51.100.9", 1194), kVpn),              // VPN client
        row(v4("10.0.0.5", 3389), v4("203.0.113.4", 51515), kRdpServer),         // RDP session to this machine
        row(v4("10.0.0.5", 52000), v4("203.0.113.5", 22), kSshClient),           // outgoing SSH
        row(v4("10.0.0.5", 50007), v4("198.51.100.10", 80), kOwnPid),            // this process, path unknown
        row(v4("10.0.0.5", 50008), v4("198.51.100.11", 80), kUnknown),           // image unknown
        row(v4("0.0.0.0", 8080), v4("0.0.0.0", 0), kBrowser, TcpState::Listen),  // listener
    };
    snap.tcp6 = std::vector<TcpTableRow>{
        row(v6("2001:db8::5", 50100), v6("2001:db8::99", 443), kBrowser),   // armed
        row(v6("::1", 50101), v6("2001:db8::99", 443), kBrowser),           // loopback: silent
        row(v6("2001:db8::5", 50102), v6("2001:db8::98", 443), kService),   // self: silent
        row(v6("2001:db8::5", 50103), v6("2001:db8::97", 51820), kVpn),     // VPN: counted
        row(v6("2001:db8::5", 22), v6("2001:db8::96", 50000), kSshClient),  // remote admin: silent
        row(v6("2001:db8::5", 50104), v6("2001:db8::95", 443), kBrowser, TcpState::SynSent),
    };
    tables_.set_snapshot(snap);
    host_.tables = &tables_;
    host_.closer = &closer_;
    host_.self = SelfIdentity{kOwnPid, kProgramDir};
    host_.reset_set = reset_set_;
    host_.cached_name = [](std::uint32_t) { return std::optional<std::string>(); };
  }

  std::vector<std::uint16_t> closed_local_ports() const {
    std::vector<std::uint16_t> ports;
    for (const auto& r : closer_.requests()) ports.push_back(r.local.port);
    return ports;
  }

  os::FakeConnectionTables tables_;
  os::FakeSocketCloser closer_;
  std::shared_ptr<interception::RstArmedFlows> reset_set_ = std::make_shared<interception::RstArmedFlows>();
  HostSockets host_;
};

TEST_F(Closing, EachExemptionCountsWhereItShouldAndTheRestIsClosed) {
  struct Case {
    const char* name;
    CloseOptions options;
    CloseConnectionsResult want;
    std::vector<std::uint16_t> closed_ports;
  };
  CloseConnectionsResult all;
  all.eligible = 4, all.closed = 4, all.apps = 4, all.skipped_loopback = 2, all.skipped_self = 2,
  all.skipped_remote_admin = 1, all.skipped_vpn = 2, all.ipv6_unclosable = 1, all.ipv6_armed = 1;
  CloseConnectionsResult with_admin = all;
  with_admin.eligible = 5, with_admin.closed = 5, with_admin.apps = 5, with_admin.skipped_remote_admin = 0,
  with_admin.ipv6_unclosable = 2, with_admin.ipv6_armed = 2;
  CloseConnectionsResult with_vpn = all;
  with_vpn.eligible = 5, with_vpn.closed = 5, with_vpn.apps = 5, with_vpn.skipped_vpn = 0, with_vpn.ipv6_unclosable = 2,
  with_vpn.ipv6_armed = 2;
  CloseConnectionsResult vpn_app;
  vpn_app.eligible = 1, vpn_app.closed = 1, vpn_app.apps = 1, vpn_app.ipv6_unclosable = 1, vpn_app.ipv6_armed = 1;
  CloseConnectionsResult service_app;
  service_app.skipped_self = 1;
  const std::vector<Case> cases = {
      {"all", {}, all, {50000, 50005, 52000, 50008}},
      {"with remote admin", {std::nullopt, true, false, false}, with_admin, {50000, 50005, 3389, 52000, 50008}},
      {"with vpn", {std::nullopt, false, true, false}, with_vpn, {50000, 50005, 50006, 52000, 50008}},
      // A pid skips the VPN test: the operator asked for that program.
      {"one VPN app", {kVpn, false, false, false}, vpn_app, {50006}},
      {"the product's own service", {kService, false, false, false}, service_app, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os::FakeSocketCloser closer;
    auto set = std::make_shared<interception::RstArmedFlows>();
    host_.closer = &closer;
    host_.reset_set = set;
    const auto out = close_tcp_connections(c.options, host_);
    EXPECT_EQ(out.counts, c.want);
    std::vector<std::uint16_t> ports;
    for (const auto& r : closer.requests()) ports.push_back(r.local.port);
    EXPECT_EQ(ports, c.closed_ports);
    EXPECT_EQ(set->lock()->size(), c.want.ipv6_armed);
  }
}

TEST_F(Closing, ClosedConnectionsCarryNamesAddressesAndDirection) {
  const auto out = close_tcp_connections({}, host_);
  ASSERT_EQ(out.closed.size(), 4u);
  EXPECT_EQ(out.closed[0], (ClosedConnection{kBrowser, "firefox", "10.0.0.5", 50000, "93.184.216.34", 443, "Outbound"}));
  EXPECT_EQ(out.closed[1].process_name, "quarnelupdate");
  EXPECT_EQ(out.closed[2], (ClosedConnection{kSshClient, "ssh", "10.0.0.5", 52000, "203.0.113.5", 22, "Outbound"}));
  EXPECT_EQ(out.closed[3].process_name, std::nullopt);
  // The armed IPv6 key is the connection's, whichever end comes first.
  const auto key = interception::make_flow_pair_key(
      {6, v6("2001:db8::99", 443).addr, 443}, {6, v6("2001:db8::5", 50100).addr, 50100});
  EXPECT_TRUE(reset_set_->lock()->contains(key));
  EXPECT_TRUE(reset_set_->non_empty());
}

TEST_F(Closing, RefusedAndFailedClosesAreCountedApart) {
  closer_.set_fallback(os::close_result_of(EPERM));
  auto out = close_tcp_connections({}, host_);
  EXPECT_EQ(out.counts.failed, out.counts.eligible);
  EXPECT_EQ(out.counts.closed, 0u);
  EXPECT_TRUE(out.counts.denied);
  EXPECT_TRUE(out.closed.empty());

  // A connection that ended before its close is gone, neither closed nor
  // failed; any other error is a failure, not a refusal.
  struct Case {
    int error;
    std::uint32_t gone, failed;
  };
  for (const auto& c : {Case{ENOENT, 1, 0}, Case{EOPNOTSUPP, 0, 1}}) {
    SCOPED_TRACE(c.error);
    os::FakeSocketCloser closer;
    closer.script(v4("10.0.0.5", 50000), v4("93.184.216.34", 443), os::close_result_of(c.error));
    host_.closer = &closer;
    out = close_tcp_connections({}, host_);
    EXPECT_EQ(out.counts.gone, c.gone);
    EXPECT_EQ(out.counts.failed, c.failed);
    EXPECT_EQ(out.counts.closed, 3u);
    EXPECT_EQ(out.counts.eligible, 4u);
    EXPECT_FALSE(out.counts.denied);
    EXPECT_EQ(out.closed.size(), 3u);
  }
}

TEST_F(Closing, DryRunCountsAsARealRunButClosesArmsAndLogsNothing) {
  const auto real = close_tcp_connections({}, host_);
  reset_set_->clear();
  os::FakeSocketCloser closer;
  host_.closer = &closer;
  auto shell = std::make_shared<state::SharedShellState>();
  const auto dry = close_tcp_connections({std::nullopt, false, false, true}, host_);
  EXPECT_TRUE(closer.requests().empty());
  EXPECT_EQ(reset_set_->lock()->size(), 0u);
  const auto result = log_closed_connections(*shell, dry, true, 1'700'000'000'000);
  EXPECT_TRUE(shell->lock()->recent_events.empty());
  CloseConnectionsResult want = real.counts;
  want.closed = 0;
  want.ipv6_armed = 0;
  want.dry_run = true;
  EXPECT_EQ(result, want);
}

TEST_F(Closing, WithoutARunningEngineIpv6IsCountedButNotArmed) {
  host_.reset_set = nullptr;
  const auto out = close_tcp_connections({}, host_);
  EXPECT_EQ(out.counts.ipv6_unclosable, 1u);
  EXPECT_EQ(out.counts.ipv6_armed, 0u);
}

TEST_F(Closing, ArmingStopsAtTheSetsLimitButReportsEveryPair) {
  std::vector<interception::FlowPairKey> filler;
  for (std::uint32_t i = 0; i < interception::kRstArmedFlowsLimit - 1; ++i) {
    interception::FlowEndpoint a{4, {}, static_cast<std::uint16_t>(i & 0xffff)};
    a.addr[0] = 10, a.addr[1] = static_cast<std::uint8_t>(i >> 8), a.addr[2] = static_cast<std::uint8_t>(i);
    filler.push_back(interception::make_flow_pair_key(a, {4, {}, 1}));
  }
  ASSERT_EQ(interception::arm_rst_flows(*reset_set_, filler), filler.size());
  os::ConnTableSnapshot snap;
  std::vector<TcpTableRow> v6rows;
  for (std::uint16_t i = 0; i < 3; ++i) v6rows.push_back(row(v6("2001:db8::5", 40000 + i), v6("2001:db8::99", 443), kBrowser));
  snap.tcp6 = v6rows;
  tables_.set_snapshot(snap);
  const auto out = close_tcp_connections({}, host_);
  EXPECT_EQ(out.counts.ipv6_unclosable, 3u);
  EXPECT_EQ(out.counts.ipv6_armed, 3u);
  EXPECT_EQ(reset_set_->lock()->size(), interception::kRstArmedFlowsLimit);
}

TEST_F(Closing, ADualStackSocketsIpv4ConnectionIsClosedAsIpv4) {
  os::ConnTableSnapshot snap;
  snap.tcp6 = std::vector<TcpTableRow>{
      row(v6("::ffff:10.0.0.5", 50200), v6("::ffff:93.184.216.34", 443), kBrowser),
      row(v6("::ffff:127.0.0.1", 50201), v6("::ffff:10.0.0.9", 80), kBrowser),
      row(v6("::ffff:10.0.0.5", 3389), v6("::ffff:203.0.113.4", 51000), kRdpServer),
  };
  tables_.set_snapshot(snap);
  const auto out = close_tcp_connections({}, host_);
  CloseConnectionsResult want;
  want.eligible = 1, want.closed = 1, want.apps = 1, want.skipped_loopback = 1, want.skipped_remote_admin = 1;
  EXPECT_EQ(out.counts, want) << "nothing is left for the reset set, which IPv4 packets could never match";
  ASSERT_EQ(out.closed.size(), 1u);
  EXPECT_EQ(out.closed[0], (ClosedConnection{kBrowser, "firefox", "10.0.0.5", 50200, "93.184.216.34", 443, "Outbound"}));
  // The kernel is asked for the socket as it is listed.
  EXPECT_EQ(closer_.requests(),
            (std::vector<os::TcpTuple>{{v6("::ffff:10.0.0.5", 50200), v6("::ffff:93.184.216.34", 443)}}));
  EXPECT_TRUE(reset_set_->lock()->empty());
}

TEST_F(Closing, UnreadableTablesCountNothing) {
  os::ConnTableSnapshot snap;
  snap.tcp4 = common::fail("no table");
  snap.tcp6 = common::fail("no table");
  tables_.set_snapshot(snap);
  const auto out = close_tcp_connections({}, host_);
  EXPECT_EQ(out.counts, CloseConnectionsResult{});
  EXPECT_TRUE(list_listening_sockets(host_).empty());
}

TEST(CloseLogging, OneBlockEntryPerClosedConnectionInTheRing) {
  auto shell = std::make_shared<state::SharedShellState>();
  for (int i = 0; i < 50'000; ++i) shell->lock()->recent_events.emplace_back();
  CloseOutcomeBatch batch;
  batch.counts.closed = 2;
  batch.closed = {ClosedConnection{7, "firefox", "10.0.0.5", 50000, "93.184.216.34", 443, "Outbound"},
                  ClosedConnection{8, std::nullopt, "10.0.0.5", 3389, "203.0.113.4", 51515, "Inbound"}};
  const auto result = log_closed_connections(*shell, batch, false, 1'700'000'000'123);
  EXPECT_FALSE(result.dry_run);
  EXPECT_TRUE(result.supported);
  auto s = shell->lock();
  ASSERT_EQ(s->recent_events.size(), 50'000u);
  EXPECT_EQ(s->stats.log_buffer_len, 50'000u);
  const auto& a = s->recent_events[49'998];
  const auto& b = s->recent_events[49'999];
  std::string json;
  state::serialize_flow_log_entry(a, json);
  EXPECT_TRUE(json.starts_with(R"({"timestamp":"2023-11-14T22:13:20.123Z","verdict":"Block","src_ip":"10.0.0.5",)"
                               R"("src_port":50000,"dst_ip":"93.184.216.34","dst_port":443,"protocol":"Tcp",)"
                               R"("direction":"Outbound","process_name":"firefox","domain":null,)"))
      << json;
  EXPECT_EQ(b.process_name, "pid 8");
  EXPECT_EQ(b.direction, "Inbound");
  EXPECT_EQ(b.timestamp, a.timestamp) << "one time for the whole batch";
  EXPECT_FALSE(b.src_is_bogon);
  EXPECT_FALSE(b.dst_is_bogon);
}

TEST(CloseLogging, APoisonedLockWritesNothing) {
  auto shell = std::make_shared<state::SharedShellState>();
  shell->poison();
  CloseOutcomeBatch batch;
  batch.closed.push_back(ClosedConnection{7, "x", "10.0.0.5", 1, "10.0.0.6", 2, "Outbound"});
  (void)log_closed_connections(*shell, batch, false, 1);
  shell->clear_poison();
  EXPECT_TRUE(shell->lock()->recent_events.empty());
}

TEST(CloseAnswer, KeysComeInTheResultsOrder) {
  CloseConnectionsResult r;
  r.eligible = 1, r.closed = 2, r.failed = 3, r.apps = 4, r.skipped_loopback = 5, r.skipped_self = 6,
  r.skipped_remote_admin = 7, r.skipped_vpn = 8, r.ipv6_unclosable = 9, r.ipv6_armed = 10, r.denied = true;
  r.gone = 11;
  EXPECT_EQ(respond_close_connections_result(r),
            R"({"eligible":1,"closed":2,"failed":3,"apps":4,"skipped_loopback":5,"skipped_self":6,)"
            R"("skipped_remote_admin":7,"skipped_vpn":8,"ipv6_unclosable":9,"ipv6_armed":10,"denied":true,)"
            R"("dry_run":false,"supported":true,"gone":11})");
}

TEST(CloseRules, DirectionSelfAndVpnTests) {
  struct Dir {
    std::uint16_t local, remote;
    std::string_view want;
  };
  for (const auto& d : std::vector<Dir>{{443, 50000, "Inbound"},
                                        {49151, 49152, "Inbound"},
                                        {50000, 443, "Outbound"},
                                        {50000, 50001, "Inbound"},
                                        {50001, 50000, "Outbound"},
                                        {8080, 8080, "Outbound"},
                                        {3389, 1000, "Outbound"}})
    EXPECT_EQ(closed_connection_direction(d.local, d.remote), d.want) << d.local << "->" << d.remote;

  const SelfIdentity self{10, "/opt/quarnel"};
  struct Self {
    std::uint32_t pid;
    std::optional<std::string> path;
    bool want;
  };
  for (const auto& c : std::vector<Self>{{10, std::nullopt, true},
                                         {11, "/opt/quarnel/quarnel-desk", true},
                                         {11, "/opt/quarnel/QUARNEL", true},
                                         {11, "/opt/quarnel/../quarnel/quarnel", true},
                                         {11, "/opt/quarnel/quarne", false},
                                         {11, "/opt/quarnel/helper", false},
                                         {11, "/home/user/quarnel-desk", false},
                                         {11, "quarnel-desk", false},
                                         {11, "/opt/quarnel/sub/quarnel", false},
                                         {11, std::nullopt, false}})
    EXPECT_EQ(is_self_process(c.pid, c.path, self), c.want) << c.path.value_or("(none)");

  EXPECT_TRUE(is_vpn_process("C:\\Program Files\\NordVPN\\NordVPN.exe"));
  EXPECT_TRUE(is_vpn_process("/usr/bin/tailscaled"));
  EXPECT_TRUE(is_vpn_process("/usr/bin/my-wireguard-helper"));
  EXPECT_FALSE(is_vpn_process("/usr/bin/firefox"));
  EXPECT_FALSE(is_vpn_process("/opt/openvpn/bin/helper")) << "only the file name counts";
  EXPECT_FALSE(is_vpn_process(std::nullopt));
  EXPECT_EQ(kVpnClientNames.front(), "openvpn");
  EXPECT_EQ(kVpnClientNames.back(), "openconnect");
}

TEST(CloseRules, ImagePathsComeFromTheCacheThenTheTablesOncePerProcess) {
  os::FakeConnectionTables tables;
  os::ConnTableSnapshot snap;
  snap.tcp4 = std::vector<TcpTableRow>{row(v4("10.0.0.5", 1), v4("10.0.0.6", 2), 77),
                                       row(v4("10.0.0.5", 3), v4("10.0.0.6", 4), 77),
                                       row(v4("10.0.0.5", 5), v4("10.0.0.6", 6), 78)};
  tables.set_snapshot(snap);
  tables.set_process(77, "/usr/bin/from-tables", std::nullopt);
  tables.set_process(78, "/usr/bin/from-tables", std::nullopt);
  os::FakeSocketCloser closer;
  HostSockets host{&tables, &closer, SelfIdentity{1, {}}, nullptr,
                   [](std::uint32_t pid) {
                     return pid == 78 ? std::optional<std::string>("/usr/bin/from-cache") : std::nullopt;
                   }};
  const auto out = close_tcp_connections({}, host);
  ASSERT_EQ(out.closed.size(), 3u);
  EXPECT_EQ(out.closed[0].process_name, "from-tables");
  EXPECT_EQ(out.closed[2].process_name, "from-cache");
  EXPECT_EQ(tables.image_path_calls(), 1u);
}

// ---- the real tables and the kernel's socket destroy ---------------------------

TEST(CloseOnThisMachine, AConnectionToTheOwnAddressIsResetAndThePeerSeesIt) {
  const auto address = testing::own_external_address();
  if (!address) {
    GTEST_SKIP() << "no IPv4 address other than loopback on this machine";
  }
  common::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr = *address;
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
  common::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  common::UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.valid());

  // Only this process's connections, and this process not exempt as itself.
  os::ProcConnectionTables tables;
  HostSockets host{&tables, &os::system_socket_closer(), SelfIdentity{UINT32_MAX, {}}, nullptr, {}};
  CloseOptions options;
  options.pid = static_cast<std::uint32_t>(::getpid());
  const auto dry = close_tcp_connections({options.pid, false, false, true}, host);
  ASSERT_EQ(dry.counts.eligible, 2u) << "both ends of the connection are this process's";
  const auto out = close_tcp_connections(options, host);
  if (out.counts.denied || (out.counts.closed == 0 && out.counts.failed > 0)) {
    GTEST_SKIP() << "the kernel refuses to destroy sockets here (no CAP_NET_ADMIN or no INET_DIAG_DESTROY)";
  }
  // Destroying one end resets the other, which then has nothing left to
  // destroy: it is gone, not a failure.
  EXPECT_GE(out.counts.closed, 1u);
  EXPECT_EQ(out.counts.closed + out.counts.gone, 2u);
  EXPECT_EQ(out.counts.failed, 0u);
  EXPECT_EQ(out.closed.front().local_addr, std::string(::inet_ntoa(*address)));
  char byte = 0;
  std::vector<int> errors;
  for (int fd : {client.get(), server.get()}) {
    errno = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1);
    errors.push_back(errno);
  }
  EXPECT_NE(std::find(errors.begin(), errors.end(), ECONNRESET), errors.end())
      << "the peer of the destroyed end sees a reset (" << std::strerror(errors[0]) << ", "
      << std::strerror(errors[1]) << ")";
}

TEST(ListeningSockets, TheTestsOwnListenersAreListedAsSsShowsThem) {
  const auto bound = [](int family, int type, std::string_view address) {
    common::UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    sockaddr_storage at{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* v = reinterpret_cast<sockaddr_in*>(&at);
      v->sin_family = AF_INET;
      ::inet_pton(AF_INET, std::string(address).c_str(), &v->sin_addr);
      len = sizeof *v;
    } else {
      auto* v = reinterpret_cast<sockaddr_in6*>(&at);
      v->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, std::string(address).c_str(), &v->sin6_addr);
      len = sizeof *v;
    }
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), len), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd.get(), 4), 0);
    }
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
    const std::uint16_t port =
        ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&at)->sin_port : reinterpret_cast<sockaddr_in6*>(&at)->sin6_port);
    return std::pair{std::move(fd), port};
  };
  auto [tcp4, tcp4_port] = bound(AF_INET, SOCK_STREAM, "127.0.0.1");
  auto [tcp6, tcp6_port] = bound(AF_INET6, SOCK_STREAM, "::1");
  auto [udp4, udp4_port] = bound(AF_INET, SOCK_DGRAM, "127.0.0.1");

  const auto rows = list_listening_sockets(system_host_sockets(nullptr));
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  const auto find = [&](std::string_view protocol, std::uint16_t port) {
    return std::find_if(rows.begin(), rows.end(),
                        [&](const ListeningSocketRow& r) { return r.protocol == protocol && r.local_port == port; });
  };
  ASSERT_NE(find("TCP", tcp4_port), rows.end());
  EXPECT_EQ(*find("TCP", tcp4_port), (ListeningSocketRow{"TCP", tcp4_port, "127.0.0.1", pid, exe}));
  ASSERT_NE(find("TCP", tcp6_port), rows.end());
  EXPECT_EQ(find("TCP", tcp6_port)->local_addr, "::1");
  ASSERT_NE(find("UDP", udp4_port), rows.end());
  EXPECT_EQ(*find("UDP", udp4_port), (ListeningSocketRow{"UDP", udp4_port, "127.0.0.1", pid, exe}));
  // TCP listeners come before UDP endpoints.
  EXPECT_LT(find("TCP", tcp6_port), find("UDP", udp4_port));

  // The kernel's own listing agrees: every socket of ours that ss shows is listed.
  os::PosixProcessRunner runner;
  const auto ss = runner.run({"ss", "-ltnupH"});
  if (!ss || ss->exit_code != 0) {
    GTEST_SKIP() << "ss is not available";
  }
  const std::string mark = "pid=" + std::to_string(pid) + ",";
  std::size_t ours = 0;
  for (std::size_t start = 0; start < ss->out.size();) {
    const auto end = ss->out.find('\n', start);
    const std::string line = ss->out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? ss->out.size() : end + 1;
    if (line.find(mark) == std::string::npos) continue;
    ++ours;
    const bool listed = std::any_of(rows.begin(), rows.end(), [&](const ListeningSocketRow& r) {
      return r.pid == pid && line.find(":" + std::to_string(r.local_port) + " ") != std::string::npos;
    });
    EXPECT_TRUE(listed) << line;
  }
  EXPECT_GE(ours, 3u);
}

TEST(ListeningSockets, UdpEndpointsAndUnknownImagesFromScriptedTables) {
  os::FakeConnectionTables tables;
  os::ConnTableSnapshot snap;
  snap.tcp4 = std::vector<TcpTableRow>{row(v4("0.0.0.0", 80), v4("0.0.0.0", 0), 5, TcpState::Listen),
                                       row(v4("10.0.0.5", 80), v4("10.0.0.6", 5000), 5)};
  snap.udp6 = std::vector<os::UdpTableRow>{{v6("fe80::1", 546), 9}};
  tables.set_snapshot(snap);
  tables.set_process(5, "C:\\Windows\\System32\\svchost.exe", std::nullopt);
  HostSockets host{&tables, nullptr, SelfIdentity{1, {}}, nullptr, [](std::uint32_t) { return std::optional<std::string>(); }};
  const auto rows = list_listening_sockets(host);
  EXPECT_EQ(listening_sockets_json(rows),
            R"([{"protocol":"TCP","local_port":80,"local_addr":"0.0.0.0","pid":5,"process":"svchost.exe"},)"
            R"({"protocol":"UDP","local_port":546,"local_addr":"fe80::1","pid":9,"process":null}])");
}

}  // namespace
}  // namespace quarnel::monitors
