// The WFP application enforcer driven cycle by cycle against the simulated
// filtering engine, on a manual clock.
#include "interception/wfp_enforcer.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "interception/wfp_translate.h"
#include "os/wfp_sim.h"

namespace quarnel::interception {
namespace {

using namespace std::chrono_literals;
using config::RuleAction;
using config::UserRule;
using os::SimulatedWfpEngine;
using os::WfpCall;

constexpr std::string_view kApp = "C:\\Apps\\tool.exe";
constexpr std::string_view kSelf = "/opt/quarnel/quarnel-desk";

UserRule block_rule(std::string id, std::string_view net) {
  UserRule r;
  r.id = std::move(id);
  r.rule_type = RuleAction::Block;
  r.active = true;
  r.process_path = std::string(kApp);
  const auto slash = net.find('/');
  r.dst_ip = config::CidrNetwork{config::parse_ip_address(net.substr(0, slash)).value(),
                                 static_cast<std::uint8_t>(std::stoi(std::string(net.substr(slash + 1))))};
  return r;
}

os::WfpConnectAttempt attempt(std::array<std::uint8_t, 4> remote, std::uint16_t port) {
  os::WfpConnectAttempt a;
  a.app_path = std::string(kApp);
  a.local_addr = {192, 168, 1, 10};
  a.local_port = 50123;
  std::copy(remote.begin(), remote.end(), a.remote_addr.begin());
  a.remote_port = port;
  return a;
}

class WfpEnforcerTest : public ::testing::Test {
 protected:
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::shared_ptr<SimulatedWfpEngine> sim_ = std::make_shared<SimulatedWfpEngine>(clock_);
  std::shared_ptr<core::EngineRuleList> rules_ = std::make_shared<core::EngineRuleList>();
  core::EnforcerState state_;
  core::GeoCidrDb geo_;
  WfpFilterRegistry registry_;
  common::CancellationToken cancel_;
  std::optional<common::Receiver<core::FlowEvent>> events_;
  std::vector<std::chrono::milliseconds> waits_;
  std::optional<std::string> bypass_switch_;
  std::shared_ptr<core::WfpLeftRules> left_;

  void SetUp() override {
    sim_->add_app_file(std::string(kApp));
    sim_->add_app_file(std::string(kSelf));
    core::parse_geo_cidr_csv("AD,85.94.160.0/19\nAD,2a02:8060::/31\n", geo_);
    left_ = make_wfp_left_rules(&geo_);
  }

  WfpEnforcerOptions options() {
    auto [tx, rx] = common::make_channel<core::FlowEvent>(64);
    events_ = std::move(rx);
    WfpEnforcerOptions o;
    o.rules = rules_;
    o.cancel = cancel_;
    o.monitor = std::move(tx);
    o.state = &state_;
    o.api = sim_;
    o.clock = clock_;
    o.bypass.state = &state_;
    o.bypass.switch_value = [this] { return bypass_switch_; };
    o.bypass.own_exe_path = [] { return std::optional<std::string>(kSelf); };
    o.geo = &geo_;
    o.registry = &registry_;
    o.left_rules = left_;
    o.wait = [this](std::uint64_t seen, std::chrono::milliseconds timeout) {
      waits_.push_back(timeout);
      auto lock = state_.lock_reconcile_signal();
      (void)seen;
      return state_.generation(lock);
    };
    return o;
  }

  std::vector<core::FlowEvent> drain() {
    std::vector<core::FlowEvent> out;
    while (auto ev = events_->try_recv()) out.push_back(std::move(*ev));
    return out;
  }

  // The filters the engine holds for the product, as signatures of their specs' owners.
  std::size_t product_filters() const {
    std::size_t n = 0;
    for (const auto& f : sim_->filters()) n += f.record.sublayer_key == product_sublayer_key();
    return n;
  }
  bool in_sync() const { return state_.wfp_in_sync(rules_->load().get()); }
};

TEST_F(WfpEnforcerTest, KeepsFiltersEqualToTheRules) {
  common::testing::LogCapture logs(common::LogLevel::Info);
  WfpAppEnforcer e(options());
  ASSERT_TRUE(e.start());
  EXPECT_TRUE(state_.wfp_enforcing);
  auto status = state_.status_snapshot();
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.capabilities, (std::vector<std::string>{"app", "dst-ipv4-host", "dst-ipv4-cidr", "dst-ipv6-host",
                                                           "dst-ipv6-cidr", "dst-port", "dst-port-range",
                                                           "protocol-tcp-udp", "inbound-app", "dst-geo-cidr"}));
  EXPECT_EQ(e.poller(), WfpPollerState::CollectionUntouched);
  EXPECT_EQ(core::wfp_narration_text(state_.wfp_narration_state), "live");

  rules_->store(core::RuleList{block_rule("r1", "203.0.113.0/24")});
  ASSERT_TRUE(e.cycle());
  EXPECT_EQ(product_filters(), 1u);  // a destination makes it outbound only
  EXPECT_TRUE(in_sync());
  EXPECT_TRUE(left_->left_to_wfp((*rules_->load())[0]));
  status = state_.status_snapshot();
  EXPECT_EQ(status.app_count, 1u);
  EXPECT_EQ(status.blocked_paths, std::vector<std::string>{std::string(kApp)});
  EXPECT_EQ(status.filter_count, 1u);
  EXPECT_FALSE(status.last_error);

  // Nothing changed: no WFP call, no log line.
  const auto adds = sim_->calls(WfpCall::FilterAdd);
  logs.clear();
  ASSERT_TRUE(e.cycle());
  EXPECT_EQ(sim_->calls(WfpCall::FilterAdd), adds);
  // A settings push with nothing new: one sync that changes nothing and logs nothing.
  state_.notify_wfp_enforcer();
  EXPECT_FALSE(in_sync());
  e.wait();
  ASSERT_TRUE(e.cycle());
  EXPECT_TRUE(in_sync());
  EXPECT_TRUE(logs.matching("[quarnel_engine::interception] info: WFP app rules reconciled").empty());

  // A rule push replaces the filters.
  rules_->store(core::RuleList{block_rule("r2", "198.51.100.0/24"), block_rule("r3", "2001:db8::/32")});
  state_.notify_wfp_enforcer();
  ASSERT_TRUE(e.cycle());
  EXPECT_EQ(product_filters(), 2u);
  EXPECT_EQ(logs.count("[quarnel_engine::interception] info: WFP app rules reconciled added=2 removed=1 active=2"), 1u);
  EXPECT_EQ(state_.status_snapshot().filter_count, 2u);

  // Bypass prevention switched on: 34 block + 34 allow specs join the wanted list.
  bypass_switch_ = "true";
  state_.bypass_prevention_enabled = true;
  ASSERT_TRUE(e.cycle());
  EXPECT_TRUE(in_sync());
  // 2 any-address specs on port 853 (a filter per family) + 32 host specs, and as many allows.
  EXPECT_EQ(product_filters(), 2u + 2 * (2 * 2 + 32));
  state_.bypass_prevention_enabled = false;
  ASSERT_TRUE(e.cycle());
  EXPECT_EQ(product_filters(), 2u);

  cancel_.cancel();
  EXPECT_FALSE(e.cycle());
}

TEST_F(WfpEnforcerTest, FilterThatWillNotGoIsDeletedOnTheNextCycle) {
  common::testing::LogCapture logs(common::LogLevel::Info);
  WfpAppEnforcer e(options());
  ASSERT_TRUE(e.start());
  rules_->store(core::RuleList{block_rule("r1", "203.0.113.0/24")});
  ASSERT_TRUE(e.cycle());
  ASSERT_EQ(product_filters(), 1u);

  rules_->store(core::RuleList{});
  sim_->fail(WfpCall::FilterDeleteById, os::wfp_status::kInUse);
  ASSERT_TRUE(e.cycle());
  EXPECT_EQ(product_filters(), 1u);
  EXPECT_EQ(state_.status_snapshot().filter_count, 1u);  // it still blocks, and says so
  EXPECT_EQ(logs.count("[quarnel_engine::interception] warn: WFP filters that are no longer wanted could not be "
                       "deleted (will retry) count=1"),
            1u);
  // Nothing else changed, yet the next cycle deletes it.
  ASSERT_TRUE(e.cycle());
  EXPECT_EQ(product_filters(), 0u);
  EXPECT_EQ(state_.status_snapshot().filter_count, 0u);
  const auto deletes = sim_->calls(WfpCall::FilterDeleteById);
  ASSERT_TRUE(e.cycle());
  EXPECT_EQ(sim_->calls(WfpCall::FilterDeleteById), deletes);
}

TEST_F(WfpEnforcerTest, ConvergesAfterFailuresWithBackOff) {
  common::testing::LogCapture logs(common::LogLevel::Warn);
  WfpAppEnforcer e(options());
  ASSERT_TRUE(e.start());
  rules_->store(core::RuleList{block_rule("r1", "203.0.113.0/24")});
  sim_->fail(WfpCall::FilterAdd, 0x80320004, SimulatedWfpEngine::kAlways);
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(e.cycle());
    e.wait();
  }
  EXPECT_EQ(e.failures(), 7u);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms, 30000ms}));
  EXPECT_FALSE(state_.wfp_enforcing);
  EXPECT_EQ(state_.wfp_synced_rules.load(), nullptr);
  EXPECT_EQ(state_.wfp_synced_generation.load(), core::kNoSyncedGeneration);
  auto status = state_.status_snapshot();
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.last_error, "FwpmFilterAdd0 failed for layer: 2150760452");
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{
                "[quarnel_engine::interception] warn: WFP app rule sync failed — falling back to software enforcement "
                "for these blocks until WFP recovers (will retry): FwpmFilterAdd0 failed for layer: 2150760452"});

  sim_->clear_failures();
  ASSERT_TRUE(e.cycle());
  e.wait();
  EXPECT_EQ(waits_.back(), 1000ms);
  EXPECT_EQ(e.failures(), 0u);
  EXPECT_TRUE(in_sync());
  EXPECT_EQ(product_filters(), 1u);
  status = state_.status_snapshot();
  EXPECT_TRUE(status.active);
  EXPECT_FALSE(status.last_error);

  EXPECT_EQ(wfp_backoff(0), 1000ms);
  EXPECT_EQ(wfp_backoff(5), 30000ms);
  EXPECT_EQ(wfp_backoff(UINT32_MAX), 30000ms);
}

TEST_F(WfpEnforcerTest, KernelDropsBecomeFlowEvents) {
  rules_->store(core::RuleList{block_rule("r1", "203.0.113.0/24")});
  WfpAppEnforcer e(options());
  ASSERT_TRUE(e.start());
  ASSERT_TRUE(e.cycle());

  clock_->advance(5s);
  const auto drop = sim_->classify(attempt({203, 0, 113, 9}, 443));
  ASSERT_EQ(drop.action, os::WfpActionType::Block);
  EXPECT_EQ(sim_->classify(attempt({198, 51, 100, 9}, 443)).action, os::WfpActionType::Permit);
  // A drop by someone else's filter, and one of ours without a local address.
  os::WfpNetEvent foreign;
  foreign.header.time = os::filetime_from_unix_ns(clock_->wall_ns());
  foreign.filter_id = 999;
  sim_->log_net_event(foreign);
  os::WfpNetEvent bare;
  bare.header.time = foreign.header.time + 1;
  bare.filter_id = *drop.filter_id;
  bare.header.flags = os::wfp_net_event_flag::kIpVersionSet | os::wfp_net_event_flag::kRemoteAddrSet;
  bare.header.ip_version = os::WfpIpVersion::V6;
  bare.header.remote_v6 = config::parse_ip_address("2001:db8::5").value().bytes;
  sim_->log_net_event(bare);
  os::WfpNetEvent allow = bare;
  allow.type = os::WfpNetEventType::ClassifyAllow;
  sim_->log_net_event(allow);

  clock_->advance(1s);
  ASSERT_TRUE(e.cycle());
  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  const auto& ev = events[0];
  EXPECT_EQ(ev.kind, core::FlowEventKind::Created);
  EXPECT_EQ(ev.verdict, core::Verdict::Block);
  EXPECT_EQ(ev.key.src, (core::SocketAddr{config::parse_ip_address("192.168.1.10").value(), 50123}));
  EXPECT_EQ(ev.key.dst, (core::SocketAddr{config::parse_ip_address("203.0.113.9").value(), 443}));
  EXPECT_EQ(ev.key.protocol, core::Protocol::Tcp);
  EXPECT_EQ(ev.process_path, std::string(kApp));
  EXPECT_EQ(ev.matched_rule, "r1");
  EXPECT_EQ(ev.direction, core::Direction::Outbound);
  EXPECT_EQ(ev.timestamp_ms, static_cast<std::uint64_t>(clock_->wall_ms() - 1000));
  EXPECT_EQ(ev.first_seen_ns, clock_->wall_ns());
  EXPECT_FALSE(ev.meta.l7_protocol);
  EXPECT_FALSE(ev.domain);
  EXPECT_FALSE(ev.user_name);
  const auto& bare_ev = events[1];
  EXPECT_EQ(bare_ev.key.src, (core::SocketAddr{config::IpAddress::v6({}), 0}));
  EXPECT_EQ(bare_ev.key.dst, (core::SocketAddr{config::parse_ip_address("2001:db8::5").value(), 0}));
  EXPECT_EQ(bare_ev.key.protocol, core::Protocol::Unknown);

  // The window moved past them: the next poll narrates nothing again.
  EXPECT_EQ(e.event_cursor(), bare.header.time + 1);
  ASSERT_TRUE(e.cycle());
  EXPECT_TRUE(drain().empty());
}

TEST_F(WfpEnforcerTest, StopReleasesDynamicFilters) {
  rules_->store(core::RuleList{block_rule("r1", "203.0.113.0/24")});
  sim_->set_collect_option(os::WfpValue::uint32(0));  // collection off before start
  {
    common::testing::LogCapture logs(common::LogLevel::Info);
    WfpAppEnforcer e(options());
    ASSERT_TRUE(e.start());
    EXPECT_EQ(e.poller(), WfpPollerState::CollectionEnabledHere);
    EXPECT_EQ(logs.count("[quarnel_engine::interception::wfp_events] info: WFP net-event collection was off — "
                         "enabled (will restore on stop)"),
              1u);
    ASSERT_TRUE(e.cycle());
    EXPECT_EQ(product_filters(), 1u);
    cancel_.cancel();
    EXPECT_FALSE(e.cycle());
    EXPECT_EQ(logs.count("[quarnel_engine::interception] info: WFP app enforcer stopped — filters released"), 1u);
  }
  EXPECT_EQ(product_filters(), 0u);  // the dynamic session took them along
  EXPECT_TRUE(sim_->sublayers().empty());
  EXPECT_EQ(sim_->open_handles(), 0u);
  EXPECT_EQ(sim_->collect_option(), os::WfpValue::uint32(0));  // restored
  EXPECT_FALSE(state_.wfp_enforcing);
  EXPECT_EQ(core::wfp_narration_text(state_.wfp_narration_state), "absent");
  const auto status = state_.status_snapshot();
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.filter_count, 0u);
  EXPECT_TRUE(status.blocked_paths.empty());
}

TEST_F(WfpEnforcerTest, NonPersistentStartSweepsFirstAndSurvivesSweepErrors) {
  // A persistent run left a filter behind.
  os::WfpFilterRecord old;
  old.sublayer_key = product_sublayer_key();
  old.flags = os::kWfpFilterFlagPersistent;
  old.conditions.push_back({os::WfpConditionField::IpRemotePort, os::WfpMatch::Equal, os::WfpValue::uint16(1)});
  sim_->hold_foreign_filter(old);
  {
    common::testing::LogCapture logs(common::LogLevel::Info);
    WfpAppEnforcer e(options());
    ASSERT_TRUE(e.start());
    EXPECT_EQ(logs.count("[quarnel_engine::interception] info: boot sweep: prior-run Quarnel WFP filters removed "
                         "before reconcile swept=1"),
              1u);
    EXPECT_EQ(product_filters(), 0u);
  }
  sim_->fail(WfpCall::FilterCreateEnumHandle, 5);
  common::testing::LogCapture logs(common::LogLevel::Warn);
  WfpAppEnforcer e(options());
  ASSERT_TRUE(e.start());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[quarnel_engine::interception] warn: boot sweep failed "
                                                   "(continuing): FwpmFilterCreateEnumHandle0 failed: 5"});
}

TEST_F(WfpEnforcerTest, OpenFailureEndsTheThread) {
  sim_->fail(WfpCall::EngineOpen, 5, 2);  // the boot sweep's open, then the session's
  common::testing::LogCapture logs(common::LogLevel::Error);
  run_wfp_app_enforcer(options());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[quarnel_engine::interception] error: WFP app enforcer: open "
                                                   "failed (persistent=false): FwpmEngineOpen0 failed: 5"});
  const auto status = state_.status_snapshot();
  EXPECT_FALSE(status.active);
  EXPECT_EQ(status.last_error, "FwpmEngineOpen0 failed: 5");
  EXPECT_FALSE(state_.wfp_enforcing);
  EXPECT_TRUE(waits_.empty());
}

TEST_F(WfpEnforcerTest, PersistentStartReaddsBeforeSweeping) {
  state_.persistent_blocks_enabled = true;
  rules_->store(core::RuleList{block_rule("r1", "203.0.113.0/24")});
  {
    WfpAppEnforcer first(options());
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.cycle());
    cancel_.cancel();
    EXPECT_FALSE(first.cycle());
  }
  ASSERT_EQ(product_filters(), 1u);  // persistent: it outlives the run
  std::vector<std::uint64_t> old_ids;
  for (const auto& f : sim_->filters()) old_ids.push_back(f.record.filter_id);
  sim_->restart_service();  // and a reboot
  ASSERT_EQ(product_filters(), 1u);

  cancel_ = common::CancellationToken();
  registry_.lock_wfp_filter_registry()->clear();
  {
    common::testing::LogCapture logs(common::LogLevel::Info);
    WfpAppEnforcer second(options());
    ASSERT_TRUE(second.start());
    EXPECT_EQ(logs.count("[quarnel_engine::interception] info: boot: prior-run orphan WFP filters swept AFTER "
                         "re-adding live blocks (no fail-open window) swept=1 added=1"),
              1u);
    const auto filters = sim_->filters();
    ASSERT_EQ(filters.size(), 1u);
    for (const auto& f : filters) {
      EXPECT_EQ(std::count(old_ids.begin(), old_ids.end(), f.record.filter_id), 0);
      EXPECT_EQ(f.record.flags, os::kWfpFilterFlagPersistent);
    }
    ASSERT_TRUE(second.cycle());  // finds everything installed
    EXPECT_TRUE(in_sync());
  }

  // A persistent start whose first reconcile installs nothing sweeps the old
  // filters but keeps the sublayer, so later rules can still be added.
  rules_->store(core::RuleList{});
  WfpAppEnforcer third(options());
  ASSERT_TRUE(third.start());
  EXPECT_EQ(product_filters(), 0u);
  ASSERT_EQ(sim_->sublayers().size(), 1u);
  rules_->store(core::RuleList{block_rule("r9", "198.51.100.0/24")});
  ASSERT_TRUE(third.cycle());
  EXPECT_EQ(product_filters(), 1u);
  EXPECT_TRUE(in_sync());
}

TEST_F(WfpEnforcerTest, PersistentFirstReconcileFailureKeepsOldBlocks) {
  state_.persistent_blocks_enabled = true;
  os::WfpFilterRecord old;
  old.sublayer_key = product_sublayer_key();
  old.flags = os::kWfpFilterFlagPersistent;
  old.conditions.push_back({os::WfpConditionField::IpRemotePort, os::WfpMatch::Equal, os::WfpValue::uint16(1)});
  sim_->hold_foreign_filter(old);
  rules_->store(core::RuleList{block_rule("r1", "203.0.113.0/24")});
  sim_->fail(WfpCall::FilterAdd, 5);
  common::testing::LogCapture logs(common::LogLevel::Warn);
  WfpAppEnforcer e(options());
  ASSERT_TRUE(e.start());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "[quarnel_engine::interception] warn: boot first reconcile failed — prior persistent "
                              "blocks left intact (fail-closed), will retry: FwpmFilterAdd0 failed for layer: 5"});
  EXPECT_EQ(product_filters(), 1u);  // nothing deleted
  ASSERT_TRUE(e.cycle());            // the first cycle retries at once
  EXPECT_EQ(e.failures(), 0u);
  EXPECT_EQ(product_filters(), 2u);
}

TEST_F(WfpEnforcerTest, DisabledNetEventsRecoverWithPacedReenables) {
  WfpAppEnforcer e(options());
  ASSERT_TRUE(e.start());
  common::testing::LogCapture logs(common::LogLevel::Debug);
  sim_->fail(WfpCall::NetEventCreateEnumHandle, os::wfp_status::kNetEventsDisabled, SimulatedWfpEngine::kAlways);
  sim_->fail(WfpCall::EngineSetOption, 5, SimulatedWfpEngine::kAlways);
  ASSERT_TRUE(e.cycle());
  EXPECT_EQ(core::wfp_narration_text(state_.wfp_narration_state), "recovering");
  const auto set_calls = sim_->calls(WfpCall::EngineSetOption);
  clock_->advance(10s);
  ASSERT_TRUE(e.cycle());  // neither warned nor re-enabled again yet
  EXPECT_EQ(sim_->calls(WfpCall::EngineSetOption), set_calls);
  clock_->advance(21s);
  ASSERT_TRUE(e.cycle());  // 31 s after the first: one more re-enable attempt
  EXPECT_EQ(sim_->calls(WfpCall::EngineSetOption), set_calls + 1);
  clock_->advance(300s);
  ASSERT_TRUE(e.cycle());
  EXPECT_EQ(logs.matching("[quarnel_engine::interception::wfp_events] warn:"),
            (std::vector<std::string>{
                "[quarnel_engine::interception::wfp_events] warn: FwpmNetEventCreateEnumHandle0 failed: "
                "0x80320013 (FWP_E_NET_EVENTS_DISABLED — kernel-drop 'Block' narration is dark; re-enabling "
                "collection)",
                "[quarnel_engine::interception::wfp_events] warn: FwpmNetEventCreateEnumHandle0 still failing: "
                "0x80320013 (FWP_E_NET_EVENTS_DISABLED — kernel-drop 'Block' narration is dark; re-enabling "
                "collection) (3 occurrences since last log)"}));
  EXPECT_EQ(logs.count("[quarnel_engine::interception::wfp_events] debug: net-event collection re-enable attempt "
                       "failed: 0x00000005"),
            3u);

  sim_->clear_failures();
  ASSERT_TRUE(e.cycle());
  EXPECT_EQ(core::wfp_narration_text(state_.wfp_narration_state), "live");
  EXPECT_EQ(logs.count("[quarnel_engine::interception::wfp_events] info: WFP net-event collection recovered — "
                       "kernel-drop narration is live again"),
            1u);
}

TEST_F(WfpEnforcerTest, PollerWithoutEngineHandleStaysOff) {
  common::testing::LogCapture logs(common::LogLevel::Warn);
  auto o = options();
  WfpAppEnforcer e(std::move(o));
  // Sweep open, session open, then the poller's open fails.
  sim_->fail(WfpCall::EngineOpen, os::wfp_status::kOk);
  sim_->fail(WfpCall::EngineOpen, os::wfp_status::kOk);
  sim_->fail(WfpCall::EngineOpen, 1722);
  ASSERT_TRUE(e.start());
  EXPECT_EQ(e.poller(), WfpPollerState::PollerOff);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[quarnel_engine::interception] warn: WFP block telemetry "
                                                   "unavailable (net-event poller): FwpmEngineOpen0 (net-event "
                                                   "poller) failed: 1722"});
  EXPECT_EQ(core::wfp_narration_text(state_.wfp_narration_state), "absent");
  const auto polls = sim_->calls(WfpCall::NetEventCreateEnumHandle);
  ASSERT_TRUE(e.cycle());
  EXPECT_EQ(sim_->calls(WfpCall::NetEventCreateEnumHandle), polls);
}

TEST_F(WfpEnforcerTest, PoisonedStatusIsSkippedAndFullMonitorLosesOnlyEvents) {
  try {
    auto guard = state_.lock_wfp_enforcer_status();
    guard->last_error = "half-written";
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state_.lock_wfp_enforcer_status().poisoned());
  rules_->store(core::RuleList{block_rule("r1", "203.0.113.0/24")});
  auto o = options();
  auto [tx, rx] = common::make_channel<core::FlowEvent>(1);
  o.monitor = std::move(tx);
  WfpAppEnforcer e(std::move(o));
  ASSERT_TRUE(e.start());
  ASSERT_TRUE(e.cycle());
  EXPECT_TRUE(in_sync());  // syncing goes on without the status
  EXPECT_EQ(state_.lock_wfp_enforcer_status()->last_error, "half-written");
  EXPECT_EQ(state_.status_snapshot(), core::WfpEnforcerStatus{});

  clock_->advance(1s);
  for (std::uint16_t port = 1; port <= 3; ++port) sim_->classify(attempt({203, 0, 113, 1}, port));
  ASSERT_TRUE(e.cycle());
  ASSERT_TRUE(rx.try_recv());  // one fits, the other two are dropped
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(e.event_cursor(), sim_->net_events().back().header.time + 1);
}

TEST_F(WfpEnforcerTest, ThreadRunsUntilCancelled) {
  rules_->store(core::RuleList{block_rule("r1", "203.0.113.0/24")});
  auto o = options();
  int cycles = 0;
  o.wait = [&](std::uint64_t seen, std::chrono::milliseconds) {
    if (++cycles == 3) cancel_.cancel();
    return seen;
  };
  auto thread = spawn_wfp_app_enforcer(std::move(o));
  thread.join();
  EXPECT_EQ(cycles, 3);
  EXPECT_FALSE(state_.wfp_enforcing);
  EXPECT_EQ(product_filters(), 0u);
}

}  // namespace
}  // namespace quarnel::interception
