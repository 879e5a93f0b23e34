// Two desktop states in one process, each running the in-process engine it
// started: what is changed through one of them (a capture switch, a name
// learnt, a detector override, a DNS query answered, a custom indicator, a
// forwarding destination, lockdown, prompt mode) reaches its own engine and
// is not seen by the other, because each state hands its own engine parts
// to the engines it starts and keeps its own forwarding switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "bootstrap/engine_core.h"
#include "commands/dispatcher.h"
#include "common/testing/eventually.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "config/ip_address.h"
#include "dns/codec.h"
#include "dns/tests/dns_client.h"
#include "shell/engine_state.h"
#include "shell/initial_state.h"
#include "shell/source_components.h"
#include "shell/tests/test_engine.h"

namespace quarnel::shell {
namespace {

using namespace std::chrono_literals;

// One desktop state with its running engine, and the UDP port its engine's
// DNS server serves on.
struct DesktopUnderTest {
  std::shared_ptr<EngineState> state;
  std::shared_ptr<bootstrap::EngineCore> core;
  std::uint16_t dns_port = 0;
};

class EnginePartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bootstrap::testing::use_scratch_machine(env_, dir_.path());
    cfg_ = bootstrap::testing::loopback_engine_config(dir_.path());
  }
  void TearDown() override {
    for (auto* d : {&a_, &b_}) {
      if (!d->state) continue;
      EXPECT_TRUE(d->state->engine_run().stop(common::testing::kHangGuard, common::testing::kHangGuard));
      EXPECT_TRUE(d->state->engine_run().wait_bridge_ended(common::testing::kHangGuard));
    }
  }

  // A fresh desktop state whose engine bridge task starts an engine; waits
  // until that engine runs and serves DNS.
  DesktopUnderTest start_desktop() {
    DesktopUnderTest d;
    d.state = std::make_shared<EngineState>(initial_shell_state());
    auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
    EngineStarter starter = testing::loopback_engine_starter(runtime_, cfg_, &cells_);
    starter.deps.dns_server.on_listening = [port](std::string_view transport, std::string_view ip, std::uint16_t p) {
      if (transport == "udp" && ip == "127.0.0.1") port->store(p);
    };
    testing::spawn_test_engine(d.state, std::move(starter));
    // The indicator registry is published once the engine's start-up returned.
    (void)common::testing::eventually([&] {
      return d.state->engine_run().running_core() && port->load() != 0 && d.state->ioc_registry();
    });
    d.core = d.state->engine_run().running_core();
    d.dns_port = port->load();
    return d;
  }

  static nlohmann::json call(EngineState& state, std::string_view name, std::string_view payload = "{}") {
    auto answer = commands::dispatch_and_wait(state, name, payload);
    EXPECT_TRUE(answer.has_value()) << name << ": " << (answer ? "" : answer.error());
    return answer ? nlohmann::json::parse(*answer) : nlohmann::json();
  }

  // The ids of the rules the engine of `d` evaluates now.
  static std::vector<std::string> live_rule_ids(const DesktopUnderTest& d) {
    std::vector<std::string> ids;
    const auto* handles = d.state->engine_parts()->rules->engine_handles.get();
    if (!handles) return ids;
    for (const auto& rule : *handles->live_rules->load()) ids.push_back(rule.id);
    return ids;
  }

  static std::vector<std::string> logged(dns::DnsDiagnostics& diagnostics) {
    std::vector<std::string> out;
    auto guard = diagnostics.query_log.lock();
    for (const auto& e : guard.entries) out.push_back(e.domain);
    return out;
  }

  common::testing::ScratchDir dir_;
  common::testing::ScopedEnv env_;
  config::Config cfg_;
  bridge::EngineCells cells_;
  std::shared_ptr<SharedRuntime> runtime_ = std::make_shared<SharedRuntime>();
  DesktopUnderTest a_;
  DesktopUnderTest b_;
};

TEST_F(EnginePartsTest, TwoDesktopStatesKeepTheirEnginesApart) {
  a_ = start_desktop();
  b_ = start_desktop();
  ASSERT_TRUE(a_.core && b_.core) << "both engines run at once";
  ASSERT_NE(a_.dns_port, 0);
  ASSERT_NE(b_.dns_port, 0);

  // Each engine runs with its own state's switches and maps.
  EXPECT_EQ(a_.core->enforcer, a_.state->engine_parts()->enforcer);
  EXPECT_EQ(b_.core->enforcer, b_.state->engine_parts()->enforcer);
  EXPECT_EQ(a_.core->domain_maps, a_.state->engine_parts()->domain_maps);
  EXPECT_EQ(b_.core->domain_maps, b_.state->engine_parts()->domain_maps);

  // A capture switch set through one state reaches its engine only.
  ASSERT_TRUE(commands::dispatch_and_wait(
      *a_.state, "set_capture_handling",
      R"({"args":{"terminate_on_block":true,"capture_all_ip":true,"capture_loopback":true}})"));
  EXPECT_EQ(a_.core->enforcer->capture_switches(), (config::CaptureSwitches{true, true, true}));
  EXPECT_EQ(b_.core->enforcer->capture_switches(), config::CaptureSwitches{});
  ASSERT_TRUE(commands::dispatch_and_wait(*b_.state, "set_deep_inspection", R"({"args":{"enabled":false}})"));
  ASSERT_TRUE(commands::dispatch_and_wait(*a_.state, "set_deep_inspection", R"({"args":{"enabled":true}})"));
  EXPECT_FALSE(b_.core->enforcer->deep_inspection_permitted.load()) << "the other state's later switch reached it";
  EXPECT_TRUE(a_.core->enforcer->deep_inspection_permitted.load());

  // A name one engine learnt is the other desktop's to neither see nor clear.
  auto name = std::make_shared<const std::string>("learnt.example");
  a_.core->domain_maps->ip.insert(*config::parse_ip_address("192.0.2.7"), name, 10);
  EXPECT_EQ(call(*b_.state, "engine_clear_cache")["dns_evicted"], 0);
  EXPECT_EQ(a_.core->domain_maps->ip.size(), 1u);
  EXPECT_EQ(call(*a_.state, "engine_clear_cache")["dns_evicted"], 1);
  EXPECT_EQ(a_.core->domain_maps->ip.size(), 0u);

  // A detector override saved through one state is in its table only.
  ASSERT_TRUE(commands::dispatch_and_wait(
      *a_.state, "save_detection_override",
      R"({"args":{"override_":{"rule_id":"ssh-brute-force","disabled":true,"updated_at":1}}})"));
  EXPECT_TRUE(a_.state->detection_override_table().contains("ssh-brute-force"));
  EXPECT_FALSE(b_.state->detection_override_table().contains("ssh-brute-force"));

  // A query one engine's DNS server answered is in its desktop's log only.
  const auto query =
      dns::serialize_message(dns::make_query(*dns::Name::from_text("asked.example"), dns::RecordType::A, 7));
  ASSERT_TRUE(query);
  ASSERT_TRUE(dns::testing::udp_exchange(a_.dns_port, *query));
  EXPECT_EQ(a_.state->engine_run().running_dns_diagnostics(), a_.state->dns_diagnostics());
  // The server may note the query just after its answer went out.
  (void)common::testing::eventually([&] { return !logged(*a_.state->dns_diagnostics()).empty(); });
  EXPECT_EQ(logged(*a_.state->dns_diagnostics()), std::vector<std::string>{"asked.example."});
  EXPECT_TRUE(logged(*b_.state->dns_diagnostics()).empty());
}

// The engine's side tasks run on the shared runtime, which outlives a desktop
// state: once the state is gone, the automatic-response task still ticks (it
// writes each second's heartbeat into the shell state it shares) and must
// not reach into the state's freed parts (the sanitizer stops the run if it
// does).
TEST_F(EnginePartsTest, TheSideTasksOutliveTheirDesktopState) {
  a_ = start_desktop();
  ASSERT_TRUE(a_.core);
  EXPECT_TRUE(a_.state->engine_run().stop(common::testing::kHangGuard, common::testing::kHangGuard));
  EXPECT_TRUE(a_.state->engine_run().wait_bridge_ended(common::testing::kHangGuard));
  const auto shell = a_.state->shell();
  const auto heartbeat = [&] { return shell->lock()->status.last_heartbeat_ms; };
  const std::uint64_t before = heartbeat();
  a_.state.reset();
  EXPECT_TRUE(common::testing::eventually([&] { return heartbeat() > before; }, common::testing::kHangGuard, 50ms))
      << "the task ticked after the state went";
}

TEST_F(EnginePartsTest, TwoDesktopStatesKeepTheirIndicatorsForwardingAndSwitchesApart) {
  a_ = start_desktop();
  b_ = start_desktop();
  const auto registry_a = a_.state->ioc_registry();
  const auto registry_b = b_.state->ioc_registry();
  ASSERT_TRUE(registry_a && registry_b) << "each engine start published a registry";

  // A custom indicator added through one state is in its registry only (the
  // other engine restored its own at its start).
  const auto address = *config::parse_ip_address("198.51.100.23");
  EXPECT_TRUE(call(*a_.state, "add_custom_indicator", R"({"args":{"indicator":"198.51.100.23"}})").is_null());
  EXPECT_TRUE(registry_a->lookup_ip(address));
  EXPECT_TRUE(a_.state->ioc_registry()->lookup_ip(address));
  EXPECT_FALSE(registry_b->lookup_ip(address)) << "the other state's indicator reached this one's registry";
  EXPECT_FALSE(b_.state->ioc_registry()->lookup_ip(address));

  // A SIEM destination set through one state switches forwarding on there
  // only; the forwarding commands and the data sources read that state's set.
  EXPECT_NE(&a_.state->forwarding_switches(), &b_.state->forwarding_switches());
  EXPECT_EQ(call(*a_.state, "siem_set_config",
                 R"({"args":{"id":"splunk_hec","config":{"enabled":true,"endpoint":"https://127.0.0.1:8088",)"
                 R"("auth_token":"t","channel":"","batch_size":10}}})"),
            true);
  EXPECT_TRUE(a_.state->forwarding_switches().siem_forwarding_enabled.load());
  EXPECT_EQ(a_.state->forwarding_switches().siem_flush_threshold.load(), 10u);
  EXPECT_FALSE(b_.state->forwarding_switches().siem_forwarding_enabled.load())
      << "the other state's destination switched this one's forwarding on";
  EXPECT_EQ(b_.state->forwarding_switches().siem_flush_threshold.load(), state::kDefaultSiemFlushThreshold);

  // Lockdown switched on through one state puts its rules in that state's
  // engine only, and the other state's status says off.
  EXPECT_EQ(call(*a_.state, "set_lockdown", R"({"args":{"enabled":true}})"), true);
  const auto lockdown_rules = [](const std::vector<std::string>& ids) {
    return std::count_if(ids.begin(), ids.end(), [](const std::string& id) { return id.starts_with("lockdown-"); });
  };
  EXPECT_GT(lockdown_rules(live_rule_ids(a_)), 0);
  EXPECT_EQ(lockdown_rules(live_rule_ids(b_)), 0);
  EXPECT_EQ(call(*a_.state, "get_lockdown_status")["enabled"], true);
  EXPECT_EQ(call(*b_.state, "get_lockdown_status")["enabled"], false);
  EXPECT_EQ(call(*a_.state, "set_lockdown", R"({"args":{"enabled":false}})"), false);
  EXPECT_EQ(lockdown_rules(live_rule_ids(a_)), 0);

  // Prompt mode reaches the state's switch and its own engine's filter (the
  // command only tries the flow core's lock: asked again while it is busy).
  const auto set_prompt_mode = [](EngineState& state, bool on) {
    const std::string_view payload = on ? R"({"interactive":true})" : R"({"interactive":false})";
    for (int i = 0; i < 100; ++i) {
      if (call(state, "set_prompt_mode", payload)["applied_in_process"] == true) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(set_prompt_mode(*a_.state, true));
  EXPECT_TRUE(a_.state->prompt_mode_switch().load());
  EXPECT_FALSE(b_.state->prompt_mode_switch().load());
  EXPECT_TRUE(a_.state->engine_parts()->rules->engine_handles.get()->flow_core->prompt_mode.load());
  EXPECT_FALSE(b_.state->engine_parts()->rules->engine_handles.get()->flow_core->prompt_mode.load());
  EXPECT_TRUE(set_prompt_mode(*a_.state, false));
}

}  // namespace
}  // namespace quarnel::shell
