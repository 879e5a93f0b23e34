// The commands over the production host: the shared state, the real rule
// assembly, marker writers, name maps, rule store and signatures, in a data
// directory of the test's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "bridge/sources/data_source.h"
#include "bridge/rules/rule_assembly.h"
#include "commands/dispatcher.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "config/ip_address.h"
#include "bridge/observation/etw_status.h"
#include "core/domain_maps.h"
#include "bridge/engine/settings_bridge.h"
#include "shell/app_host.h"
#include "shell/desktop_entries.h"
#include "shell/engine_state.h"
#include "shell/initial_state.h"
#include "state/data_dir.h"

namespace quarnel::shell {
namespace {

namespace fs = std::filesystem;
using common::testing::read_text_file;

class CommandHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(scratch_ / "pd");
    env_.set("ProgramData", (scratch_ / "pd").string());
    auto dir = state::ensure_data_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    dir_ = *dir;
    ASSERT_TRUE(state_.app_handle().set(app_));
  }
  void TearDown() override {
    // Lockdown is this state's own, as are the switches.
    (void)bridge::switch_lockdown(false, state_, *state_.engine_parts()->rules);
  }
  commands::CommandAnswer call(std::string_view name, std::string_view payload = "{}") {
    return commands::dispatch_and_wait(state_, name, payload);
  }
  nlohmann::json json(std::string_view name, std::string_view payload = "{}") {
    auto answer = call(name, payload);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer ? nlohmann::json::parse(*answer) : nlohmann::json();
  }
  std::vector<UiEvent> events(std::string_view name) {
    std::vector<UiEvent> out;
    for (auto& e : app_->events().drain()) {
      if (e.name == name) out.push_back(std::move(e));
    }
    return out;
  }
  bool marker(std::string_view name) { return fs::exists(dir_ / name); }

  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
  fs::path dir_;
  EngineState state_{initial_shell_state()};
  std::shared_ptr<AppHandle> app_ = std::make_shared<AppHandle>();
};

TEST_F(CommandHostTest, LockdownGoesThroughTheRuleAssembly) {
  EXPECT_EQ(call("set_lockdown", R"({"args":{"enabled":true}})"), commands::CommandAnswer("true"));
  auto changed = events("lockdown-changed");
  ASSERT_EQ(changed.size(), 1u);
  const auto on = nlohmann::json::parse(changed[0].payload);
  EXPECT_EQ(on["enabled"], true);
  // This program's path can be read here: loopback 4 and 6, the program, block-all.
  EXPECT_EQ(on["rule_count"], 4);
  EXPECT_EQ(changed[0].payload.find(R"({"at_ms":)"), 0u) << changed[0].payload;
  auto status = json("get_lockdown_status");
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["rule_count"], 4);
  EXPECT_EQ(status["since_ms"], on["at_ms"]);
  // The starting state's source is the engine service's pipe: no engine here.
  EXPECT_EQ(status["engine_active"], false);
  std::vector<std::string> ids;
  for (const auto& r : bridge::build_lockdown_rules(*state_.engine_parts()->rules)) ids.push_back(r.id);
  EXPECT_EQ(ids.size(), 4u);
  for (const auto& id : ids) EXPECT_TRUE(id.starts_with("lockdown-")) << id;

  EXPECT_EQ(call("set_lockdown", R"({"args":{"enabled":true}})"), commands::CommandAnswer("true"));
  EXPECT_TRUE(events("lockdown-changed").empty());
  EXPECT_EQ(call("set_lockdown", R"({"args":{"enabled":false}})"), commands::CommandAnswer("false"));
  changed = events("lockdown-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(changed[0].payload)["rule_count"], 0);
  EXPECT_EQ(call("get_lockdown_status"),
            commands::CommandAnswer(R"({"enabled":false,"engine_active":false,"rule_count":0,"since_ms":0})"));
}

TEST_F(CommandHostTest, SwitchesWriteTheirMarkersAndAResetPutsThemBack) {
  ASSERT_TRUE(call("set_capture_handling",
                   R"({"args":{"terminate_on_block":true,"capture_all_ip":true,"capture_loopback":true}})"));
  ASSERT_TRUE(call("set_deep_inspection", R"({"args":{"enabled":true}})"));
  for (const auto* name : {"capture-terminate-on-block-enabled", "capture-all-ip-enabled", "capture-loopback-enabled"}) {
    EXPECT_EQ(read_text_file(dir_ / name), "enabled by the user (Settings)\n") << name;
  }
  EXPECT_FALSE(marker("deep-inspection-disabled"));
  EXPECT_EQ(state_.engine_parts()->enforcer->capture_switches(), (config::CaptureSwitches{true, true, true}));
  EXPECT_TRUE(state_.engine_parts()->enforcer->deep_inspection_permitted.load());

  ASSERT_TRUE(call("set_capture_handling",
                   R"({"args":{"terminate_on_block":false,"capture_all_ip":false,"capture_loopback":true}})"));
  EXPECT_FALSE(marker("capture-terminate-on-block-enabled"));
  EXPECT_FALSE(marker("capture-all-ip-enabled"));
  EXPECT_TRUE(marker("capture-loopback-enabled"));

  ASSERT_TRUE(call("set_active_profile_id", R"({"args":{"id":"work"}})"));
  const auto reset = json("reset_engine_settings");
  EXPECT_EQ(reset["capture_loopback_enabled"], false);
  EXPECT_EQ(reset["deep_inspection_enabled"], false);
  // The markers and the switches follow the settings back to the defaults.
  EXPECT_FALSE(marker("capture-loopback-enabled"));
  EXPECT_EQ(read_text_file(dir_ / "deep-inspection-disabled"), "deep inspection disabled by the user (Settings)\n");
  EXPECT_EQ(state_.engine_parts()->enforcer->capture_switches(), (config::CaptureSwitches{false, false, false}));
  EXPECT_FALSE(state_.engine_parts()->enforcer->deep_inspection_permitted.load());
  const auto saved = nlohmann::json::parse(read_text_file(dir_ / "settings.json"));
  EXPECT_TRUE(saved["active_profile_id"].is_null());
  EXPECT_EQ(call("get_active_profile_id"), commands::CommandAnswer("null"));
  const auto settings_changed = events("settings-changed");
  ASSERT_FALSE(settings_changed.empty());
  EXPECT_TRUE(nlohmann::json::parse(settings_changed.back().payload)["active_profile_id"].is_null());
}

TEST_F(CommandHostTest, ReloadReadsTheCommittedStoreAndRestartClearsTheCounters) {
  const std::string add =
      R"({"args":{"rule":{"id":"block-x","name":"x","rule_type":"Block","domain":"global","active":true,)"
      R"("priority":5,"dst_ip":"203.0.113.9"}}})";
  ASSERT_TRUE(call("add_rule", add)) << call("add_rule", add).error();
  ASSERT_TRUE(fs::exists(dir_ / "rules.toml"));
  // The state drifts from the disk; a reload puts the disk's list back.
  {
    auto s = state_.shell()->lock();
    s->rules.clear();
    s->status.rules_count = 0;
    s->stats.packets_total = 50;
  }
  (void)app_->events().drain();
  EXPECT_EQ(call("engine_reload_rules"), commands::CommandAnswer(R"("reloaded 4 rules from disk")"));
  EXPECT_EQ(json("get_status")["rules_count"], 4);
  EXPECT_EQ(events("rules-changed").size(), 1u);
  EXPECT_EQ(call("engine_restart"),
            commands::CommandAnswer(R"("engine restarted: reloaded 4 rules; cleared 50 packet counts and 0 rule hits")"));
  EXPECT_EQ(json("get_engine_stats")["packets_total"], 0);
}

TEST_F(CommandHostTest, ClearCacheEmptiesBothNameMaps) {
  // This state's maps, which every engine it starts is handed.
  auto& maps = *state_.engine_parts()->domain_maps;
  maps.clear();
  auto name = std::make_shared<const std::string>("example.org");
  maps.ip.insert(*config::parse_ip_address("192.0.2.1"), name, 10);
  maps.ip.insert(*config::parse_ip_address("2001:db8::1"), name, 10);
  maps.pid.insert(10, name, name);
  EXPECT_EQ(call("engine_clear_cache"),
            commands::CommandAnswer(R"({"dns_evicted":2,"geoip_evicted":0,"intel_evicted":0})"));
  EXPECT_EQ(maps.ip.size(), 0u);
  EXPECT_EQ(maps.pid.size(), 0u);
}

TEST_F(CommandHostTest, PqcStatusOverTheRealStoresSelfTestAndIdentity) {
  ASSERT_TRUE(call("set_log_level", R"({"args":{"level":"debug"}})"));
  const std::string add =
      R"({"args":{"rule":{"id":"b","name":"b","rule_type":"Block","domain":"global","active":true,)"
      R"("priority":5,"dst_ip":"203.0.113.9"}}})";
  ASSERT_TRUE(call("add_rule", add));
  const auto first = json("get_pqc_status");
  EXPECT_EQ(first["available"], true);
  EXPECT_EQ(first["self_test_outcomes"].size(), 5u);
  EXPECT_EQ(first["rule_store_signature"], "verified");
  EXPECT_GT(first["rule_store_signed_at"].get<std::uint64_t>(), 1'600'000'000u);
  EXPECT_EQ(first["settings_store_signature"], "verified");
  EXPECT_FALSE(first["signing_key_b64"].get<std::string>().empty());
  EXPECT_EQ(first["cert_signing"], "SLH-DSA-SHA2-128s (device cert verified, serial 1)");
  EXPECT_TRUE(fs::exists(dir_ / "device_cert.json"));
  // The self-test ran once: its report is the same on the next call.
  const auto second = json("get_pqc_status");
  EXPECT_EQ(second["self_test_elapsed_us"], first["self_test_elapsed_us"]);
  EXPECT_EQ(second["self_test_outcomes"], first["self_test_outcomes"]);
}

// The application-shell commands over the production host, headless: no
// window to surface or zoom, launch at login through the XDG entry, the pin
// in the application's own data directory as the next start reads it, and
// a relaunch whose interpreter this system does not have.
TEST_F(CommandHostTest, TheApplicationShellCommandsOverTheRealHost) {
  env_.set("APPDATA", (scratch_ / "roaming").string());
  env_.set("XDG_CONFIG_HOME", (scratch_ / "xdg").string());
  env_.set("QUARNEL_DATA_SOURCE", std::nullopt);
  EXPECT_EQ(call("surface_window"), commands::CommandAnswer("null"));
  EXPECT_EQ(call("set_app_zoom", R"({"factor":3})"), commands::CommandAnswer("null"));

  EXPECT_EQ(call("get_autostart"), commands::CommandAnswer("false"));
  auto autostart = std::make_shared<XdgAutostart>("/opt/quarnel/quarnel-desk", "--minimized");
  app_->set_autostart(autostart);
  EXPECT_EQ(call("set_autostart", R"({"args":{"enabled":false}})"), commands::CommandAnswer("null"));
  EXPECT_EQ(call("set_autostart", R"({"args":{"enabled":true}})"), commands::CommandAnswer("null"));
  EXPECT_TRUE(fs::exists(autostart->entry_path()));
  EXPECT_NE(read_text_file(autostart->entry_path()).find("--minimized"), std::string::npos);
  EXPECT_EQ(call("get_autostart"), commands::CommandAnswer("true"));
  EXPECT_EQ(call("set_autostart", R"({"args":{"enabled":false}})"), commands::CommandAnswer("null"));
  EXPECT_FALSE(fs::exists(autostart->entry_path()));

  EXPECT_EQ(call("set_pinned_data_source", R"({"args":{"source":" Conntrack "}})"), commands::CommandAnswer("null"));
  const fs::path app_dir = scratch_ / "roaming" / std::string(kAppIdentifier);
  EXPECT_EQ(read_text_file(app_dir / "data-source.pin"), "conntrack");
  EXPECT_EQ(call("get_pinned_data_source"), commands::CommandAnswer(R"("conntrack")"));
  EXPECT_EQ(bridge::choose_data_source(app_dir).name, "conntrack");
  EXPECT_EQ(call("set_pinned_data_source", R"({"args":{"source":"auto"}})"), commands::CommandAnswer("null"));
  EXPECT_FALSE(fs::exists(app_dir / "data-source.pin"));

  auto relaunch = call("relaunch_elevated");
  if (relaunch.has_value()) GTEST_SKIP() << "this machine has a powershell";
  EXPECT_EQ(relaunch, std::unexpected(std::string("could not spawn relaunch helper: No such file or directory")));
  EXPECT_FALSE(app_->exit_requested());
}

}  // namespace
}  // namespace quarnel::shell
