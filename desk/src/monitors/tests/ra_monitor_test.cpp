#include "monitors/ra_monitor.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <iostream>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "os/interface_dns_sim.h"
#include "platform/dns_redirect.h"

namespace quarnel::monitors {
namespace {

using namespace std::chrono_literals;
using common::testing::LogCapture;
using common::testing::ScratchDir;
using common::testing::write_text_file;

config::IpAddress ip6(const char* text) { return *config::parse_ip_address(text); }

constexpr std::uint64_t kStartMs = 1'700'000'000'000;

os::ForwardRow default_route(const char* next_hop) {
  os::ForwardRow r;
  r.next_hop = ip6(next_hop).bytes;
  r.interface_index = 2;
  return r;
}

os::NeighbourRow neighbour(const char* address, core::MacAddress mac) {
  os::NeighbourRow n;
  n.address = ip6(address).bytes;
  std::copy(mac.begin(), mac.end(), n.physical_address.begin());
  n.physical_address_length = 6;
  return n;
}

os::AdapterRecord adapter_with_dns(const std::vector<const char*>& servers) {
  os::AdapterRecord a;
  for (const char* s : servers) {
    const auto bytes = ip6(s).bytes;
    os::DnsServerSocketAddress sa;
    sa.family = os::kAfInet6;
    sa.address.assign(bytes.begin(), bytes.end());
    a.dns_servers.emplace_back(sa);
  }
  return a;
}

// The adapters' DNS servers as they are now: each call answers the last set.
class CurrentAdapters final : public os::AdapterTable {
 public:
  void set(std::vector<const char*> servers) {
    std::lock_guard lock(mu_);
    adapters_ = {adapter_with_dns(servers)};
  }
  os::AdaptersAnswer get_adapters_addresses(std::uint16_t, std::uint32_t, std::uint32_t) override {
    std::lock_guard lock(mu_);
    return os::AdaptersAnswer{os::kErrorSuccess, 0, adapters_};
  }

 private:
  std::mutex mu_;
  std::vector<os::AdapterRecord> adapters_;
};

const core::MacAddress kMac1 = {0x02, 0, 0, 0, 0, 0x01};
const core::MacAddress kMac2 = {0x02, 0, 0, 0, 0, 0x02};

// A monitor over scripted tables, a simulated network list, a manual clock,
// cells and a store of its own, a scratch data directory and a ring.
struct Fixture {
  ScratchDir dir;
  std::shared_ptr<common::ManualClock> clock =
      std::make_shared<common::ManualClock>(static_cast<std::int64_t>(kStartMs) * 1'000'000);
  std::shared_ptr<os::ScriptedRouteTables> routes = std::make_shared<os::ScriptedRouteTables>();
  std::shared_ptr<CurrentAdapters> adapters = std::make_shared<CurrentAdapters>();
  std::shared_ptr<os::SimulatedNetworkList> networks = std::make_shared<os::SimulatedNetworkList>();
  std::shared_ptr<state::SharedShellState> shell = std::make_shared<state::SharedShellState>();
  std::shared_ptr<core::RaObservationStore> store = std::make_shared<core::RaObservationStore>();
  bridge::EngineCells cells;
  std::function<void(common::Task<void>)> spawn;
  std::shared_ptr<RaMonitor> monitor;

  explicit Fixture(bool with_tap = true) {
    networks->set_networks({os::ListedNetwork{"Home", 1, true}});
    set_routers({{"fe80::1", kMac1}});
    adapters->set({"2001:db8::53"});
    if (with_tap) cells.ra_packet_tap.set(store);
  }

  RaMonitor& m() {
    if (!monitor) {
      RaMonitorDeps deps;
      deps.shell = shell;
      deps.clock = clock;
      deps.routes = routes;
      deps.adapters = adapters;
      deps.networks = networks;
      deps.cells = &cells;
      deps.baselines_path = [this] { return std::optional(dir / "ra_baselines.json"); };
      deps.spawn = spawn;
      monitor = std::make_shared<RaMonitor>(std::move(deps));
    }
    return *monitor;
  }

  // Default routes through these routers, with a neighbour entry for those
  // that carry a MAC.
  void set_routers(const std::vector<std::pair<const char*, std::optional<core::MacAddress>>>& list) {
    std::vector<os::ForwardRow> rows;
    std::vector<os::NeighbourRow> hood;
    for (const auto& [addr, mac] : list) {
      rows.push_back(default_route(addr));
      if (mac) hood.push_back(neighbour(addr, *mac));
    }
    routes->set_routes(rows);
    routes->set_neighbours(hood);
  }

  void advance(std::uint64_t ms) { clock->advance(std::chrono::milliseconds(ms)); }
  std::uint64_t now() const { return static_cast<std::uint64_t>(clock->wall_ms()); }

  void capture(core::RouterAdvertisement ra, std::size_t times = 1) {
    std::lock_guard lock(store->mu);
    for (std::size_t i = 0; i < times; ++i) {
      ra.seen_ms = now();
      store->observations.push_back(ra);
      store->arrivals.push_back(now());
      ++store->total;
    }
  }

  // The process names of the ring's router-health entries, oldest first.
  std::vector<std::string> alerts() {
    std::vector<std::string> out;
    auto s = shell->lock();
    for (const auto& e : s->recent_events) out.push_back(e.process_name + " " + e.src_ip);
    return out;
  }

  std::vector<std::string> findings() {
    std::vector<std::string> out;
    for (const auto& f : m().status().findings) out.push_back(f.source + " " + f.kind + " " + f.detail);
    return out;
  }
};

core::RouterAdvertisement advert(const char* source, std::vector<std::pair<const char*, std::uint8_t>> prefixes = {},
                                 std::vector<const char*> rdnss = {}) {
  core::RouterAdvertisement ra;
  ra.source = ip6(source);
  ra.router_lifetime = 1800;
  for (auto [p, len] : prefixes) ra.prefixes.push_back({ip6(p), len});
  for (auto d : rdnss) ra.rdnss.push_back(ip6(d));
  return ra;
}

TEST(RaFindingText, KindsAndDetails) {
  const std::vector<std::pair<RaAnomaly, std::string>> cases = {
      {core::RaNewRouter{ip6("fe80::1"), std::nullopt}, "new_router fe80::1"},
      {core::RaNewRouter{ip6("fe80::1"), core::MacAddress{0xAB, 0xcd, 0, 1, 0x10, 0xff}},
       "new_router fe80::1 (ab:cd:00:01:10:ff)"},
      {core::RaNewRdnss{ip6("2001:db8:0:0::53")}, "new_rdnss 2001:db8::53"},
      {core::RaNewPrefix{{ip6("2001:db8:1::"), 64}}, "new_prefix 2001:db8:1::/64"},
      {RaMultipleRouters{3, 1}, "multiple_routers 3 advertising, 1 trusted"},
      {RaFlood{21}, "flood 21 RAs/min"},
  };
  for (const auto& [anomaly, text] : cases) {
    const RaFinding f = build_ra_finding(anomaly, "poll", 42);
    EXPECT_EQ(f.kind + " " + f.detail, text);
    EXPECT_EQ(f.at_ms, 42u);
    EXPECT_EQ(f.source, "poll");
  }
}

TEST(RaOsSnapshot, ReadsRoutersMacsAndServersWithinTheirBounds) {
  os::ScriptedRouteTables routes;
  os::ScriptedAdapterTable adapters;
  std::vector<os::ForwardRow> rows = {default_route("fe80::1"), default_route("fe80::1"), default_route("::")};
  os::ForwardRow specific = default_route("fe80::9");
  specific.prefix_length = 64;
  rows.push_back(specific);
  rows.push_back(default_route("fe80::2"));
  routes.set_routes(rows);
  os::NeighbourRow short_mac = neighbour("fe80::2", kMac2);
  short_mac.physical_address_length = 8;
  routes.set_neighbours(std::vector{neighbour("fe80::1", kMac2), neighbour("fe80::1", kMac1), short_mac});
  // The first buffer is too small: the size the call asks for is offered next.
  adapters.push(os::AdaptersAnswer{os::kErrorBufferOverflow, 40'000, {}});
  auto with_pin = adapter_with_dns({"::1", "2001:db8::53", "2001:db8::53"});
  with_pin.dns_servers.emplace_back(std::nullopt);
  adapters.push_adapters({with_pin, adapter_with_dns({"2001:db8::54"})});

  const RaOsSnapshot snap = read_ra_os_snapshot(routes, adapters);
  ASSERT_EQ(snap.routers.size(), 2u);
  EXPECT_EQ(snap.routers[0].address, ip6("fe80::1"));
  EXPECT_EQ(snap.routers[0].mac, kMac1) << "the later neighbour row replaces the earlier";
  EXPECT_EQ(snap.routers[1].address, ip6("fe80::2"));
  EXPECT_FALSE(snap.routers[1].mac) << "only 6-byte link-layer addresses count";
  EXPECT_EQ(snap.dns, (std::vector{ip6("2001:db8::53"), ip6("2001:db8::54")}));
  EXPECT_TRUE(snap.dns_pinned);
  const auto calls = adapters.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].buffer_size, kRaFirstAdapterBuffer);
  EXPECT_EQ(calls[1].buffer_size, 40'000u);
  EXPECT_EQ(calls[0].family, os::kAfInet6);

  // Failing calls leave their part empty; bounds hold for huge tables.
  os::ScriptedRouteTables failing;
  failing.set_routes(common::fail("no table"));
  os::ScriptedAdapterTable no_adapters;
  no_adapters.push(os::AdaptersAnswer{os::kErrorNoData, 0, {}});
  const RaOsSnapshot empty = read_ra_os_snapshot(failing, no_adapters);
  EXPECT_TRUE(empty.routers.empty());
  EXPECT_TRUE(empty.dns.empty());
  EXPECT_FALSE(empty.dns_pinned);

  std::vector<os::ForwardRow> many;
  for (int i = 1; i <= 100; ++i) {
    auto r = default_route("fe80::");
    r.next_hop[15] = static_cast<std::uint8_t>(i);
    many.push_back(r);
  }
  failing.set_routes(many);
  EXPECT_EQ(read_ra_os_snapshot(failing, no_adapters).routers.size(), kRaMaxRouters);
}

TEST(RaMonitor, FirstPassSeedsQuietlyAndSavesTheBaseline) {
  Fixture f;
  LogCapture log;
  f.m().poll_once(true);
  EXPECT_EQ(log.count("[ra-monitor] info: baseline seeded for name:Home: 1 router(s), 1 resolver(s)"), 1u);
  const auto s = f.m().status();
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.network, "Home");
  EXPECT_TRUE(s.network_trusted);
  EXPECT_TRUE(s.baselined);
  EXPECT_EQ(s.baseline_seeded_ms, kStartMs);
  EXPECT_EQ(s.routers, (std::vector<RaRouterRow>{{"fe80::1", "02:00:00:00:00:01", true}}));
  EXPECT_EQ(s.advertised_dns, (std::vector<RaDnsRow>{{"2001:db8::53", true}}));
  EXPECT_TRUE(s.findings.empty());
  EXPECT_TRUE(f.alerts().empty());
  auto saved = read_ra_baselines_file(f.dir / "ra_baselines.json");
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->contains("name:Home"));
  EXPECT_TRUE(saved->at("name:Home").baseline.routers.contains(ip6("fe80::1")));
  EXPECT_EQ(saved->at("name:Home").seeded_ms, kStartMs);
}

TEST(RaMonitor, NewRouterAlertsOnceStaysListedAndAlertsAgainAfterTheQuietWindow) {
  for (bool with_mac : {true, false}) {
    Fixture f;
    f.m().poll_once(true);
    f.advance(30'000);
    f.set_routers({{"fe80::1", kMac1}, {"fe80::2", with_mac ? std::optional(kMac2) : std::nullopt}});
    f.m().poll_once(true);
    const std::string router = with_mac ? "fe80::2 (02:00:00:00:00:02)" : "fe80::2";
    const std::vector<std::string> expected = {"router-health new_router " + router,
                                               "router-health multiple_routers 2 advertising, 1 trusted"};
    EXPECT_EQ(f.alerts(), expected);
    EXPECT_EQ(f.findings(),
              (std::vector<std::string>{"poll new_router " + router, "poll multiple_routers 2 advertising, 1 trusted"}));
    const auto s = f.m().status();
    ASSERT_EQ(s.routers.size(), 2u);
    EXPECT_FALSE(s.routers[1].known);

    // Later passes keep the findings, without new alerts.
    for (int i = 0; i < 3; ++i) {
      f.advance(10'000);
      f.m().poll_once(i == 2);
    }
    EXPECT_EQ(f.alerts(), expected);
    EXPECT_EQ(f.findings().size(), 2u);

    // Gone for ten minutes: the sweep forgets it, and its return alerts again.
    f.set_routers({{"fe80::1", kMac1}});
    f.advance(kRaSuppressionMs);
    f.m().poll_once(true);
    EXPECT_TRUE(f.findings().empty());
    f.set_routers({{"fe80::1", kMac1}, {"fe80::2", with_mac ? std::optional(kMac2) : std::nullopt}});
    f.advance(30'000);
    f.m().poll_once(true);
    EXPECT_EQ(f.alerts().size(), 4u) << with_mac;
  }
}

TEST(RaMonitor, AlertEntryHasTheRouterHealthShape) {
  Fixture f;
  f.m().poll_once(true);
  f.advance(30'000);
  f.set_routers({{"fe80::1", kMac1}, {"fe80::2", std::nullopt}});
  f.m().poll_once(true);
  auto s = f.shell->lock();
  ASSERT_EQ(s->recent_events.size(), 2u);
  const auto& e = s->recent_events.front();
  EXPECT_EQ(e.timestamp, "2023-11-14T22:13:50.000Z");
  EXPECT_EQ(e.verdict, "Drop");
  EXPECT_EQ(e.src_ip, "fe80::2");
  EXPECT_FALSE(e.src_port);
  EXPECT_EQ(e.dst_ip, "router-health");
  EXPECT_EQ(e.dst_port, 0);
  EXPECT_EQ(e.protocol, "Icmp");
  EXPECT_EQ(e.direction, "Inbound");
  EXPECT_EQ(e.process_name, "router-health new_router");
  EXPECT_FALSE(e.domain);
  EXPECT_EQ(s->stats.log_buffer_len, 2u);
}

TEST(RaMonitor, PoisonedRingDropsTheAlert) {
  Fixture f;
  f.m().poll_once(true);
  f.shell->poison();
  f.set_routers({{"fe80::1", kMac1}, {"fe80::2", std::nullopt}});
  f.advance(30'000);
  f.m().poll_once(true);
  f.shell->clear_poison();
  EXPECT_TRUE(f.alerts().empty());
  EXPECT_EQ(f.findings().size(), 2u);
}

TEST(RaMonitor, UnavailableIdentityNeitherSeedsNorCompares) {
  Fixture f;
  f.networks->set_unavailable();
  f.adapters->set({"2001:db8::53", "::1"});
  f.m().poll_once(true);
  const auto s = f.m().status();
  EXPECT_TRUE(s.available);
  EXPECT_FALSE(s.network);
  EXPECT_FALSE(s.network_trusted);
  EXPECT_FALSE(s.baselined);
  EXPECT_FALSE(s.baseline_seeded_ms);
  EXPECT_EQ(s.routers, (std::vector<RaRouterRow>{{"fe80::1", "02:00:00:00:00:01", false}}));
  EXPECT_EQ(s.advertised_dns, (std::vector<RaDnsRow>{{"2001:db8::53", false}}));
  EXPECT_TRUE(s.dns_pinned) << "::1 is our own pin and is not listed";
  EXPECT_TRUE(s.findings.empty());
  EXPECT_FALSE(std::filesystem::exists(f.dir / "ra_baselines.json"));
  // Packets are dropped unseen without a key, but the flood test still runs.
  f.capture(advert("fe80::66"), 21);
  f.advance(10'000);
  f.m().poll_once(false);
  EXPECT_EQ(f.findings(), (std::vector<std::string>{"packet flood 21 RAs/min"}));
}

TEST(RaMonitor, NetworkWithoutARouterIsNotSeeded) {
  Fixture f;
  f.set_routers({});
  f.m().poll_once(true);
  EXPECT_FALSE(f.m().status().baselined);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "ra_baselines.json"));
  f.set_routers({{"fe80::1", std::nullopt}});
  f.advance(30'000);
  f.m().poll_once(true);
  EXPECT_TRUE(f.m().status().baselined);
}

TEST(RaMonitor, FloodThresholdAtItsBoundary) {
  for (std::size_t count : {20u, 21u}) {
    Fixture f;
    f.m().poll_once(true);
    // One arrival just outside the window never counts.
    {
      std::lock_guard lock(f.store->mu);
      f.store->arrivals.push_back(f.now() + 1 - kRaFloodWindowMs - 1);
    }
    f.advance(1);
    f.capture(advert("fe80::1"), count);
    f.m().poll_once(false);
    if (count == 20) {
      EXPECT_TRUE(f.findings().empty());
    } else {
      EXPECT_EQ(f.findings(), (std::vector<std::string>{"packet flood 21 RAs/min"}));
      EXPECT_EQ(f.alerts(), (std::vector<std::string>{"router-health flood 21 RAs/min"}));
    }
  }
}

TEST(RaMonitor, PacketViewReportsNewRoutersServersAndKeepsTwelveFindings) {
  Fixture f;
  f.m().poll_once(true);
  f.advance(kRaPrefixLearningMs);
  core::RouterAdvertisement rogue = advert("fe80::66", {{"2001:db8:66::", 64}}, {"2001:db8::66"});
  rogue.source_link_layer = kMac2;
  f.capture(rogue);
  f.capture(advert("fe80::1", {}, {"2001:db8::53"}));  // nothing new
  f.m().poll_once(false);
  EXPECT_EQ(f.findings(), (std::vector<std::string>{"packet new_router fe80::66 (02:00:00:00:00:02)",
                                                    "packet new_rdnss 2001:db8::66",
                                                    "packet new_prefix 2001:db8:66::/64"}));
  const auto s = f.m().status();
  EXPECT_TRUE(s.packet_tap_active);
  EXPECT_EQ(s.packet_ras_seen, 2u);
  {
    std::lock_guard lock(f.store->mu);
    EXPECT_TRUE(f.store->observations.empty()) << "the monitor takes the queued observations";
    EXPECT_EQ(f.store->arrivals.size(), 2u) << "and leaves the times";
  }

  // Fifteen more distinct servers: only the newest twelve packet findings stay.
  for (int i = 0; i < 15; ++i) {
    f.advance(1'000);
    f.capture(advert("fe80::1", {}, {("2001:db8::1:" + std::to_string(i)).c_str()}));
    f.m().poll_once(false);
  }
  const auto later = f.m().status();
  EXPECT_EQ(later.findings.size(), kRaPacketFindingsKept);
  EXPECT_EQ(later.findings.front().detail, "2001:db8::1:14");
  EXPECT_EQ(later.findings.back().detail, "2001:db8::1:3");
}

// A rogue router floods advertisements of 90 fresh DNS servers each, 128
// per pass, for ten minutes and more: the ring keeps the user's events, the
// suppression map stays within its bound, and the alerts written still
// count every finding (those held back as "<n> more from <router>").
TEST(RaMonitor, AdvertisementFloodLeavesTheRingToOthers) {
  Fixture f;
  f.m().poll_once(true);  // seeds the baseline
  f.advance(kRaPrefixLearningMs);
  {
    auto s = f.shell->lock();
    for (int i = 0; i < 1000; ++i) {
      state::FlowLogEntry e;
      e.process_name = "user app " + std::to_string(i);
      s->recent_events.push_back(std::move(e));
    }
  }
  std::uint64_t servers = 0;
  constexpr int kPasses = 66;
  for (int pass = 0; pass < kPasses; ++pass) {
    {
      std::lock_guard lock(f.store->mu);
      for (int r = 0; r < 128; ++r) {
        core::RouterAdvertisement ra = advert("fe80::bad");
        for (int d = 0; d < 90; ++d) {
          config::IpAddress a = ip6("2001:db8:bad::");
          a.bytes[10] = static_cast<std::uint8_t>(pass);
          a.bytes[12] = static_cast<std::uint8_t>(r);
          a.bytes[14] = static_cast<std::uint8_t>(d);
          ra.rdnss.push_back(a);
        }
        ra.seen_ms = f.now();
        f.store->observations.push_back(std::move(ra));
        ++f.store->total;
      }
    }
    servers += 128 * 90;
    f.m().poll_once(pass % 3 == 0);
    EXPECT_LE(f.m().suppression_keys(), kRaMaxSuppressionKeys);
    f.advance(kRaPassPauseMs);
  }
  // One more pass after the window: the last held-back counts are written.
  f.advance(kRaSuppressionMs);
  f.m().poll_once(false);

  std::size_t user = 0, health = 0;
  std::uint64_t rdnss_alerts = 0;
  {
    auto s = f.shell->lock();
    for (const auto& e : s->recent_events) {
      if (e.process_name.starts_with("user app ")) ++user;
      if (!e.process_name.starts_with("router-health ")) continue;
      ++health;
      if (e.process_name != "router-health new_rdnss") continue;
      const auto more = e.src_ip.find(" more from fe80::bad");
      rdnss_alerts += more == std::string::npos ? 1 : std::stoull(e.src_ip.substr(0, more));
    }
  }
  EXPECT_EQ(user, 1000u);
  EXPECT_LE(health, 3 * (kRaAlertFoldLimits.per_window + kRaAlertFoldLimits.max_sources + 1));
  EXPECT_EQ(rdnss_alerts, servers);
  std::cout << "[ figures  ] " << servers << " new DNS servers in " << kPasses << " passes: " << health
            << " router-health entries, " << f.m().suppression_keys() << " suppression keys\n";
}

TEST(RaMonitor, BaselineRoutersTeachTheirPrefixesOnlyWhileLearning) {
  Fixture f;
  f.m().poll_once(true);
  f.advance(10'000);
  f.capture(advert("fe80::1", {{"2001:db8:1::", 64}}));
  f.capture(advert("fe80::66", {{"2001:db8:66::", 64}}));  // not a baseline router: reported
  f.m().poll_once(false);
  EXPECT_EQ(f.findings(),
            (std::vector<std::string>{"packet new_router fe80::66", "packet new_prefix 2001:db8:66::/64"}));
  auto saved = read_ra_baselines_file(f.dir / "ra_baselines.json");
  ASSERT_TRUE(saved);
  const auto& prefixes = saved->at("name:Home").baseline.prefixes;
  EXPECT_EQ(prefixes.size(), 1u);
  EXPECT_TRUE(prefixes.contains(core::RaPrefix{ip6("2001:db8:1::"), 64}));

  // After the window the known prefix is quiet and a new one is reported.
  f.advance(kRaPrefixLearningMs);
  f.capture(advert("fe80::1", {{"2001:db8:1::", 64}, {"2001:db8:2::", 64}}));
  f.m().poll_once(false);
  EXPECT_EQ(f.alerts().back(), "router-health new_prefix 2001:db8:2::/64");
  EXPECT_EQ(read_ra_baselines_file(f.dir / "ra_baselines.json")->at("name:Home").baseline.prefixes.size(), 1u);
}

TEST(RaMonitor, NewDnsServerWithoutALiveGuardOnlyAlerts) {
  Fixture f;
  f.m().poll_once(true);
  LogCapture log;
  f.adapters->set({"2001:db8::53", "2001:db8::66"});
  f.advance(30'000);
  f.m().poll_once(true);
  EXPECT_EQ(f.alerts(), (std::vector<std::string>{"router-health new_rdnss 2001:db8::66"}));
  EXPECT_EQ(log.count("[ra-monitor] info: NewRdnss response: DNS redirect guard not live — alert only (no re-pin)"), 1u);
  EXPECT_EQ(f.m().status().repin_count, 0u);
}

// A runtime thread and a redirect slot whose guard pins interface 7 of the
// simulated interface-DNS state in the scratch folder.
struct RepinFixture : Fixture {
  common::testing::ScopedEnv env;
  boost::asio::io_context ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ctx.get_executor()};
  std::thread thread;
  std::shared_ptr<os::InterfaceDnsSimulator> sim;
  std::shared_ptr<bootstrap::DnsRedirectSlot> slot;

  RepinFixture() {
    env.set("ProgramData", (dir / "programdata").string());
    env.set("APPDATA", (dir / "roaming").string());
    sim = std::make_shared<os::InterfaceDnsSimulator>(dir / "interface-dns.json");
    os::InterfaceDnsState st;
    st.interfaces.push_back(os::SimulatedInterface{7, "Ethernet", {"127.0.0.1"}, {"::1"}, {}, {}, true});
    EXPECT_TRUE(sim->set_state(st));
    slot = std::make_shared<bootstrap::DnsRedirectSlot>(platform::DnsRedirectGuard(sim, {}, {}, 7, true));
    cells.dns_redirect_guard.set(std::weak_ptr(slot));
    spawn = [this](common::Task<void> task) { boost::asio::co_spawn(ctx, std::move(task), boost::asio::detached); };
    thread = std::thread([this] { ctx.run(); });
  }
  ~RepinFixture() {
    work.reset();
    thread.join();
    monitor.reset();
    slot.reset();
  }
  std::size_t pin_commands() {
    std::size_t n = 0;
    for (const auto& c : sim->commands()) n += c.starts_with("Set-DnsClientServerAddress -InterfaceIndex 7");
    return n;
  }
  bool wait_for(const std::function<bool()>& done) { return common::testing::eventually(done); }
};

TEST(RaMonitor, NewDnsServerRepinsAtMostOnceAMinute) {
  RepinFixture f;
  f.m().poll_once(true);
  LogCapture log;
  f.adapters->set({"2001:db8::53", "2001:db8::66"});
  f.advance(30'000);
  f.m().poll_once(true);
  ASSERT_TRUE(f.wait_for([&] { return f.m().repin_count() == 1; }));
  EXPECT_TRUE(f.wait_for([&] { return f.alerts().size() == 2; }));
  EXPECT_EQ(f.alerts(), (std::vector<std::string>{"router-health new_rdnss 2001:db8::66",
                                                  "router-health response DNS pin re-asserted (both families)"}));
  EXPECT_EQ(f.pin_commands(), 1u);
  EXPECT_EQ(log.count("[ra-monitor] info: NewRdnss response: loopback DNS pin re-asserted"), 1u);

  // A second new server 30 s later alerts, but no re-pin is tried.
  f.adapters->set({"2001:db8::53", "2001:db8::66", "2001:db8::67"});
  f.advance(30'000);
  f.m().poll_once(true);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.alerts().back(), "router-health new_rdnss 2001:db8::67");
  EXPECT_EQ(f.pin_commands(), 1u);
  EXPECT_EQ(f.m().status().repin_count, 1u);

  // A minute after the attempt, a third one does re-pin; a failing pin is
  // logged and not counted.
  // Both the dual-stack pin and its IPv4-only fallback are refused.
  f.sim->fail_call(1, "Access is denied.");
  f.sim->fail_call(2, "Access is denied.");
  f.adapters->set({"2001:db8::53", "2001:db8::66", "2001:db8::67", "2001:db8::68"});
  f.advance(30'000);
  f.m().poll_once(true);
  ASSERT_TRUE(f.wait_for([&] { return !log.matching("[ra-monitor] error: NewRdnss response: re-assert failed: Cannot re-assert the loopback DNS pin: ").empty(); }));
  EXPECT_EQ(f.m().repin_count(), 1u);
}

TEST(RaMonitor, DisarmedRedirectOnlyAlerts) {
  RepinFixture f;
  f.m().poll_once(true);
  {
    // Take the guard out (as a fail-open does): the slot stays, unarmed.
    auto guard = f.slot->take_if_idle();
    ASSERT_TRUE(guard);
  }
  LogCapture log;
  f.adapters->set({"2001:db8::53", "2001:db8::66"});
  f.advance(30'000);
  f.m().poll_once(true);
  EXPECT_TRUE(f.wait_for(
      [&] { return log.count("[ra-monitor] info: NewRdnss response: DNS redirect not armed — alert only (no re-pin)") == 1; }));
  EXPECT_EQ(f.m().repin_count(), 0u);
}

// Route tables whose dump hangs until released, as a stuck kernel answer.
class HangingRoutes final : public os::RouteTables {
 public:
  common::Result<std::vector<os::NeighbourRow>> ip_net_table(os::RouteFamily) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    return std::vector<os::NeighbourRow>{};
  }
  common::Result<std::vector<os::ForwardRow>> ip_forward_table(os::RouteFamily) override {
    return std::vector<os::ForwardRow>{default_route("fe80::1")};
  }
  void wait_entered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

TEST(RaMonitor, HangingSystemQueryDoesNotStallTheStatus) {
  Fixture f;
  f.m().poll_once(true);
  auto hanging = std::make_shared<HangingRoutes>();
  RaMonitorDeps deps;
  deps.shell = f.shell;
  deps.clock = f.clock;
  deps.routes = hanging;
  deps.adapters = f.adapters;
  deps.networks = f.networks;
  deps.cells = &f.cells;
  deps.baselines_path = [&f] { return std::optional(f.dir / "ra_baselines.json"); };
  auto monitor = std::make_shared<RaMonitor>(std::move(deps));
  monitor->poll_once(false);  // loads the stored baseline
  std::thread pass([&] { monitor->poll_once(true); });
  hanging->wait_entered();
  // The pass is stuck in the neighbour query; the status is answered anyway
  // (a lock held across the query would hang here).
  const RaMonitorStatus during = monitor->status();
  EXPECT_FALSE(during.available);
  hanging->release();
  pass.join();
  EXPECT_TRUE(monitor->status().available);
  EXPECT_TRUE(monitor->status().baselined);
}

TEST(RaMonitor, StatusJsonKeepsItsKeyOrder) {
  Fixture f;
  EXPECT_EQ(ra_monitor_status_json(f.m().status()),
            R"({"available":false,"network":null,"network_trusted":false,"baselined":false,)"
            R"("baseline_seeded_ms":null,"routers":[],"advertised_dns":[],"findings":[],"dns_pinned":false,)"
            R"("packet_tap_active":false,"packet_ras_seen":0,"last_poll_ms":null,"repin_count":0})");
  f.m().poll_once(true);
  f.set_routers({{"fe80::1", kMac1}, {"fe80::2", std::nullopt}});
  f.advance(30'000);
  f.m().poll_once(true);
  EXPECT_EQ(ra_monitor_status_json(f.m().status()),
            R"({"available":true,"network":"Home","network_trusted":true,"baselined":true,)"
            R"("baseline_seeded_ms":1700000000000,"routers":[{"addr":"fe80::1","mac":"02:00:00:00:00:01","known":true},)"
            R"({"addr":"fe80::2","mac":null,"known":false}],"advertised_dns":[{"addr":"2001:db8::53","known":true}],)"
            R"("findings":[{"kind":"new_router","detail":"fe80::2","at_ms":1700000030000,"source":"poll"},)"
            R"({"kind":"multiple_routers","detail":"2 advertising, 1 trusted","at_ms":1700000030000,"source":"poll"}],)"
            R"("dns_pinned":false,"packet_tap_active":true,"packet_ras_seen":0,"last_poll_ms":1700000030000,)"
            R"("repin_count":0})");
}

TEST(RaMonitor, BaselineFileFaultsLeaveTheMonitorRunningFromMemory) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"missing seeded", R"({"name:Home":{"baseline":{"routers":["fe80::9"],"rdnss":[],"prefixes":[]},"seeded_ms":1}})"},
      {"oversized", std::string(kRaBaselinesMaxBytes + 1, ' ')},
  };
  for (const auto& [what, text] : cases) {
    Fixture f;
    write_text_file(f.dir / "ra_baselines.json", text);
    LogCapture log;
    f.m().poll_once(true);
    EXPECT_TRUE(f.findings().empty()) << what << ": the broken file's router fe80::9 is not the baseline";
    EXPECT_TRUE(f.m().status().baselined) << what;
    auto saved = read_ra_baselines_file(f.dir / "ra_baselines.json");
    ASSERT_TRUE(saved) << what;
    EXPECT_EQ(saved->size(), 1u) << what;
    EXPECT_TRUE(saved->at("name:Home").baseline.routers.contains(ip6("fe80::1"))) << what;
    EXPECT_TRUE(log.matching("[ra-monitor] warn").empty() && log.matching("[ra-monitor] error").empty()) << what;
  }
}

TEST(RaMonitor, StoredBaselineIsUsedAndALinkIsNotFollowed) {
  RaBaselineMap map;
  StoredBaseline stored;
  stored.baseline.routers = {ip6("fe80::9")};
  stored.baseline.seeded = true;
  stored.seeded_ms = 7;
  map.emplace("name:Home", stored);
  {
    Fixture f;
    ASSERT_TRUE(write_ra_baselines_file(f.dir / "ra_baselines.json", map));
    f.m().poll_once(true);
    EXPECT_EQ(f.m().status().baseline_seeded_ms, 7u);
    EXPECT_EQ(f.findings().front(), "poll new_router fe80::1 (02:00:00:00:00:01)");
  }
  {
    Fixture f;
    ASSERT_TRUE(write_ra_baselines_file(f.dir / "planted.json", map));
    std::filesystem::create_symlink(f.dir / "planted.json", f.dir / "ra_baselines.json");
    f.m().poll_once(true);
    EXPECT_EQ(f.m().status().baseline_seeded_ms, kStartMs) << "seeded afresh, the link's baseline unread";
    EXPECT_FALSE(std::filesystem::is_symlink(f.dir / "ra_baselines.json")) << "the link is replaced, not written through";
    EXPECT_EQ(read_ra_baselines_file(f.dir / "planted.json")->at("name:Home").seeded_ms, 7u);
  }
}

TEST(RaMonitor, FailedWriteIsLoggedAndTheMapKept) {
  Fixture f;
  std::filesystem::create_directories(f.dir / "ra_baselines.json");  // a directory in the file's place
  LogCapture log;
  f.m().poll_once(true);
  EXPECT_EQ(log.matching("[ra-monitor] info: baseline persist failed (").size(), 1u);
  EXPECT_TRUE(f.m().status().baselined);
}

TEST(RaMonitor, RebaselineOneNetworkOrAll) {
  Fixture f;
  f.networks->set_networks({os::ListedNetwork{"Work", 2, true}});
  f.m().poll_once(true);
  f.networks->set_networks({os::ListedNetwork{"Home", 1, true}});
  f.advance(30'000);
  f.m().poll_once(true);
  f.set_routers({{"fe80::2", std::nullopt}});
  f.advance(30'000);
  f.m().poll_once(true);
  ASSERT_EQ(f.alerts().size(), 1u);

  // The current network only: its new router becomes the baseline, quietly.
  f.advance(10'000);
  const RaMonitorStatus one = f.m().rebaseline(false);
  EXPECT_TRUE(one.baselined);
  EXPECT_EQ(one.baseline_seeded_ms, f.now());
  EXPECT_TRUE(one.findings.empty());
  EXPECT_EQ(one.routers, (std::vector<RaRouterRow>{{"fe80::2", std::nullopt, true}}));
  EXPECT_EQ(f.alerts().size(), 1u);
  auto saved = read_ra_baselines_file(f.dir / "ra_baselines.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 2u);
  EXPECT_EQ(saved->at("name:Work").seeded_ms, kStartMs);

  // Every network, on a network without a default route: nothing is seeded.
  f.set_routers({});
  f.advance(10'000);
  const RaMonitorStatus all = f.m().rebaseline(true);
  EXPECT_FALSE(all.baselined);
  EXPECT_FALSE(all.baseline_seeded_ms);
  EXPECT_EQ(render_ra_baselines(*read_ra_baselines_file(f.dir / "ra_baselines.json")), "{}");
}

TEST(RaMonitor, ThreadStopsOnItsToken) {
  Fixture f;
  RaMonitorDeps deps;
  deps.shell = f.shell;
  deps.clock = f.clock;
  deps.routes = f.routes;
  deps.adapters = f.adapters;
  deps.networks = f.networks;
  deps.cells = &f.cells;
  deps.baselines_path = [&f] { return std::optional(f.dir / "ra_baselines.json"); };
  auto monitor = std::make_shared<RaMonitor>(std::move(deps));
  common::CancellationToken stop;
  std::thread t([&] { monitor->run(stop); });
  EXPECT_TRUE(common::testing::eventually([&] { return monitor->status().available; })) << "the first pass reads the operating system";
  // The pause ends with the token (a thread that slept on would hang the join).
  stop.cancel();
  t.join();
  EXPECT_TRUE(std::filesystem::exists(f.dir / "ra_baselines.json"));
}

}  // namespace
}  // namespace quarnel::monitors
