#include "shell/app_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "shell/engine_state.h"
#include "shell/initial_state.h"

namespace quarnel::shell {
namespace {

using namespace std::chrono_literals;

TEST(EventHub, KeepsTheNewestEventsAndCountsTheDropped) {
  EventHub hub(3);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(hub.emit("packet-event", std::to_string(i)).has_value());
  EXPECT_EQ(hub.size(), 3u);
  EXPECT_EQ(hub.dropped(), 2u);
  const auto events = hub.drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, "2");
  EXPECT_EQ(events[2].payload, "4");
  EXPECT_EQ(events[2].name, "packet-event");
  EXPECT_FALSE(hub.pop(0ms).has_value());
  std::thread later([&] { (void)hub.emit("engine-mode", "\"engine\""); });
  const auto got = hub.pop(10s);
  later.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "engine-mode");
}

// Only the first event into an empty queue wakes a taker; the others must
// still reach every taker that waits, each event exactly once.
TEST(EventHub, EveryWaitingTakerGetsAnEventWhenABurstArrives) {
  EventHub hub(64);
  constexpr int kTakers = 4;
  std::atomic<int> waiting{0};
  std::vector<std::optional<UiEvent>> got(kTakers);
  std::vector<std::thread> takers;
  for (int i = 0; i < kTakers; ++i)
    takers.emplace_back([&, i] {
      waiting.fetch_add(1);
      got[static_cast<std::size_t>(i)] = hub.pop(20s);
    });
  while (waiting.load() < kTakers) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // let them reach the wait
  for (int i = 0; i < kTakers; ++i) ASSERT_TRUE(hub.emit("packet-event", std::to_string(i)).has_value());
  for (auto& t : takers) t.join();
  std::vector<std::string> payloads;
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value());
    payloads.push_back(g->payload);
  }
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(payloads, (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(hub.size(), 0u);
}

TEST(AppHost, PluginsSeamsSetupReadyAndExitInOrder) {
  common::testing::LogCapture logs;
  AppHost host;
  std::vector<std::string> seen;
  host.plugin("single-instance", [&](AppHandle&) { seen.push_back("plugin single-instance"); })
      .plugin("updater", nullptr)
      .setup([&](const std::shared_ptr<AppHandle>& app) -> common::Result<void> {
        seen.push_back("setup");
        app->exit(3);
        return {};
      });
  const auto code = host.run([&](AppHandle&, RunEvent e) {
    seen.push_back(e == RunEvent::Ready ? "ready" : e == RunEvent::ExitRequested ? "exit-requested" : "exit");
  });
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"plugin single-instance", "setup", "ready", "exit-requested", "exit"}));
  EXPECT_EQ(logs.matching("[shell] "),
            std::vector<std::string>{"[shell] error: plugin updater is not part of this build — it does not run"});
}

TEST(AppHost, ASetupErrorEndsTheRunWithIt) {
  AppHost host;
  host.setup([](const std::shared_ptr<AppHandle>&) -> common::Result<void> { return common::fail("no tray icon"); });
  const auto code = host.run({});
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().message, "no tray icon");
}

TEST(AppHost, CommandsGoThroughTheInvokeHandlerToTheSharedState) {
  auto state = std::make_shared<EngineState>(initial_shell_state());
  AppHost host;
  host.manage(state);
  host.invoke_handler([state](std::string_view command, std::string_view payload, commands::CommandReply reply) {
    return commands::dispatch(*state, command, payload, std::move(reply));
  });
  const auto rules = host.invoke("get_rules", "");
  ASSERT_TRUE(rules.has_value()) << rules.error();
  EXPECT_NE(rules->find("\"rule-allow-chrome\""), std::string::npos);
  EXPECT_EQ(host.invoke("no_such_command", ""), std::unexpected(commands::command_not_found("no_such_command")));
}

TEST(AppHandle, HeadlessWithoutADisplayAndItsDirectories) {
  common::testing::ScopedEnv env;
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", "");
  env.set("APPDATA", "/t/roaming");
  EXPECT_TRUE(display_absent());
  AppHandle app;
  EXPECT_TRUE(app.headless());
  EXPECT_EQ(app.window("main"), nullptr);
  EXPECT_EQ(app.app_data_dir(), std::filesystem::path("/t/roaming/net.quarnel.desk"));
  env.set("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_FALSE(display_absent());
}

}  // namespace
}  // namespace quarnel::shell
