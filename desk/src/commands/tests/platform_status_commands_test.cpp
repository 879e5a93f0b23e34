#include "commands/platform_status_commands.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "commands/tests/fake_host.h"

namespace quarnel::commands::platform_status_commands_test {
namespace {

using testing::FakeHost;

os::TableEndpoint endpoint(os::AddrFamily family, std::string_view text, std::uint16_t port) {
  os::TableEndpoint e;
  e.family = family;
  ::inet_pton(family == os::AddrFamily::V4 ? AF_INET : AF_INET6, std::string(text).c_str(), e.addr.data());
  e.port = port;
  return e;
}

TEST(PlatformStatusCommands, PollerRecordsAnswerTheirDefaultsBeforeAnyRun) {
  FakeHost host;
  EXPECT_EQ(host.call("get_coexistence_status"),
            R"({"mode":"standalone","detected":[],"last_checked_ms":0,"advised_action":)"
            R"("No competing firewall detected. Quarnel operates in standalone mode.","windows_firewall":null})");
  EXPECT_EQ(host.call("get_zephran_bridge_status"),
            R"({"connected":false,"last_check_ms":0,"last_error":null,"consecutive_failures":0,)"
            R"("poller_active":false,"decision_subscription_pending":true})");
}

TEST(PlatformStatusCommands, PollerRecordsAreCopiedAsKept) {
  FakeHost host;
  host.zephran_bridge.connected = true;
  host.zephran_bridge.last_check_ms = 1'700'000'000'000;
  host.zephran_bridge.last_error = "refused";
  host.zephran_bridge.consecutive_failures = 3;
  host.zephran_bridge.poller_active = true;
  host.zephran_bridge.decision_subscription_pending = false;
  EXPECT_EQ(host.call("get_zephran_bridge_status"),
            R"({"connected":true,"last_check_ms":1700000000000,"last_error":"refused","consecutive_failures":3,)"
            R"("poller_active":true,"decision_subscription_pending":false})");
  host.coexistence.mode = state::CoexistenceMode::cooperative;
  host.coexistence.last_checked_ms = 42;
  const auto answer = host.call("get_coexistence_status");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with(R"({"mode":"cooperative","detected":[],"last_checked_ms":42,)")) << *answer;
}

TEST(PlatformStatusCommands, EnforcerAndEtwRecords) {
  FakeHost host;
  EXPECT_EQ(host.call("get_wfp_enforcer_status"),
            R"({"active":false,"app_count":0,"blocked_paths":[],"filter_count":0,"capabilities":[],"last_error":null})");
  host.wfp_enforcer = {true, 2, {"/usr/bin/a", "/usr/bin/b"}, 6, {"ale_connect"}, "engine busy"};
  EXPECT_EQ(host.call("get_wfp_enforcer_status"),
            R"({"active":true,"app_count":2,"blocked_paths":["/usr/bin/a","/usr/bin/b"],"filter_count":6,)"
            R"("capabilities":["ale_connect"],"last_error":"engine busy"})");
  EXPECT_EQ(host.call("get_etw_status"),
            R"({"active":false,"dns_events_total":0,"last_event_ms":0,"last_error":null,)"
            R"("udp_kernel_net_pending":true,"udp_events_total":0})");
}

// The kernel UDP session's two fields come from the session itself, as the
// diagnostics report it, whatever the observers' record holds for them.
TEST(PlatformStatusCommands, EtwStatusCarriesTheLiveUdpSessionTheDiagnosticsReport) {
  struct Case {
    bool live;
    std::uint64_t events;
    bool record_pending;  // what the observers' record says, to be overridden
    std::string_view tail;
  };
  const Case cases[] = {
      {true, 1234, true, R"("udp_kernel_net_pending":false,"udp_events_total":1234})"},
      {false, 0, true, R"("udp_kernel_net_pending":true,"udp_events_total":0})"},
      {false, 7, false, R"("udp_kernel_net_pending":true,"udp_events_total":7})"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.etw.active = true;
    host.etw.dns_events_total = 5;
    host.etw.udp_kernel_net_pending = c.record_pending;
    host.etw.udp_events_total = 99;
    host.diagnostics.etw_udp_live = c.live;
    host.diagnostics.etw_udp_events_total = c.events;
    EXPECT_EQ(host.call("get_etw_status"),
              R"({"active":true,"dns_events_total":5,"last_event_ms":0,"last_error":null,)" + std::string(c.tail));
    const auto diagnostics = host.call("get_rust_diagnostics");
    ASSERT_TRUE(diagnostics);
    EXPECT_NE(diagnostics->find(std::string(R"("etw_udp_live":)") + (c.live ? "true" : "false")), std::string::npos)
        << *diagnostics;
  }
}

TEST(PlatformStatusCommands, ListeningSocketsFromTheTablesInTableOrder) {
  FakeHost host;
  host.tables.set_process(10, "/usr/sbin/sshd", std::nullopt);
  host.process_names[20] = "avahi-daemon";
  os::ConnTableSnapshot snap;
  snap.tcp4 = std::vector<os::TcpTableRow>{
      {os::TcpState::Listen, endpoint(os::AddrFamily::V4, "0.0.0.0", 22), {}, 10},
      {os::TcpState::Established, endpoint(os::AddrFamily::V4, "10.0.0.5", 22),
       endpoint(os::AddrFamily::V4, "10.0.0.9", 50000), 10},
  };
  snap.tcp6 = common::fail("sock_diag refused");
  snap.udp4 = std::vector<os::UdpTableRow>{{endpoint(os::AddrFamily::V4, "0.0.0.0", 5353), 20}};
  snap.udp6 = std::vector<os::UdpTableRow>{{endpoint(os::AddrFamily::V6, "fe80::1", 546), 30}};
  host.tables.set_snapshot(std::move(snap));
  EXPECT_EQ(host.call("get_listening_sockets"),
            R"([{"protocol":"TCP","local_port":22,"local_addr":"0.0.0.0","pid":10,"process":"sshd"},)"
            R"({"protocol":"UDP","local_port":5353,"local_addr":"0.0.0.0","pid":20,"process":"avahi-daemon"},)"
            R"({"protocol":"UDP","local_port":546,"local_addr":"fe80::1","pid":30,"process":null}])");

  host.tables.set_snapshot({});
  EXPECT_EQ(host.call("get_listening_sockets"), "[]");
}

}  // namespace
}  // namespace quarnel::commands::platform_status_commands_test
