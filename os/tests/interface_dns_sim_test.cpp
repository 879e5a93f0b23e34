#include "os/interface_dns_sim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "common/testing/scratch.h"

namespace quarnel::os {
namespace {
using namespace std::chrono_literals;
using common::testing::ScratchDir;

const std::string kRoute4 =
    "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | Sort-Object -Property RouteMetric | "
    "Select-Object -First 1 -ExpandProperty InterfaceIndex)";
const std::string kGet5v4 =
    "(Get-DnsClientServerAddress -InterfaceIndex 5 -AddressFamily IPv4 -ErrorAction SilentlyContinue).ServerAddresses";
const std::string kGet5v6 =
    "(Get-DnsClientServerAddress -InterfaceIndex 5 -AddressFamily IPv6 -ErrorAction SilentlyContinue).ServerAddresses";
const std::string kPin5 =
    "Set-DnsClientServerAddress -InterfaceIndex 5 -ServerAddresses @('127.0.0.1','::1') -ErrorAction Stop";
const std::string kReset5 = "Set-DnsClientServerAddress -InterfaceIndex 5 -ResetServerAddresses -ErrorAction Stop";

std::vector<std::string> ps(const std::string& command) {
  return {"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", command};
}

InterfaceDnsState two_interfaces() {
  InterfaceDnsState s;
  s.interfaces.push_back({5, "Ethernet", {"192.0.2.1", "192.0.2.2"}, {}, {"10.0.0.1"}, {"fe80::1%5"}, true});
  s.interfaces.push_back({9, "Wi-Fi", {"10.9.0.1"}, {}, {"10.9.0.1"}, {}, false});
  s.routes.push_back({"0.0.0.0/0", 9, 50});
  s.routes.push_back({"0.0.0.0/0", 5, 25});
  s.routes.push_back({"::/0", 9, 10});
  return s;
}

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim.set_state(two_interfaces())); }
  std::string out(const std::string& command) {
    auto r = sim.run(ps(command));
    EXPECT_TRUE(r) << command;
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << r->err;
    return r->out;
  }
  ScratchDir dir;
  InterfaceDnsSimulator sim{dir / "state" / "interface-dns.json"};
};

TEST_F(SimulatorTest, StateFileRoundTripsAndAMissingFileIsAnEmptyMachine) {
  auto s = sim.state();
  ASSERT_TRUE(s) << s.error().full_text();
  EXPECT_EQ(*s, two_interfaces());
  auto again = parse_interface_dns_state(render_interface_dns_state(*s));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *s);
  InterfaceDnsSimulator empty(dir / "absent.json");
  ASSERT_TRUE(empty.state());
  EXPECT_EQ(*empty.state(), InterfaceDnsState{});
  auto r = empty.run(ps(kRoute4));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
}

TEST(InterfaceDnsStateFile, ExactLayout) {
  InterfaceDnsState s;
  s.interfaces.push_back({5, "Eth \"0\"", {"192.0.2.1"}, {}, {}, {"fe80::1%5"}, true});
  s.routes.push_back({"::/0", 5, 10});
  EXPECT_EQ(render_interface_dns_state(s),
            "{\n  \"interfaces\": [\n    {\n      \"index\": 5,\n      \"alias\": \"Eth \\\"0\\\"\",\n"
            "      \"ipv4\": [\n        \"192.0.2.1\"\n      ],\n      \"ipv6\": [],\n      \"automatic_ipv4\": [],\n"
            "      \"automatic_ipv6\": [\n        \"fe80::1%5\"\n      ],\n      \"static\": true\n    }\n  ],\n"
            "  \"routes\": [\n    {\n      \"prefix\": \"::/0\",\n      \"interface\": 5,\n      \"metric\": 10\n"
            "    }\n  ]\n}\n");
  EXPECT_EQ(render_interface_dns_state({}), "{\n  \"interfaces\": [],\n  \"routes\": []\n}\n");
}

TEST_F(SimulatorTest, AnswersTheFourCommandForms) {
  EXPECT_EQ(out(kRoute4), "5\r\n");  // the lower metric wins
  EXPECT_EQ(out(kGet5v4), "192.0.2.1\r\n192.0.2.2\r\n");
  EXPECT_EQ(out(kGet5v6), "");
  EXPECT_EQ(out("(Get-DnsClientServerAddress -InterfaceIndex 77 -AddressFamily IPv4 -ErrorAction "
                "SilentlyContinue).ServerAddresses"),
            "");
  EXPECT_EQ(out(kPin5), "");
  auto i = sim.interface_at(5);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->ipv4, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(i->ipv6, std::vector<std::string>{"::1"});
  EXPECT_TRUE(i->static_servers);
  EXPECT_EQ(out(kReset5), "");
  i = sim.interface_at(5);
  EXPECT_EQ(i->ipv4, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(i->ipv6, std::vector<std::string>{"fe80::1%5"});
  EXPECT_FALSE(i->static_servers);
  EXPECT_EQ(sim.commands(), (std::vector<std::string>{kRoute4, kGet5v4, kGet5v6,
                                                      "(Get-DnsClientServerAddress -InterfaceIndex 77 -AddressFamily "
                                                      "IPv4 -ErrorAction SilentlyContinue).ServerAddresses",
                                                      kPin5, kReset5}));
}

TEST_F(SimulatorTest, RefusesWhatTheCmdletsWouldRefuse) {
  struct Case {
    std::string command;
    std::string error_start;
  } cases[] = {
      {"Set-DnsClientServerAddress -InterfaceIndex 12 -ResetServerAddresses -ErrorAction Stop",
       "Set-DnsClientServerAddress : No MSFT_DNSClientServerAddress objects found with property 'InterfaceIndex' equal "
       "to '12'."},
      {"Set-DnsClientServerAddress -InterfaceIndex 5 -ServerAddresses @('dns.example') -ErrorAction Stop",
       "Set-DnsClientServerAddress : dns.example is not a valid IP address."},
      {"Set-DnsClientServerAddress -InterfaceIndex 5 -ServerAddresses @() -ErrorAction Stop",
       "Set-DnsClientServerAddress : Cannot validate argument on parameter 'ServerAddresses'."},
      // A quote that closes the element early leaves text PowerShell cannot parse here.
      {"Set-DnsClientServerAddress -InterfaceIndex 5 -ServerAddresses @('1.1.1.1'); Remove-Item C:\\x; ('') "
       "-ErrorAction Stop",
       "The command \"Set-DnsClientServerAddress"},
      {"Get-Process", "The command \"Get-Process\" is not one the simulated network cmdlets understand."},
  };
  for (const auto& c : cases) {
    auto r = sim.run(ps(c.command));
    ASSERT_TRUE(r) << c.command;
    EXPECT_EQ(r->exit_code, 1) << c.command;
    EXPECT_TRUE(r->err.starts_with(c.error_start)) << r->err;
  }
  EXPECT_EQ(sim.interface_at(5)->ipv4, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  auto other = sim.run({"ipconfig", "/all"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().os_code, ENOENT);
  EXPECT_EQ(other.error().message, "program not found: ipconfig");
}

TEST_F(SimulatorTest, InjectedFaults) {
  sim.fail_call(2, "Access is denied.");
  EXPECT_EQ(out(kRoute4), "5\r\n");
  auto failed = sim.run(ps(kPin5));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 1);
  EXPECT_EQ(failed->err, "Access is denied.");
  EXPECT_EQ(sim.interface_at(5)->ipv4, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(out(kPin5), "");  // only that one call failed

  sim.refuse_server("::1");
  auto refused = sim.run(ps(kPin5));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exit_code, 1);
  EXPECT_NE(refused->err.find("::1"), std::string::npos);
  EXPECT_EQ(out("Set-DnsClientServerAddress -InterfaceIndex 5 -ServerAddresses @('127.0.0.1') -ErrorAction Stop"), "");
  EXPECT_EQ(sim.interface_at(5)->ipv6, std::vector<std::string>{});

  sim.print_junk("Ethernet 2");
  EXPECT_EQ(out(kRoute4), "Ethernet 2");
  EXPECT_EQ(out(kGet5v4), "Ethernet 2");
  sim.print_junk(std::nullopt);
  EXPECT_EQ(out(kRoute4), "5\r\n");

  sim.fail_call(1, "again");
  sim.print_junk("junk");
  sim.clear_faults();
  EXPECT_EQ(out(kPin5), "");  // neither the failure, the refusal nor the junk is left
  EXPECT_EQ(out(kRoute4), "5\r\n");
}

TEST_F(SimulatorTest, HungCallsWaitForTheirReleaseOrTheirTimeLimit) {
  sim.hang(true);
  std::optional<common::Result<ProcessOutput>> result;
  std::thread caller([&] { result = sim.run(ps(kPin5)); });
  ASSERT_TRUE(sim.wait_for_hung(1, 10s));
  EXPECT_EQ(sim.interface_at(5)->ipv4, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  sim.release_hung();
  caller.join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->exit_code, 0);
  EXPECT_EQ(sim.interface_at(5)->ipv4, std::vector<std::string>{"127.0.0.1"});

  RunOptions short_limit;
  short_limit.timeout = 1ms;
  auto timed_out = sim.run(ps(kReset5), short_limit);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().os_code, ETIMEDOUT);
  sim.hang(false);
  EXPECT_EQ(out(kReset5), "");
}

TEST_F(SimulatorTest, BrokenStateFileFailsEveryCommand) {
  common::testing::write_text_file(sim.state_file(), "{\"interfaces\": [");
  auto r = sim.run(ps(kRoute4));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_TRUE(r->err.starts_with("cannot parse ")) << r->err;
}

}  // namespace
}  // namespace quarnel::os
