#include "platform/interface_dns.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/scratch.h"
#include "os/interface_dns_sim.h"

namespace quarnel::platform::interface_dns_test {
namespace {

using common::testing::LogCapture;
using common::testing::ScratchDir;

const std::string kTarget = "[quarnel_engine::platform::dns_redirect::windows_impl] ";

os::ProcessOutput ok(std::string out) { return os::ProcessOutput{0, std::move(out), {}}; }

TEST(PowerShellCommands, TextsAreExact) {
  EXPECT_EQ(powershell_argv("X"), (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive",
                                                             "-ExecutionPolicy", "Bypass", "-Command", "X"}));
  EXPECT_EQ(default_route_command("0.0.0.0/0"),
            "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | Sort-Object -Property "
            "RouteMetric | Select-Object -First 1 -ExpandProperty InterfaceIndex)");
  EXPECT_EQ(dns_servers_command(12, "IPv6"),
            "(Get-DnsClientServerAddress -InterfaceIndex 12 -AddressFamily IPv6 -ErrorAction "
            "SilentlyContinue).ServerAddresses");
  EXPECT_EQ(set_dns_servers_command(5, {"127.0.0.1", "::1"}).value(),
            "Set-DnsClientServerAddress -InterfaceIndex 5 -ServerAddresses @('127.0.0.1','::1') -ErrorAction Stop");
  EXPECT_EQ(set_dns_servers_command(5, {}).value(),
            "Set-DnsClientServerAddress -InterfaceIndex 5 -ServerAddresses @() -ErrorAction Stop");
  EXPECT_EQ(reset_dns_servers_command(4294967295u),
            "Set-DnsClientServerAddress -InterfaceIndex 4294967295 -ResetServerAddresses -ErrorAction Stop");
}

TEST(PowerShellCommands, SettingInterfaceFiveToTheLoopbackPairRunsTheExactCommand) {
  os::FakeProcessRunner runner;
  const std::string text =
      "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"Set-DnsClientServerAddress "
      "-InterfaceIndex 5 -ServerAddresses @('127.0.0.1','::1') -ErrorAction Stop\"";
  runner.respond(powershell_argv("Set-DnsClientServerAddress -InterfaceIndex 5 -ServerAddresses @('127.0.0.1','::1') "
                                 "-ErrorAction Stop"),
                 ok(""));
  ASSERT_TRUE(set_interface_dns_servers(runner, 5, {"127.0.0.1", "::1"}));
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& argv = calls[0];
  std::string shown;
  for (std::size_t i = 0; i < argv.size(); ++i) shown += (i == 0 ? "" : " ") + (i == 6 ? "\"" + argv[i] + "\"" : argv[i]);
  EXPECT_EQ(shown, text);
}

TEST(ServerTexts, OnlyAddressLiteralsEnterACommand) {
  struct Case {
    const char* text;
    bool literal;
  } cases[] = {
      {"192.0.2.1", true},       {"2001:db8::1", true},       {"fe80::1%3", true},     {"fe80::1%eth0", true},
      {"::1", true},             {"", false},                 {" 127.0.0.1", false},   {"127.0.0.1 ", false},
      {"192.0.2.1%3", false},    {"fe80::1%", false},         {"fe80::1%a'b", false},  {"dns.example", false},
      {"1.1.1.1'", false},       {"1.1.1.1');Stop-Computer;('", false},                {"010.0.0.1", false},
      {"[::1]", false},          {"fe80::1%3 4", false},      {"1.1.1.1\n", false},    {"1.1.1.1,8.8.8.8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_server_address_literal(c.text), c.literal) << c.text;
}

TEST(ServerTexts, AServerTextWithAQuoteIsRefusedWithALogLine) {
  os::FakeProcessRunner runner;
  LogCapture log;
  auto r = set_interface_dns_servers(runner, 5, {"192.0.2.1", "1.1.1.1'); Remove-Item C:\\ -Recurse; ('"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(),
            "DNS server text [\"1.1.1.1'); Remove-Item C:\\\\ -Recurse; ('\"] is not an IP address literal");
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(log.matching(kTarget + "warn: refusing DNS server text [\"1.1.1.1'); Remove-Item").size(), 1u);
  // Lists read back from the system drop such texts with a warning instead.
  EXPECT_EQ(keep_address_literals({"192.0.2.1", "Ethernet", "::1%1"}, "the test"),
            (std::vector<std::string>{"192.0.2.1", "::1%1"}));
  EXPECT_EQ(log.count(kTarget + "warn: ignoring DNS server text [\"Ethernet\"] from the test: not an IP address literal"),
            1u);
}

TEST(ServerTexts, OwnLoopbackServers) {
  struct Case {
    const char* text;
    bool own;
  } cases[] = {
      {"::1%1", true},  {" 127.0.0.1 ", true}, {"127.0.0.1", true},           {"::1", true},
      {"127.0.0.2", false}, {"::", false},     {"fe80::1%3", false},          {"0:0:0:0:0:0:0:1", false},
      {"", false},      {"%127.0.0.1", false}, {"192.0.2.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_loopback_server(c.text), c.own) << '"' << c.text << '"';
  EXPECT_EQ(format_server_list({}), "[]");
  EXPECT_EQ(format_server_list({"192.0.2.1", "a\"b"}), "[\"192.0.2.1\", \"a\\\"b\"]");
}

TEST(RunPowerShell, OutputsAndFailures) {
  os::FakeProcessRunner runner;
  runner.respond(powershell_argv("ok"), ok("\r\n  5 \u00a0\r\n"));
  runner.respond(powershell_argv("bad"), os::ProcessOutput{1, "ignored", "  Access is denied.\r\n"});
  runner.respond(powershell_argv("utf"), ok("a\xff" "b"));
  EXPECT_EQ(run_powershell(runner, "ok").value(), "5");
  EXPECT_EQ(run_powershell(runner, "utf").value(), "a\xef\xbf\xbd" "b");
  auto bad = run_powershell(runner, "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full_text(), "PowerShell command failed: Access is denied.");
  auto missing = run_powershell(runner, "unknown");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().short_text(), "Failed to invoke PowerShell");
  EXPECT_EQ(missing.error().full_text(), "Failed to invoke PowerShell: program not found: powershell");
}

TEST(RunPowerShell, DefaultRouteOutputs) {
  struct Case {
    const char* output;
    std::optional<std::uint32_t> index;
    const char* error;
  } cases[] = {
      {"12\r\n", 12u, nullptr},
      {"+7", 7u, nullptr},
      {"", std::nullopt, nullptr},
      {"Ethernet", std::nullopt, "Interface index is not a valid number: invalid digit found in string"},
      {"4294967296", std::nullopt, "Interface index is not a valid number: number too large to fit in target type"},
      {"-1", std::nullopt, "Interface index is not a valid number: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    os::FakeProcessRunner runner;
    runner.respond(powershell_argv(default_route_command("0.0.0.0/0")), ok(c.output));
    auto r = query_default_route_interface(runner, "0.0.0.0/0");
    if (c.error) {
      ASSERT_FALSE(r) << c.output;
      EXPECT_EQ(r.error().short_text(), "Interface index is not a valid number");
      EXPECT_EQ(r.error().full_text(), c.error);
    } else {
      ASSERT_TRUE(r) << c.output;
      EXPECT_EQ(*r, c.index);
    }
  }
}

class SimulatedMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    os::InterfaceDnsState s;
    s.interfaces.push_back({5, "Ethernet", {"192.0.2.1"}, {}, {}, {}, true});
    s.interfaces.push_back({7, "Tunnel", {}, {"2001:db8::53"}, {}, {}, false});
    ASSERT_TRUE(sim->set_state(s));
  }
  void routes(std::vector<os::SimulatedRoute> r) {
    auto s = sim->state().value();
    s.routes = std::move(r);
    ASSERT_TRUE(sim->set_state(s));
  }
  ScratchDir dir;
  std::shared_ptr<os::InterfaceDnsSimulator> sim = std::make_shared<os::InterfaceDnsSimulator>(dir / "state.json");
};

TEST_F(SimulatedMachine, PrimaryInterfaceIsTheIpv4DefaultRouteFirst) {
  routes({{"0.0.0.0/0", 5, 10}, {"::/0", 7, 1}});
  EXPECT_EQ(find_primary_interface(*sim).value(), 5u);
  EXPECT_EQ(sim->commands(), std::vector<std::string>{default_route_command("0.0.0.0/0")});
  sim->clear_commands();
  routes({{"::/0", 7, 1}});
  EXPECT_EQ(find_primary_interface(*sim).value(), 7u);
  EXPECT_EQ(sim->commands(),
            (std::vector<std::string>{default_route_command("0.0.0.0/0"), default_route_command("::/0")}));
  routes({});
  auto none = find_primary_interface(*sim);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full_text(), "No default IPv4 or IPv6 route found — cannot determine primary interface");
  sim->print_junk("Wi-Fi");
  EXPECT_EQ(find_primary_interface(*sim).error().short_text(), "Interface index is not a valid number");
}

TEST_F(SimulatedMachine, ServerListsPerFamily) {
  EXPECT_EQ(get_interface_dns_servers(*sim, 5, "IPv4").value(), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(get_interface_dns_servers(*sim, 5, "IPv6").value(), std::vector<std::string>{});
  EXPECT_EQ(get_interface_dns_servers(*sim, 7, "IPv6").value(), std::vector<std::string>{"2001:db8::53"});
  sim->print_junk("  192.0.2.1  \r\n\r\n   \r\n2001:db8::1\r\n");
  EXPECT_EQ(get_interface_dns_servers(*sim, 5, "IPv4").value(),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
}

TEST_F(SimulatedMachine, DualStackPinFallsBackToIpv4WhenIpv6LoopbackIsRefused) {
  sim->refuse_server("::1");
  LogCapture log;
  ASSERT_TRUE(pin_interface_dns_to_loopback(*sim, 5, true));
  EXPECT_EQ(sim->interface_at(5)->ipv4, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(sim->interface_at(5)->ipv6, std::vector<std::string>{});
  const auto warnings = log.matching(kTarget + "warn: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], kTarget +
                             "warn: dual-stack DNS pin (127.0.0.1 + ::1) failed (PowerShell command failed: "
                             "Set-DnsClientServerAddress : The requested DNS server ::1 cannot be set on this "
                             "interface.); falling back to IPv4-only pin interface_index=5");
  EXPECT_EQ(sim->commands(),
            (std::vector<std::string>{
                "Set-DnsClientServerAddress -InterfaceIndex 5 -ServerAddresses @('127.0.0.1','::1') -ErrorAction Stop",
                "Set-DnsClientServerAddress -InterfaceIndex 5 -ServerAddresses @('127.0.0.1') -ErrorAction Stop"}));
}

TEST_F(SimulatedMachine, Ipv4OnlyPinAndReassert) {
  LogCapture log;
  ASSERT_TRUE(pin_interface_dns_to_loopback(*sim, 5, false));
  EXPECT_EQ(log.count(kTarget +
                      "info: pinning IPv4 loopback only — the [::1] listener is not answering, so pinning it would "
                      "black-hole every query the OS routes over IPv6 interface_index=5"),
            1u);
  EXPECT_EQ(sim->commands(), std::vector<std::string>{"Set-DnsClientServerAddress -InterfaceIndex 5 -ServerAddresses "
                                                      "@('127.0.0.1') -ErrorAction Stop"});
  auto r = reassert_loopback_dns_pin(*sim, 42, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(),
            "Cannot re-assert the loopback DNS pin: PowerShell command failed: Set-DnsClientServerAddress : No "
            "MSFT_DNSClientServerAddress objects found with property 'InterfaceIndex' equal to '42'. Verify the value "
            "of the property and retry.");
  ASSERT_TRUE(reset_interface_dns_servers(*sim, 5));
  EXPECT_EQ(sim->interface_at(5)->ipv4, std::vector<std::string>{});
  EXPECT_FALSE(sim->interface_at(5)->static_servers);
}

TEST_F(SimulatedMachine, PutBackSetsARecordedListAndResetsForAnEmptyOne) {
  ASSERT_TRUE(put_back_interface_dns_servers(*sim, 5, {"192.0.2.9", "2001:db8::9"}));
  ASSERT_TRUE(put_back_interface_dns_servers(*sim, 7, {}));
  EXPECT_EQ(sim->commands(),
            (std::vector<std::string>{
                "Set-DnsClientServerAddress -InterfaceIndex 5 -ServerAddresses @('192.0.2.9','2001:db8::9') "
                "-ErrorAction Stop",
                "Set-DnsClientServerAddress -InterfaceIndex 7 -ResetServerAddresses -ErrorAction Stop"}));
  EXPECT_EQ(sim->interface_at(5)->ipv4, std::vector<std::string>{"192.0.2.9"});
  EXPECT_FALSE(sim->interface_at(7)->static_servers);
}

}  // namespace
}  // namespace quarnel::platform::interface_dns_test
