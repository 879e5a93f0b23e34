#include "commands/connection_commands.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "commands/tests/fake_host.h"
#include "interception/windivert_reinject.h"

namespace quarnel::commands {
namespace {

using os::TableEndpoint;
using os::TcpState;
using os::TcpTableRow;
using testing::FakeHost;

TableEndpoint endpoint(os::AddrFamily family, std::string_view text, std::uint16_t port) {
  TableEndpoint e;
  e.family = family;
  ::inet_pton(family == os::AddrFamily::V4 ? AF_INET : AF_INET6, std::string(text).c_str(), e.addr.data());
  e.port = port;
  return e;
}
TableEndpoint v4(std::string_view text, std::uint16_t port) { return endpoint(os::AddrFamily::V4, text, port); }
TableEndpoint v6(std::string_view text, std::uint16_t port) { return endpoint(os::AddrFamily::V6, text, port); }

TcpTableRow established(TableEndpoint local, TableEndpoint remote, std::uint32_t pid) {
  return TcpTableRow{TcpState::Established, local, remote, pid};
}

constexpr std::uint32_t kBrowser = 100, kVpn = 300, kRdp = 400;

// A machine with a browser (two IPv4 connections, one IPv6), a VPN client,
// an RDP session served here, a loopback connection and this process's own.
class CloseCommands : public ::testing::Test {
 protected:
  CloseCommands() {
    host_.tables.set_process(kBrowser, "/usr/lib/firefox/firefox", std::nullopt);
    host_.tables.set_process(kVpn, "/usr/sbin/OpenVPN", std::nullopt);
    host_.tables.set_process(kRdp, "/usr/sbin/xrdp", std::nullopt);
    os::ConnTableSnapshot snap;
    snap.tcp4 = std::vector<TcpTableRow>{
        established(v4("10.0.0.5", 50000), v4("93.184.216.34", 443), kBrowser),
        established(v4("10.0.0.5", 50001), v4("203.0.113.5", 22), kBrowser),  // remote 22: not spared
        established(v4("10.0.0.5", 50002), v4("127.0.0.1", 80), kBrowser),
        established(v4("10.0.0.5", 50003), v4("198.51.100.9", 1194), kVpn),
        established(v4("10.0.0.5", 3389), v4("203.0.113.4", 51515), kRdp),
        established(v4("10.0.0.5", 50004), v4("198.51.100.10", 80), host_.self.pid),
        TcpTableRow{TcpState::TimeWait, v4("10.0.0.5", 50005), v4("93.184.216.34", 443), kBrowser},
    };
    snap.tcp6 = std::vector<TcpTableRow>{
        established(v6("2001:db8::5", 50100), v6("2001:db8::99", 443), kBrowser),
    };
    host_.tables.set_snapshot(std::move(snap));
    host_.reset_set = std::make_shared<interception::RstArmedFlows>();
  }

  std::size_t ring_size() { return host_.ring->lock()->recent_events.size(); }

  FakeHost host_;
};

TEST_F(CloseCommands, DryRunCountsWhatARealRunCloses) {
  const auto dry = host_.call("close_all_connections", R"({"args":{"dry_run":true}})");
  ASSERT_TRUE(dry) << dry.error();
  EXPECT_EQ(*dry,
            R"({"eligible":2,"closed":0,"failed":0,"apps":1,"skipped_loopback":1,"skipped_self":1,)"
            R"("skipped_remote_admin":1,"skipped_vpn":1,"ipv6_unclosable":1,"ipv6_armed":0,"denied":false,)"
            R"("dry_run":true,"supported":true,"gone":0})");
  EXPECT_TRUE(host_.closer.requests().empty());
  EXPECT_EQ(host_.reset_set->lock()->size(), 0u);
  EXPECT_EQ(ring_size(), 0u);

  const auto real = host_.call("close_all_connections", R"({"args":{}})");
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ(*real,
            R"({"eligible":2,"closed":2,"failed":0,"apps":1,"skipped_loopback":1,"skipped_self":1,)"
            R"("skipped_remote_admin":1,"skipped_vpn":1,"ipv6_unclosable":1,"ipv6_armed":1,"denied":false,)"
            R"("dry_run":false,"supported":true,"gone":0})");
  EXPECT_EQ(host_.closer.requests().size(), 2u);
  EXPECT_EQ(host_.reset_set->lock()->size(), 1u);
  EXPECT_TRUE(host_.reset_set->non_empty());
  // One ring entry per connection the system closed, stamped by the host's clock.
  auto shell = host_.ring->lock();
  ASSERT_EQ(shell->recent_events.size(), 2u);
  EXPECT_EQ(shell->recent_events[0].dst_ip, "93.184.216.34");
  EXPECT_EQ(shell->recent_events[1].dst_port, 22u);
  EXPECT_EQ(shell->recent_events[0].verdict, "Block");
}

TEST_F(CloseCommands, SwitchesIncludeRemoteAdminAndVpn) {
  const auto answer =
      host_.call("close_all_connections", R"({"args":{"include_remote_admin":true,"include_vpn":true}})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->starts_with(R"({"eligible":4,"closed":4,"failed":0,"apps":3,)")) << *answer;
  EXPECT_NE(answer->find(R"("skipped_remote_admin":0,"skipped_vpn":0,)"), std::string::npos) << *answer;
  EXPECT_EQ(ring_size(), 4u);
}

TEST_F(CloseCommands, DeniedDeletionsAreCountedNotClosed) {
  host_.closer.set_fallback({os::CloseOutcome::Denied, 5});
  const auto answer = host_.call("close_all_connections", R"({"args":{}})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->starts_with(R"({"eligible":2,"closed":0,"failed":2,)")) << *answer;
  EXPECT_NE(answer->find(R"("denied":true)"), std::string::npos);
  // Nothing was closed, so nothing is logged as closed.
  EXPECT_EQ(ring_size(), 0u);
}

TEST_F(CloseCommands, OneProcessIsClosedWhateverItsVpnName) {
  const auto vpn = host_.call("close_app_connections", R"({"args":{"pid":300}})");
  ASSERT_TRUE(vpn) << vpn.error();
  EXPECT_TRUE(vpn->starts_with(R"({"eligible":1,"closed":1,"failed":0,"apps":1,"skipped_loopback":0,)")) << *vpn;
  ASSERT_EQ(host_.closer.requests().size(), 1u);
  EXPECT_EQ(host_.closer.requests()[0].remote, v4("198.51.100.9", 1194));

  const auto none = host_.call("close_app_connections", R"({"args":{"pid":777}})");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none,
            R"({"eligible":0,"closed":0,"failed":0,"apps":0,"skipped_loopback":0,"skipped_self":0,)"
            R"("skipped_remote_admin":0,"skipped_vpn":0,"ipv6_unclosable":0,"ipv6_armed":0,"denied":false,)"
            R"("dry_run":false,"supported":true,"gone":0})");
}

TEST_F(CloseCommands, ArgumentErrorsCloseNothing) {
  for (const char* payload : {R"({"args":{}})", R"({"args":{"pid":"1"}})", R"({"args":{"pid":-1}})",
                              R"({"args":{"pid":1,"pid":2}})"}) {
    const auto answer = host_.call("close_app_connections", payload);
    EXPECT_FALSE(answer) << payload;
  }
  EXPECT_FALSE(host_.call("close_all_connections", R"({"args":{"dry_run":1}})"));
  EXPECT_TRUE(host_.closer.requests().empty());
  EXPECT_EQ(host_.tables.snapshot_calls(), 0u);
}

}  // namespace
}  // namespace quarnel::commands
