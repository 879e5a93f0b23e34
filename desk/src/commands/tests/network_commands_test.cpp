#include "commands/network_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/tests/fake_host.h"
#include "common/testing/scratch.h"
#include "monitors/ra_baselines.h"
#include "monitors/ra_monitor.h"
#include "os/adapters.h"
#include "os/route_tables.h"

namespace quarnel::commands {
namespace {

using testing::FakeHost;

TEST(NetworkIdentityCommand, AnswersTheNetworkListsChoice) {
  FakeHost host;
  const std::string unavailable =
      R"({"available":false,"name":null,"category":"unknown","trusted":false,"connected_to_internet":false})";
  EXPECT_EQ(host.call("get_network_identity"), unavailable) << "the manager is unavailable";
  host.networks->set_networks({});
  EXPECT_EQ(host.call("get_network_identity"), unavailable) << "no connected network";
  host.networks->set_networks({{"Guest", 0, false}, {" Office\t", 2, true}});
  EXPECT_EQ(host.call("get_network_identity"),
            R"({"available":true,"name":" Office\t","category":"domain","trusted":true,"connected_to_internet":true})")
      << "the one connected to the internet wins; its name as reported";
  host.networks->set_networks({{"Guest", 0, false}, {std::nullopt, 1, false}});
  EXPECT_EQ(host.call("get_network_identity"),
            R"({"available":true,"name":"Guest","category":"public","trusted":false,"connected_to_internet":false})")
      << "else the first listed";
}

TEST(CurrentNetworkName, FirstConnectedInterfaceWithAUsableSsid) {
  using Entry = os::SimulatedWlanClient::Entry;
  constexpr std::uint32_t kDisconnected = 4;
  struct Case {
    const char* name;
    std::optional<std::vector<Entry>> interfaces;  // none: no WLAN service
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"no WLAN service", std::nullopt, "null"},
      {"no adapter", std::vector<Entry>{}, "null"},
      {"not connected", std::vector<Entry>{{kDisconnected, os::wlan_ssid("Home")}}, "null"},
      {"connected", std::vector<Entry>{{os::kWlanInterfaceConnected, os::wlan_ssid("Home")}}, R"("Home")"},
      {"spaces only", std::vector<Entry>{{os::kWlanInterfaceConnected, os::wlan_ssid("   \t ")}}, "null"},
      {"empty SSID", std::vector<Entry>{{os::kWlanInterfaceConnected, os::wlan_ssid("")}}, "null"},
      {"zero length over bytes", std::vector<Entry>{{os::kWlanInterfaceConnected, os::wlan_ssid("Home", 0)}}, "null"},
      {"trimmed", std::vector<Entry>{{os::kWlanInterfaceConnected, os::wlan_ssid(" Caf\xc3\xa9 \"5G\" ")}},
       R"("Café \"5G\"")"},
      {"invalid bytes replaced", std::vector<Entry>{{os::kWlanInterfaceConnected, os::wlan_ssid("a\xff" "b")}},
       "\"a\xef\xbf\xbd" "b\""},
      {"length beyond the buffer is capped",
       std::vector<Entry>{{os::kWlanInterfaceConnected, os::wlan_ssid(std::string(32, 'x'), 4000)}},
       "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\""},
      {"length within the buffer is kept", std::vector<Entry>{{os::kWlanInterfaceConnected, os::wlan_ssid("Homeland", 4)}},
       R"("Home")"},
      {"several: the first usable in the system's order",
       std::vector<Entry>{{kDisconnected, os::wlan_ssid("Down")},
                          {os::kWlanInterfaceConnected, std::nullopt},
                          {os::kWlanInterfaceConnected, os::wlan_ssid("  ")},
                          {os::kWlanInterfaceConnected, os::wlan_ssid("Second")},
                          {os::kWlanInterfaceConnected, os::wlan_ssid("Third")}},
       R"("Second")"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    if (c.interfaces) host.wlan_client.set_interfaces(*c.interfaces);
    EXPECT_EQ(host.call("current_network_name"), CommandAnswer(c.answer)) << c.name;
  }
  // The system client reads nl80211: with no wireless interface on this
  // machine there is no network name to answer.
  bool wireless = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec))
    wireless = wireless || std::filesystem::exists(e.path() / "wireless");
  if (!wireless) EXPECT_EQ(current_wifi_ssid(*os::system_wlan_client()), std::nullopt) << "no wireless interface here";
}

// Answers one adapter list, with no DNS servers, on every call.
class NoDnsAdapters final : public os::AdapterTable {
 public:
  os::AdaptersAnswer get_adapters_addresses(std::uint16_t, std::uint32_t, std::uint32_t) override {
    return os::AdaptersAnswer{os::kErrorSuccess, 0, {os::AdapterRecord{}}};
  }
};

os::ForwardRow default_route(const char* next_hop) {
  os::ForwardRow r;
  r.next_hop = config::parse_ip_address(next_hop)->bytes;
  r.interface_index = 2;
  return r;
}

// A monitor over scripted routes on the network "Home", with a baseline file
// in a scratch folder that already holds another network's baseline.
struct RaFixture {
  common::testing::ScratchDir dir;
  FakeHost host;
  std::shared_ptr<os::ScriptedRouteTables> routes = std::make_shared<os::ScriptedRouteTables>();
  bridge::EngineCells cells;

  RaFixture() {
    host.networks->set_networks({{"Home", 1, true}});
    routes->set_routes(std::vector{default_route("fe80::1")});
    monitors::RaBaselineMap stored;
    stored["name:Office"].baseline.routers = {*config::parse_ip_address("fe80::99")};
    stored["name:Office"].seeded_ms = 5;
    EXPECT_TRUE(monitors::write_ra_baselines_file(file(), stored));
    monitors::RaMonitorDeps deps;
    deps.shell = host.ring;
    deps.clock = std::shared_ptr<const common::Clock>(std::shared_ptr<void>(), &host.manual_clock());
    deps.routes = routes;
    deps.adapters = std::make_shared<NoDnsAdapters>();
    deps.networks = host.networks;
    deps.cells = &cells;
    deps.baselines_path = [this] { return std::optional(file()); };
    host.ra = std::make_shared<monitors::RaMonitor>(std::move(deps));
  }
  std::filesystem::path file() const { return dir.path() / "ra_baselines.json"; }
  std::uint64_t now() { return static_cast<std::uint64_t>(host.manual_clock().wall_ms()); }
};

TEST(RaMonitorCommands, BeforeTheMonitorRunsBothAnswerItsInitialRecord) {
  FakeHost host;
  const std::string initial =
      R"({"available":false,"network":null,"network_trusted":false,"baselined":false,)"
      R"("baseline_seeded_ms":null,"routers":[],"advertised_dns":[],"findings":[],"dns_pinned":false,)"
      R"("packet_tap_active":false,"packet_ras_seen":0,"last_poll_ms":null,"repin_count":0})";
  EXPECT_EQ(host.call("get_ra_monitor_status"), initial);
  EXPECT_EQ(host.call("rebaseline_ra_monitor"), initial);
}

TEST(RaMonitorCommands, StatusThenRebaselineSeedsTheCurrentNetworkAfresh) {
  RaFixture f;
  FakeHost& host = f.host;
  const std::uint64_t seeded = f.now();
  host.ra->poll_once(true);
  host.manual_clock().advance(std::chrono::seconds(30));
  f.routes->set_routes(std::vector{default_route("fe80::1"), default_route("fe80::2")});
  host.ra->poll_once(true);
  const std::uint64_t second = f.now();
  EXPECT_EQ(host.call("get_ra_monitor_status"),
            R"({"available":true,"network":"Home","network_trusted":true,"baselined":true,"baseline_seeded_ms":)" +
                std::to_string(seeded) +
                R"(,"routers":[{"addr":"fe80::1","mac":null,"known":true},{"addr":"fe80::2","mac":null,"known":false}],)"
                R"("advertised_dns":[],"findings":[{"kind":"new_router","detail":"fe80::2","at_ms":)" +
                std::to_string(second) +
                R"(,"source":"poll"},{"kind":"multiple_routers","detail":"2 advertising, 1 trusted","at_ms":)" +
                std::to_string(second) + R"(,"source":"poll"}],"dns_pinned":false,"packet_tap_active":false,)"
                R"("packet_ras_seen":0,"last_poll_ms":)" + std::to_string(second) + R"(,"repin_count":0})");

  host.manual_clock().advance(std::chrono::seconds(10));
  const std::uint64_t reseeded = f.now();
  const auto answer = host.call("rebaseline_ra_monitor");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("baseline_seeded_ms":)" + std::to_string(reseeded) + ","), std::string::npos) << *answer;
  EXPECT_NE(answer->find(R"("routers":[{"addr":"fe80::1","mac":null,"known":true},)"
                         R"({"addr":"fe80::2","mac":null,"known":true}])"),
            std::string::npos)
      << "both routers are the new baseline: " << *answer;
  EXPECT_NE(answer->find(R"("findings":[])"), std::string::npos) << "the earlier findings are gone: " << *answer;
  EXPECT_EQ(host.call("get_ra_monitor_status"), answer) << "the status shows the same state";

  // Only the current network's baseline was forgotten.
  const auto stored = monitors::read_ra_baselines_file(f.file());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ(stored->at("name:Office").seeded_ms, 5u);
  EXPECT_EQ(stored->at("name:Home").seeded_ms, reseeded);
  EXPECT_EQ(stored->at("name:Home").baseline.routers.size(), 2u);
}

}  // namespace
}  // namespace quarnel::commands
