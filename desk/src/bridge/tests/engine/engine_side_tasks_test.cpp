#include "bridge/engine/engine_side_tasks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/detection/flow_analysis.h"
#include "bridge/intelligence/intel_bridge.h"
#include "bridge/tests/recording_sink.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "core/enforcer_state.h"
#include "state/data_dir.h"

namespace quarnel::bridge {
namespace {

// One engine run with the side tasks and the flow analysis: the operator's
// indicator is restored before the first event, a held connection to it is
// prompted for and matched (and auto-blocked), the expiry runs on the
// engine's core and the feed task is handed to the runtime.
TEST(EngineSideTasks, RestoreThenPromptAndMatchOnTheBridge) {
  common::testing::ScratchDir scratch;
  common::testing::ScopedEnv env;
  env.set("ProgramData", (scratch / "machine").string());
  state::set_data_dir_owner(::getuid());
  std::ofstream(scratch / "custom_indicators.json") << R"(["45.33.32.150"])";

  auto ui = std::make_shared<testing::RecordingSink>();
  GeneratedRuleState rules;
  rules.ioc_auto_block_switch = true;
  auto clock = std::make_shared<common::ManualClock>();
  core::EnforcerState enforcer;
  std::shared_ptr<core::PacketFilter> filter;
  EngineBridgeInputs in;
  in.shell = std::make_shared<SharedBridgeState>();
  in.ui = ui;
  in.rules = &rules;
  in.source_connected = std::make_shared<std::atomic<bool>>(false);
  const auto indicators = std::make_shared<IndicatorRegistryCell>();
  in.flow_analysis = make_flow_analysis({ui, in.shell, &rules, clock, nullptr, nullptr, indicators});
  in.bootstrap = [&](std::shared_ptr<core::EngineRuleList> live, common::Sender<core::FlowEvent> monitor,
                     common::CancellationToken) {
    filter = std::make_shared<core::PacketFilter>(1, live, monitor, enforcer, clock);
    filter->prompt_mode = true;
    core::PacketContext c;
    c.src = {config::IpAddress::v4(10, 0, 0, 5), 50000};
    c.dst = {config::IpAddress::v4(45, 33, 32, 150), 4444};
    c.protocol = core::Protocol::Tcp;
    c.direction = core::Direction::Outbound;
    c.l3_protocol = core::L3Protocol::Tcp;
    c.ip_version = 4;
    EXPECT_EQ(core::evaluate_packet(*filter, c), core::Verdict::Drop);
    filter->monitor.reset();  // as the engine's stop does: the channel closes once drained
    BridgeEngineComponents engine;
    engine.flow_core_lock = std::make_shared<std::mutex>();
    engine.flow_core = filter;
    engine.engine_running = true;
    return engine;
  };

  EngineSideTasks side;
  side.shell = in.shell;
  int feed_tasks = 0;
  side.spawn = [&](intelligence::Task<void>) { ++feed_tasks; };
  side.config_threat_intel_enabled = [] { return true; };
  side.intel_paths = IntelStorePaths{scratch / "custom_indicators.json", scratch / "custom_feeds.json"};
  side.clock = clock;
  side.indicators = indicators;
  side.prompt_mode = std::make_shared<std::atomic<bool>>(true);
  side.prompt_keys = std::make_shared<PromptKeySet>();
  std::jthread expiry;
  bool expiry_started = false;
  side.start_expiry = [&](std::function<void()> body) {
    expiry_started = true;
    expiry = std::jthread(std::move(body));
  };
  const auto cancel = side.expiry_cancel;
  add_engine_side_tasks(in, std::move(side));
  run_engine_bridge(std::move(in));
  cancel.cancel();
  if (expiry.joinable()) expiry.join();
  state::set_data_dir_owner(std::nullopt);

  EXPECT_TRUE(expiry_started);
  EXPECT_EQ(feed_tasks, 1);
  ASSERT_TRUE(indicators->is_set());
  EXPECT_TRUE(indicators->get()->lookup_ip(config::IpAddress::v4(45, 33, 32, 150)));

  const auto prompts = ui->payloads("connection-prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(prompts[0]).at("dst_ip"), "45.33.32.150");
  const auto matches = ui->payloads("intel-match");
  ASSERT_EQ(matches.size(), 1u);
  const auto match = nlohmann::json::parse(matches[0]);
  EXPECT_EQ(match.at("matched_on"), "ip");
  EXPECT_EQ(match.at("feed"), "custom");
  ASSERT_EQ(ui->payloads("ioc-auto-block").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(ui->payloads("ioc-auto-block")[0]).at("ip"), "45.33.32.150");
}

}  // namespace
}  // namespace quarnel::bridge
