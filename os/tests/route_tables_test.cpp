#include "os/route_tables.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "os/process.h"

namespace quarnel::os {
namespace {

// The inner half of the peer test runs in a private network namespace, made
// by `unshare -n` around this same test program, so the veth pair, the
// neighbour and the routes it adds exist only there and nothing leaves it.
constexpr const char* kInNamespace = "QUARNEL_ROUTE_TABLES_IN_NETNS";

std::string mac_text(const NeighbourRow& row) {
  std::string out;
  char pair[4];
  for (std::uint32_t i = 0; i < row.physical_address_length; ++i) {
    std::snprintf(pair, sizeof pair, "%s%02x", i == 0 ? "" : ":", row.physical_address[i]);
    out += pair;
  }
  return out;
}

// inet_ntop, as iproute2 prints addresses.
std::string ip_text(const std::array<std::uint8_t, 16>& bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text) ? text : "?";
}

std::string interface_name(std::uint32_t index) {
  char name[IF_NAMESIZE] = {};
  return ::if_indextoname(index, name) ? name : "?";
}

// What `ip` prints, one entry per line, cut to the fields both sides have:
// "<address> dev <if> lladdr <mac>" for neighbours with a link-layer address,
// "default via <next hop> dev <if>" (one per next hop) for default routes.
std::set<std::string> ip_lines(const std::vector<std::string>& argv, bool routes) {
  PosixProcessRunner runner;
  auto out = runner.run(argv);
  EXPECT_TRUE(out && out->exit_code == 0) << argv.back();
  std::set<std::string> lines;
  if (!out) return lines;
  std::istringstream in(out->out);
  std::string line;
  std::string via;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    auto after = [&](std::string_view key) -> std::string {
      auto it = std::find(w.begin(), w.end(), key);
      return it != w.end() && it + 1 != w.end() ? *(it + 1) : "";
    };
    if (!routes) {
      if (!after("lladdr").empty()) lines.insert(w[0] + " dev " + after("dev") + " lladdr " + after("lladdr"));
      continue;
    }
    // A multipath route prints its next hops on continuation lines.
    if (!after("via").empty()) lines.insert("default via " + after("via") + " dev " + after("dev"));
  }
  return lines;
}

TEST(RouteTables, MatchesIproute2InAPrivateNamespace) {
  if (std::getenv(kInNamespace) == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace with a veth pair";
    PosixProcessRunner runner;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ::setenv(kInNamespace, "1", 1);
    auto out = runner.run({"unshare", "-n", self, "--gtest_filter=RouteTables.MatchesIproute2InAPrivateNamespace"});
    ::unsetenv(kInNamespace);
    ASSERT_TRUE(out) << out.error().message;
    if (out->exit_code == 77) GTEST_SKIP() << "the namespace could not be set up: " << out->out;
    EXPECT_EQ(out->exit_code, 0) << out->out << out->err;
    EXPECT_NE(out->out.find("[  PASSED  ] 1 test"), std::string::npos) << out->out;
    return;
  }

  PosixProcessRunner runner;
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "qv0", "type", "veth", "peer", "name", "qv1"},
           {"ip", "link", "set", "qv0", "up"},
           {"ip", "link", "set", "qv1", "up"},
           {"ip", "-6", "neigh", "add", "fe80::1", "lladdr", "02:00:00:00:00:01", "dev", "qv0", "nud", "permanent"},
           {"ip", "-6", "neigh", "add", "fe80::2", "lladdr", "02:00:00:00:00:02", "dev", "qv1", "nud", "permanent"},
           {"ip", "-6", "route", "add", "default", "via", "fe80::1", "dev", "qv0"},
           {"ip", "-6", "route", "add", "default", "via", "fe80::2", "dev", "qv1", "metric", "2048"},
           {"ip", "-6", "route", "add", "2001:db8::/64", "via", "fe80::1", "dev", "qv0"},
           {"ip", "-6", "route", "add", "2001:db8:5::/64", "nexthop", "via", "fe80::1", "dev", "qv0", "nexthop", "via",
            "fe80::2", "dev", "qv1"},
       }) {
    auto r = runner.run(step);
    if (!r || r->exit_code != 0) {
      std::fflush(stdout);
      std::_Exit(77);  // no veth here: the outer test reports the skip
    }
  }

  auto neighbours = system_route_tables()->ip_net_table(RouteFamily::v6);
  ASSERT_TRUE(neighbours) << neighbours.error().message;
  std::set<std::string> ours;
  for (const auto& n : *neighbours)
    if (n.physical_address_length > 0)
      ours.insert(ip_text(n.address) + " dev " + interface_name(n.interface_index) + " lladdr " + mac_text(n));
  const auto theirs = ip_lines({"ip", "-6", "neigh", "show"}, false);
  EXPECT_EQ(ours, theirs);
  EXPECT_TRUE(ours.contains("fe80::1 dev qv0 lladdr 02:00:00:00:00:01"));

  auto routes = system_route_tables()->ip_forward_table(RouteFamily::v6);
  ASSERT_TRUE(routes) << routes.error().message;
  std::set<std::string> defaults;
  std::set<std::string> multipath;
  bool saw_prefix = false;
  for (const auto& r : *routes) {
    if (r.prefix_length == 64 && ip_text(r.destination) == "2001:db8:5::")
      multipath.insert(ip_text(r.next_hop) + " dev " + interface_name(r.interface_index));
    if (r.prefix_length == 0 && r.next_hop != std::array<std::uint8_t, 16>{})
      defaults.insert("default via " + ip_text(r.next_hop) + " dev " + interface_name(r.interface_index));
    if (r.prefix_length == 64 && ip_text(r.destination) == "2001:db8::") {
      saw_prefix = true;
      EXPECT_EQ(ip_text(r.next_hop), "fe80::1");
    }
  }
  EXPECT_EQ(defaults, ip_lines({"ip", "-6", "route", "show", "default"}, true));
  EXPECT_EQ(defaults.size(), 2u);
  EXPECT_EQ(multipath, (std::set<std::string>{"fe80::1 dev qv0", "fe80::2 dev qv1"})) << "one row per next hop";
  EXPECT_TRUE(saw_prefix);
}

TEST(RouteTables, ScriptedAnswersRepeatAndFailuresPassThrough) {
  ScriptedRouteTables tables;
  EXPECT_TRUE(tables.ip_net_table(RouteFamily::v6)->empty());
  NeighbourRow row;
  row.physical_address_length = 6;
  tables.set_neighbours(std::vector<NeighbourRow>{row});
  tables.set_routes(common::fail("no table"));
  EXPECT_EQ(tables.ip_net_table(RouteFamily::v6)->size(), 1u);
  EXPECT_EQ(tables.ip_net_table(RouteFamily::v6)->size(), 1u);
  auto routes = tables.ip_forward_table(RouteFamily::v6);
  ASSERT_FALSE(routes);
  EXPECT_EQ(routes.error().message, "no table");
  EXPECT_EQ(tables.calls(), 4u);
}

}  // namespace
}  // namespace quarnel::os
