// The router-advertisement monitor's two cells, filled by the engine bridge
// task when it starts the in-process engine: the engine's advertisement store
// and its redirect slot, the first start's kept.
#include <gtest/gtest.h>

#include <chrono>

#include "bootstrap/tests/engine_runtime.h"
#include "bridge/sources/data_source.h"
#include "bridge/engine/engine_cells.h"
#include "common/testing/router_adverts.h"
#include "interception/windivert_loader.h"
#include "monitors/ra_monitor.h"
#include "os/divert_sim.h"
#include "common/testing/eventually.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "shell/engine_state.h"
#include "shell/initial_state.h"
#include "shell/source_components.h"
#include "shell/tests/test_engine.h"

namespace quarnel::shell {
namespace {

using common::testing::eventually;
using common::testing::kHangGuard;
using testing::NoEvents;

class EngineCellsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bootstrap::testing::use_scratch_machine(env_, dir_.path());
    cfg_ = bootstrap::testing::loopback_engine_config(dir_.path());
  }

  // Starts an engine through the bridge task and waits until its start-up
  // has finished (and so published the cells).
  std::shared_ptr<EngineState> start_engine(bridge::EngineCells& cells) {
    auto state = std::make_shared<EngineState>(initial_shell_state());
    testing::spawn_test_engine(state, testing::loopback_engine_starter(runtime_, cfg_, &cells));
    EXPECT_TRUE(state->engine_run().wait_started(kHangGuard));
    return state;
  }

  // The limits only guard against a hang.
  static void stop_engine(EngineState& state) {
    EXPECT_TRUE(state.engine_run().stop(kHangGuard, kHangGuard));
    EXPECT_TRUE(state.engine_run().wait_bridge_ended(kHangGuard));
  }

  // One engine run, stopped again; returns the store the cells hold after it.
  std::shared_ptr<core::RaObservationStore> run_engine(bridge::EngineCells& cells) {
    auto state = start_engine(cells);
    stop_engine(*state);
    return cells.ra_packet_tap.get() ? *cells.ra_packet_tap.get() : nullptr;
  }

  common::testing::ScratchDir dir_;
  common::testing::ScopedEnv env_;
  config::Config cfg_;
  std::shared_ptr<SharedRuntime> runtime_ = std::make_shared<SharedRuntime>();
};

TEST_F(EngineCellsTest, FirstInProcessEngineStartFillsThemAndALaterOneLeavesThem) {
  bridge::EngineCells cells;
  EXPECT_FALSE(cells.ra_packet_tap.is_set());
  const auto first = run_engine(cells);
  ASSERT_TRUE(first) << "the engine's store is published";
  // Unelevated, the redirect is never armed: no slot, and the cell stays empty.
  EXPECT_FALSE(cells.dns_redirect_guard.is_set());

  const auto second = run_engine(cells);
  EXPECT_EQ(second, first) << "the first start's store is kept";
}

// A router advertisement fed to the simulated divert device of the running
// engine reaches the monitor through the published store and becomes its
// findings and alerts.
TEST_F(EngineCellsTest, CapturedAdvertisementBecomesAMonitorFinding) {
  // The divert library beside the program, trusted, with the shared
  // simulated device behind it.
  const auto program = dir_.path() / "program";
  std::filesystem::create_directories(program);
  const auto library = program / "libWinDivert.so";
  std::filesystem::copy_file(std::filesystem::path(QUARNEL_DESK_PROGRAM).parent_path() / "libWinDivert.so", library);
  env_.set("QUARNEL_PROGRAM_DIR", program.string());
  env_.set("QUARNEL_DISABLE_WINDIVERT", std::nullopt);
  interception::trust_windivert_digest_for_testing(interception::sha256_file_hex(library).value());
  cfg_.interception.windivert_fail_closed = false;
  auto& dev = os::DivertDevice::instance();
  ASSERT_TRUE(dev.wait_for_open_handles(0, kHangGuard));
  dev.reset();

  bridge::EngineCells cells;
  auto state = start_engine(cells);
  ASSERT_TRUE(dev.wait_for_open_handles(1, kHangGuard));
  ASSERT_TRUE(cells.ra_packet_tap.is_set()) << "the finished start-up published the engine's store";

  // The network "Lab" with its one router fe80::1, seeded by the first pass.
  auto routes = std::make_shared<os::ScriptedRouteTables>();
  os::ForwardRow route;
  route.next_hop = config::parse_ip_address("fe80::1")->bytes;
  routes->set_routes(std::vector{route});
  auto networks = std::make_shared<os::SimulatedNetworkList>();
  networks->set_networks({os::ListedNetwork{"Lab", 1, true}});
  auto adapters = std::make_shared<os::ScriptedAdapterTable>();
  adapters->push_adapters({});
  monitors::RaMonitorDeps deps;
  deps.shell = state->shell();
  deps.routes = routes;
  deps.adapters = adapters;
  deps.networks = networks;
  deps.cells = &cells;
  deps.baselines_path = [this] { return std::optional(dir_.path() / "ra_baselines.json"); };
  auto monitor = std::make_shared<monitors::RaMonitor>(std::move(deps));
  monitor->poll_once(true);
  ASSERT_TRUE(monitor->status().baselined);

  common::testing::RaPacketSpec rogue;
  rogue.source = config::parse_ip_address("fe80::66")->bytes;
  rogue.mac = std::array<std::uint8_t, 6>{0x02, 0, 0, 0, 0, 0x66};
  rogue.rdnss = {config::parse_ip_address("2001:db8::66")->bytes};
  os::DivertAddress inbound;
  inbound.set(os::DivertAddress::kIpv6, true);
  dev.inject(common::testing::router_advertisement_packet(rogue), inbound);
  auto& store = **cells.ra_packet_tap.get();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(store.mu);
    return store.total > 0;
  })) << "the engine's tap stored the advertisement";
  monitor->poll_once(false);
  const auto status = monitor->status();
  EXPECT_TRUE(status.packet_tap_active);
  EXPECT_EQ(status.packet_ras_seen, 1u);
  std::vector<std::string> findings;
  for (const auto& f : status.findings) findings.push_back(f.source + " " + f.kind + " " + f.detail);
  EXPECT_EQ(findings, (std::vector<std::string>{"packet new_router fe80::66 (02:00:00:00:00:66)",
                                                "packet new_rdnss 2001:db8::66"}));
  {
    auto shell = state->shell()->lock();
    std::vector<std::string> alerts;
    for (const auto& e : shell->recent_events)
      if (e.dst_ip == "router-health") alerts.push_back(e.process_name + " " + e.src_ip);
    EXPECT_EQ(alerts, (std::vector<std::string>{"router-health new_router fe80::66 (02:00:00:00:00:66)",
                                                "router-health new_rdnss 2001:db8::66"}));
  }

  stop_engine(*state);
  EXPECT_TRUE(dev.wait_for_open_handles(0, kHangGuard));
  interception::clear_trusted_windivert_digests_for_testing();
  dev.reset();
}

// With the engine service's pipe as the source no engine runs here, and the
// cells stay empty: the monitor's packet view stays inactive.
TEST_F(EngineCellsTest, PipeSourceLeavesThemEmpty) {
  bridge::EngineCells cells;
  auto state = std::make_shared<EngineState>(initial_shell_state());
  auto components = std::make_shared<bridge::SourceComponents>(*shell_source_components(state, runtime_));
  auto pipe_ran = std::make_shared<std::atomic<bool>>(false);
  components->telemetry_pipe_client = [pipe_ran](const bridge::SourceContext&,
                                                 const std::shared_ptr<bridge::SourceShellState>&) { *pipe_ran = true; };
  components->spawn_engine_bridge = [state, &cells, this](bridge::EngineBridgeHandOver hand_over) {
    EngineStarter starter;
    starter.runtime = runtime_;
    starter.cells = &cells;
    spawn_engine_bridge_task(state, std::move(starter), std::move(hand_over));
  };
  bridge::SourceContext context{std::make_shared<NoEvents>(), std::nullopt, components};
  bridge::DataSourceStarters starters;
  starters.probe_engine_service = [] { return control::ServicePresence::reachable; };
  bridge::dispatch_data_source(bridge::DataSourceChoice{"pipe", true}, control::ServicePresence::reachable, context,
                               std::shared_ptr<bridge::SourceShellState>(state, static_cast<bridge::SourceShellState*>(state.get())),
                               starters);
  EXPECT_TRUE(eventually([&] { return pipe_ran->load(); }));
  EXPECT_FALSE(state->engine_run().has_engine());
  EXPECT_FALSE(cells.ra_packet_tap.is_set());
  EXPECT_FALSE(cells.dns_redirect_guard.is_set());
}

TEST(EngineCells, PublishingTakesTheFirstHandlesOnly) {
  bridge::EngineCells cells;
  bootstrap::EngineHandles a;
  a.ra_store = std::make_shared<core::RaObservationStore>();
  a.dns_redirect = std::make_shared<bootstrap::DnsRedirectSlot>();
  bootstrap::EngineHandles b;
  b.ra_store = std::make_shared<core::RaObservationStore>();
  b.dns_redirect = std::make_shared<bootstrap::DnsRedirectSlot>();
  bridge::publish_engine_cells(cells, a);
  bridge::publish_engine_cells(cells, b);
  EXPECT_EQ(*cells.ra_packet_tap.get(), a.ra_store);
  EXPECT_EQ(cells.dns_redirect_guard.get()->lock(), a.dns_redirect);
  // The slot is held weakly: a stopped engine's pin is not kept alive.
  a.dns_redirect.reset();
  EXPECT_FALSE(cells.dns_redirect_guard.get()->lock());
}

}  // namespace
}  // namespace quarnel::shell
