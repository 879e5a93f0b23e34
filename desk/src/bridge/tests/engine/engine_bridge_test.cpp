#include "bridge/engine/engine_bridge.h"
#include "state/dns_proxy_status.h"
#include "bridge/sources/pipe_client.h"

#include <atomic>
#include <filesystem>
#include <unistd.h>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/tests/recording_sink.h"
#include "bridge/sources/flow_log.h"
#include "bridge/engine/profile_handover.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "core/enforcer_state.h"
#include "os/enforcer_lock.h"
#include "core/flow_event_record.h"
#include "persist/profile_store.h"
#include "state/data_dir.h"
#include "state/rule_store.h"
#include "dns/blocklist.h"
#include "dns/domain_set.h"

namespace quarnel::bridge {
namespace {

core::FlowEvent flow(core::Verdict verdict, std::uint8_t last_octet = 1,
                     core::FlowEventKind kind = core::FlowEventKind::Created) {
  core::FlowEvent e;
  e.kind = kind;
  e.verdict = verdict;
  e.key.src = {config::IpAddress::v4(10, 0, 0, 5), 51234};
  e.key.dst = {config::IpAddress::v4(8, 8, 8, last_octet), 443};
  e.key.protocol = core::Protocol::Tcp;
  e.direction = core::Direction::Outbound;
  e.timestamp_ms = 1'700'000'000'000 + last_octet;
  e.process_path = "C:\\Apps\\app.exe";
  e.bytes = 100;
  e.packets = 2;
  return e;
}

core::FlowEvent bypass(std::optional<std::string> path) {
  core::FlowEvent e = flow(core::Verdict::Block);
  e.matched_rule = std::string(kBypassPreventionRule);
  e.process_path = std::move(path);
  return e;
}

class EngineBridgeTest : public ::testing::Test {
 protected:
  EngineBridgeTest() {
    inputs_.shell = shell_;
    inputs_.ui = ui_;
    inputs_.rules = &rules_;
    inputs_.source_connected = connected_;
    inputs_.release_enforcer_lock = [this] { ++released_; };
    state::AppUserRule rule;
    rule.id = "u1";
    rule.name = "user";
    rule.rule_type = "Allow";
    rule.domain = "global";
    rule.active = true;
    rule.priority = 5;
    inputs_.user_rules = {rule};
  }

  // An engine that reports `events` and then goes away.
  void engine_reporting(std::vector<core::FlowEvent> events) {
    inputs_.bootstrap = [events = std::move(events)](std::shared_ptr<core::EngineRuleList>,
                                                     common::Sender<core::FlowEvent> monitor,
                                                     common::CancellationToken) {
      for (const auto& e : events) EXPECT_TRUE(monitor.try_send(e));
      BridgeEngineComponents components;
      components.engine_running = true;
      components.dns_server_running = true;
      components.dns_server_port = 5354;
      return components;
    };
  }

  // An engine with this DNS blocklist that reports no flows.
  void engine_with_blocklist(std::shared_ptr<dns::BlocklistResolver> blocklist) {
    inputs_.bootstrap = [blocklist](std::shared_ptr<core::EngineRuleList>, common::Sender<core::FlowEvent>,
                                    common::CancellationToken) {
      BridgeEngineComponents components;
      components.dns_blocklist = blocklist;
      return components;
    };
  }

  std::string payload_of(const core::FlowEvent& e, const DestinationGeo& geo = {}) {
    auto record = core::flow_event_to_packet_event(e);
    record.dst_country = geo.country;
    record.dst_asn = geo.asn;
    record.dst_asn_org = geo.asn_org;
    std::string out;
    wire::serialize_enriched_packet_event(record, out);
    return out;
  }

  std::shared_ptr<SharedBridgeState> shell_ = std::make_shared<SharedBridgeState>();
  std::shared_ptr<testing::RecordingSink> ui_ = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(true);
  GeneratedRuleState rules_;
  int released_ = 0;
  EngineBridgeInputs inputs_;
};

TEST_F(EngineBridgeTest, FlowEventsBecomePacketEventsCountersAndRingEntriesThenOneStopped) {
  const std::vector<core::FlowEvent> events{flow(core::Verdict::Accept, 1), flow(core::Verdict::Block, 2),
                                            flow(core::Verdict::Drop, 3), flow(core::Verdict::RateLimited, 4)};
  engine_reporting(events);
  inputs_.geo = [](const config::IpAddress& ip) {
    DestinationGeo geo;
    if (ip == config::IpAddress::v4(8, 8, 8, 1)) geo = {"US", 15169u, "GOOGLE"};
    return geo;
  };
  run_engine_bridge(std::move(inputs_));

  const auto all = ui_->events();
  ASSERT_EQ(all.size(), 6u);
  // The engine came up: the mode is announced before its first flow.
  EXPECT_EQ(all[0], (std::pair<std::string, std::string>{"engine-mode", "\"engine\""}));
  EXPECT_EQ(all[1], (std::pair<std::string, std::string>{"packet-event", payload_of(events[0], {"US", 15169u, "GOOGLE"})}));
  EXPECT_NE(all[1].second.find(R"("dst_country":"US","dst_asn":15169,"dst_asn_org":"GOOGLE")"), std::string::npos);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(all[i + 1].second, payload_of(events[i])) << i;
  EXPECT_EQ(all[5], (std::pair<std::string, std::string>{"engine-mode", "\"stopped\""}));

  auto s = shell_->lock();
  EXPECT_EQ(s->stats.packets_total, 4u);
  EXPECT_EQ(s->status.pipe_frames, 4u);
  EXPECT_EQ(s->stats.blocked_total, 2u);  // Block and Drop
  EXPECT_EQ(s->stats.allowed_total, 1u);  // RateLimited counts in neither
  EXPECT_TRUE(s->stats.dns_proxy_ok);
  {
    // The engine's DNS server is the session's proxy in the status the DNS
    // commands read; the cell is the process's, so it is put back after.
    auto cell = state::lock_lite_dns_proxy_status();
    ASSERT_FALSE(cell.poisoned());
    EXPECT_TRUE(cell->active);
    EXPECT_EQ(cell->bind_port, 5354);
    *cell = state::reset_lite_dns_proxy_status();
  }
  ASSERT_EQ(s->recent_events.size(), 4u);
  // The ring keeps the flow-log record, which has no country.
  EXPECT_EQ(s->recent_events[0], packet_event_to_log_entry(core::flow_event_to_packet_event(events[0])));
  EXPECT_EQ(s->recent_events[3].verdict, "RateLimited");
  EXPECT_EQ(s->stats.log_buffer_len, 4u);
  EXPECT_FALSE(s->status.engine_running);
  EXPECT_FALSE(s->status.pipe_connected);
  EXPECT_EQ(s->status.data_source, "stopped");
  EXPECT_FALSE(connected_->load());
  EXPECT_EQ(released_, 1);
}

TEST_F(EngineBridgeTest, ChannelClosedRightAfterStartStillPublishesTheHandles) {
  std::shared_ptr<core::EngineRuleList> seen;
  inputs_.bootstrap = [&](std::shared_ptr<core::EngineRuleList> live, common::Sender<core::FlowEvent>,
                          common::CancellationToken) {
    seen = live;
    return BridgeEngineComponents{};
  };
  run_engine_bridge(std::move(inputs_));
  ASSERT_TRUE(rules_.engine_handles.is_set());
  EXPECT_EQ(rules_.engine_handles.get()->live_rules, seen);
  ASSERT_EQ(seen->load()->size(), 1u);
  EXPECT_EQ(seen->load()->at(0).id, "u1");
  EXPECT_EQ(ui_->events(), (std::vector<std::pair<std::string, std::string>>{{"engine-mode", "\"stopped\""}}));
  EXPECT_EQ(shell_->lock()->status.data_source, "stopped");
  EXPECT_EQ(released_, 1);
}

TEST_F(EngineBridgeTest, WithoutAnEnforcerLockNothingIsReleased) {
  inputs_.release_enforcer_lock = nullptr;
  engine_reporting({});
  run_engine_bridge(std::move(inputs_));
  EXPECT_EQ(released_, 0);
  EXPECT_EQ(ui_->payloads("engine-mode"), (std::vector<std::string>{"\"engine\"", "\"stopped\""}));
}

// The mode, the source text and the connected flag follow what the engine
// start-up reported: an engine that never came up claims none of them.
TEST_F(EngineBridgeTest, OnlyARunningEngineMarksTheSourceConnected) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "did not start");
    auto shell = std::make_shared<SharedBridgeState>();
    auto ui = std::make_shared<testing::RecordingSink>();
    auto connected = std::make_shared<std::atomic<bool>>(false);
    bool seen_connected = false;
    std::string_view seen_source;
    EngineBridgeInputs in;
    in.shell = shell;
    in.ui = ui;
    in.source_connected = connected;
    auto armed = std::make_shared<std::atomic<bool>>(false);
    in.heartbeat_armed = armed;
    in.rules = &rules_;
    in.bootstrap = [running](std::shared_ptr<core::EngineRuleList>, common::Sender<core::FlowEvent> monitor,
                             common::CancellationToken) {
      EXPECT_TRUE(monitor.try_send(core::FlowEvent{}));
      BridgeEngineComponents components;
      components.engine_running = running;
      return components;
    };
    std::vector<std::string> order;
    in.start_side_tasks = [&](const BridgeEngineComponents& engine) {
      order.push_back(engine.engine_running ? "side tasks, engine up" : "side tasks, engine down");
    };
    bool seen_armed = false;
    in.flow_analysis = [&](const core::FlowEvent&, const wire::EnrichedPacketEvent&) {
      seen_armed = armed->load();
      seen_connected = connected->load();
      seen_source = shell->lock()->status.data_source;
      order.push_back("flow");
    };
    run_engine_bridge(std::move(in));
    // The side tasks start once, before the first flow, whether or not the
    // engine came up.
    EXPECT_EQ(order, (std::vector<std::string>{running ? "side tasks, engine up" : "side tasks, engine down", "flow"}));
    EXPECT_EQ(seen_connected, running);
    EXPECT_EQ(seen_armed, running) << "a running engine arms the heartbeat watchdog";
    EXPECT_FALSE(armed->load()) << "the closed event channel disarms it";
    EXPECT_EQ(seen_source, running ? "engine" : "pipe");
    EXPECT_EQ(ui->payloads("engine-mode"),
              running ? (std::vector<std::string>{"\"engine\"", "\"stopped\""})
                      : (std::vector<std::string>{"\"stopped\""}));
    EXPECT_FALSE(connected->load());
  }
}

TEST_F(EngineBridgeTest, CountersStopAtTheirLargestValue) {
  {
    auto s = shell_->lock();
    s->stats.packets_total = UINT64_MAX;
    s->status.pipe_frames = UINT64_MAX;
    s->stats.blocked_total = UINT64_MAX;
  }
  engine_reporting({flow(core::Verdict::Block)});
  run_engine_bridge(std::move(inputs_));
  auto s = shell_->lock();
  EXPECT_EQ(s->stats.packets_total, UINT64_MAX);
  EXPECT_EQ(s->status.pipe_frames, UINT64_MAX);
  EXPECT_EQ(s->stats.blocked_total, UINT64_MAX);
}

TEST_F(EngineBridgeTest, PoisonedSharedStateSkipsUpdatesButEventsStillFlow) {
  shell_->poison();
  engine_reporting({flow(core::Verdict::Accept)});
  run_engine_bridge(std::move(inputs_));
  EXPECT_EQ(ui_->payloads("packet-event").size(), 1u);
  EXPECT_EQ(ui_->payloads("engine-mode").size(), 2u);  // "engine", then "stopped"
  shell_->clear_poison();
  EXPECT_EQ(shell_->lock()->stats.packets_total, 0u);
  EXPECT_TRUE(shell_->lock()->recent_events.empty());
}

TEST_F(EngineBridgeTest, BlockedBypassAttemptsAreNamedAndCounted) {
  core::FlowEvent other_rule = bypass("C:\\x\\evil.exe");
  other_rule.matched_rule = "user-rule";
  core::FlowEvent closed = bypass("C:\\x\\evil.exe");
  closed.kind = core::FlowEventKind::Closed;
  core::FlowEvent allowed = bypass("C:\\x\\evil.exe");
  allowed.verdict = core::Verdict::Accept;
  engine_reporting({bypass("C:\\Program Files\\Tor\\ TOR.EXE "), bypass(std::nullopt), bypass("/usr/bin/Curl"),
                    bypass("C:\\tor.exe"), other_rule, closed, allowed});
  run_engine_bridge(std::move(inputs_));
  EXPECT_EQ(ui_->payloads("bypass-attempt-blocked"),
            (std::vector<std::string>{"\"tor.exe\"", "\"unknown\"", "\"curl\"", "\"tor.exe\""}));
  auto s = shell_->lock();
  EXPECT_EQ(s->bypass_attempts_total, 4u);
  EXPECT_EQ(s->bypass_attempts_by_exe, (BypassCounts{{"curl", 1}, {"tor.exe", 2}, {"unknown", 1}}));
}

TEST_F(EngineBridgeTest, The257thExecutableEvictsTheLowestCountedGreatestName) {
  {
    auto s = shell_->lock();
    for (int i = 0; i < 256; ++i) s->bypass_attempts_by_exe[fmt::format("app{:03}.exe", i)] = i < 2 ? 1 : 5;
  }
  engine_reporting({bypass("C:\\new.exe")});
  run_engine_bridge(std::move(inputs_));
  auto s = shell_->lock();
  EXPECT_EQ(s->bypass_attempts_by_exe.size(), 256u);
  EXPECT_TRUE(s->bypass_attempts_by_exe.contains("app000.exe"));
  EXPECT_FALSE(s->bypass_attempts_by_exe.contains("app001.exe"));  // equal lowest counts: the greater name goes
  EXPECT_EQ(s->bypass_attempts_by_exe.at("new.exe"), 1u);
}

TEST_F(EngineBridgeTest, CopiesGoToRetentionAlwaysAndToSiemAndWebhooksWhenEnabledWithoutWaiting) {
  auto [retention_tx, retention_rx] = common::make_channel<wire::SharedPacketEvent>(2);
  auto [siem_tx, siem_rx] = common::make_channel<wire::SharedPacketEvent>(10);
  auto [hook_tx, hook_rx] = common::make_channel<wire::SharedPacketEvent>(10);
  inputs_.forward.retention = retention_tx;
  inputs_.forward.siem = siem_tx;
  inputs_.forward.webhooks = hook_tx;
  const auto switches = std::make_shared<state::ForwardingSwitches>();
  switches->siem_forwarding_enabled = true;
  inputs_.forward.switches = switches;
  engine_reporting({flow(core::Verdict::Accept, 1), flow(core::Verdict::Block, 2), flow(core::Verdict::Drop, 3)});
  run_engine_bridge(std::move(inputs_));  // returns although the retention channel filled up
  auto drain = [](common::Receiver<wire::SharedPacketEvent>& rx) {
    std::vector<wire::SharedPacketEvent> out;
    while (auto item = rx.try_recv()) out.push_back(std::move(*item));
    return out;
  };
  const auto retained = drain(retention_rx);
  ASSERT_EQ(retained.size(), 2u);
  // The engine's own record in the wire form: what the wire line of it says.
  const auto enriched = core::flow_event_to_packet_event(flow(core::Verdict::Accept, 1));
  EXPECT_EQ(*retained[0], wire::enriched_to_wire_packet_event(enriched));
  EXPECT_EQ(retained[0]->verdict, "Accept");
  EXPECT_EQ(retained[0]->bytes_total, enriched.bytes_total);
  EXPECT_EQ(drain(siem_rx).size(), 3u);
  EXPECT_EQ(switches->siem_queue_depth.load(), 3u);
  EXPECT_TRUE(drain(hook_rx).empty());
  EXPECT_EQ(ui_->payloads("packet-event").size(), 3u);
}

// Events a full forward channel refuses are lost before any destination
// sees them: each forwarder counts its own, and the archive's are handed to
// its counter.
TEST_F(EngineBridgeTest, EventsAFullForwardChannelRefusesAreCounted) {
  auto [retention_tx, retention_rx] = common::make_channel<wire::SharedPacketEvent>(1);
  auto [siem_tx, siem_rx] = common::make_channel<wire::SharedPacketEvent>(1);
  auto [hook_tx, hook_rx] = common::make_channel<wire::SharedPacketEvent>(2);
  auto retention_dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  inputs_.forward.retention = retention_tx;
  inputs_.forward.retention_dropped = [retention_dropped] { retention_dropped->fetch_add(1); };
  inputs_.forward.siem = siem_tx;
  inputs_.forward.webhooks = hook_tx;
  const auto switches = std::make_shared<state::ForwardingSwitches>();
  switches->siem_forwarding_enabled = true;
  switches->webhooks_forwarding_enabled = true;
  inputs_.forward.switches = switches;
  engine_reporting({flow(core::Verdict::Accept, 1), flow(core::Verdict::Block, 2), flow(core::Verdict::Drop, 3)});
  run_engine_bridge(std::move(inputs_));
  EXPECT_EQ(switches->siem_channel_full.load(), 2u);
  EXPECT_EQ(switches->webhooks_channel_full.load(), 1u);
  EXPECT_EQ(switches->siem_queue_depth.load(), 1u) << "only what the channel took is queued";
  EXPECT_TRUE(siem_rx.try_recv().has_value());
  EXPECT_EQ(retention_dropped->load(), 2u);
  EXPECT_EQ(retention_rx.size(), 1u);
}

// Once the retention writer has stopped (its end of the channel closed),
// every event offered to it is lost to the archive, and counted as such.
TEST(ForwardPacketEvent, AClosedRetentionChannelCountsEachEventDropped) {
  auto [tx, rx] = common::make_channel<wire::SharedPacketEvent>(4);
  std::uint64_t dropped = 0;
  FlowForwardChannels f;
  f.retention = tx;
  f.retention_dropped = [&dropped] { ++dropped; };
  const ForwardTargets targets = forward_targets(f);
  ASSERT_TRUE(targets.retention);
  const auto event = std::make_shared<const wire::WirePacketEvent>();
  forward_packet_event(f, targets, event);
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(rx.close().size(), 1u);
  forward_packet_event(f, targets, event);
  forward_packet_event(f, targets, event);
  EXPECT_EQ(dropped, 2u);
}

TEST_F(EngineBridgeTest, HooksRunInOrderAroundTheRing) {
  std::vector<std::string> order;
  inputs_.connection_prompt = [&](const core::FlowEvent&, const wire::EnrichedPacketEvent&) {
    order.push_back("prompt ring=" + std::to_string(shell_->lock()->recent_events.size()));
  };
  inputs_.flow_analysis = [&](const core::FlowEvent&, const wire::EnrichedPacketEvent& r) {
    order.push_back("analysis ring=" + std::to_string(shell_->lock()->recent_events.size()) + " " + r.verdict);
  };
  engine_reporting({flow(core::Verdict::Accept)});
  run_engine_bridge(std::move(inputs_));
  EXPECT_EQ(order, (std::vector<std::string>{"prompt ring=0", "analysis ring=1 Accept"}));
}

TEST_F(EngineBridgeTest, TheRingKeepsTheNewest50000) {
  std::thread engine_thread;
  inputs_.bootstrap = [&](std::shared_ptr<core::EngineRuleList>, common::Sender<core::FlowEvent> monitor,
                          common::CancellationToken) {
    engine_thread = std::thread([monitor = std::move(monitor)]() mutable {
      for (std::uint64_t i = 0; i <= kRecentEventsCap; ++i) {
        core::FlowEvent e = flow(core::Verdict::Accept);
        e.timestamp_ms = i;
        ASSERT_TRUE(monitor.send(std::move(e)));
      }
    });
    return BridgeEngineComponents{};
  };
  run_engine_bridge(std::move(inputs_));
  engine_thread.join();
  auto s = shell_->lock();
  ASSERT_EQ(s->recent_events.size(), kRecentEventsCap);
  EXPECT_EQ(s->recent_events.front().timestamp, "1970-01-01T00:00:00.001Z");  // the first event is gone
  EXPECT_EQ(s->recent_events.back().timestamp, "1970-01-01T00:00:50.000Z");
  EXPECT_EQ(s->stats.log_buffer_len, 50'000u);
  EXPECT_EQ(s->stats.packets_total, 50'001u);
}

// The SIEM forwarder counts an event out as it takes it, never below zero;
// the depth counts an event in before the send and takes it back when the
// channel refuses it, so it neither drifts up nor counts what never queued.
TEST(ForwardPacketEvent, TheSiemDepthCountsOnlyWhatTheChannelTook) {
  auto [tx, rx] = common::make_channel<wire::SharedPacketEvent>(1);
  FlowForwardChannels f;
  f.siem = tx;
  f.switches = std::make_shared<state::ForwardingSwitches>();
  ForwardTargets to_siem;
  to_siem.siem = true;
  const auto& depth = f.switches->siem_queue_depth;
  const auto event = std::make_shared<const wire::WirePacketEvent>();
  forward_packet_event(f, to_siem, event);
  EXPECT_EQ(depth.load(), 1u);
  forward_packet_event(f, to_siem, event);  // the channel is full
  EXPECT_EQ(depth.load(), 1u);
  EXPECT_EQ(f.switches->siem_channel_full.load(), 1u);
  ASSERT_TRUE(rx.try_recv());
  EXPECT_FALSE(rx.try_recv());
  forward_packet_event(f, ForwardTargets{}, event);  // SIEM off: not sent, not counted
  EXPECT_EQ(depth.load(), 1u);
  EXPECT_FALSE(rx.try_recv());
}

TEST(BypassExecutableName, LastComponentTrimmedAndLowered) {
  EXPECT_EQ(bypass_executable_name(std::string("C:\\Windows\\System32\\NSLOOKUP.EXE")), "nslookup.exe");
  EXPECT_EQ(bypass_executable_name(std::string("/opt/x/Dig ")), "dig");
  EXPECT_EQ(bypass_executable_name(std::string("plain.exe")), "plain.exe");
  EXPECT_EQ(bypass_executable_name(std::string("C:\\dir\\")), "");
  EXPECT_EQ(bypass_executable_name(std::nullopt), "unknown");
  EXPECT_EQ(bypass_executable_name(std::string("C:\\Ünï.EXE")), "Ünï.exe");  // only ASCII letters are lowered
}

}  // namespace
}  // namespace quarnel::bridge

namespace quarnel::bridge {
namespace {

TEST_F(EngineBridgeTest, StartHandsTheOperatorsDnsListsAndEnabledCategoriesToTheEngine) {
  auto blocklist = std::make_shared<dns::BlocklistResolver>(nullptr);
  dns::replace_domain_set(*blocklist->user_list, {"kept-by-engine.example"});
  {
    auto s = shell_->lock();
    s->dns_allowlist = {"good.example"};
    s->blocklist_categories = {{"ads", "Ads", true}, {"gambling", "Gambling", false}};
  }
  engine_with_blocklist(blocklist);
  run_engine_bridge(std::move(inputs_));
  EXPECT_EQ(blocklist->decide("good.example"), dns::BlocklistResolver::Decision::Allowed);
  // An empty operator list leaves the engine's own set as the start-up made it.
  EXPECT_EQ(blocklist->decide("kept-by-engine.example"), dns::BlocklistResolver::Decision::Blocked);
  auto categories = blocklist->categories.lock();
  ASSERT_EQ(categories->size(), 1u);  // only enabled categories are rebuilt
  EXPECT_EQ((*categories)[0].id, "ads");
  EXPECT_TRUE((*categories)[0].enabled);
  EXPECT_EQ(rules_.engine_handles.get()->dns_blocklist, blocklist);
}

TEST_F(EngineBridgeTest, AnOperatorBlocklistReplacesTheEnginesUserSet) {
  auto blocklist = std::make_shared<dns::BlocklistResolver>(nullptr);
  dns::replace_domain_set(*blocklist->user_list, {"old.example"});
  shell_->lock()->user_blocklist = {"bad.example"};
  engine_with_blocklist(blocklist);
  run_engine_bridge(std::move(inputs_));
  EXPECT_EQ(blocklist->decide("bad.example"), dns::BlocklistResolver::Decision::Blocked);
  EXPECT_NE(blocklist->decide("old.example"), dns::BlocklistResolver::Decision::Blocked);
}

}  // namespace
}  // namespace quarnel::bridge

namespace quarnel::bridge {
namespace {

TEST_F(EngineBridgeTest, StartHandsTheOperatorsProfilesToTheEngineAndSavesThem) {
  common::testing::ScratchDir scratch;
  common::testing::ScopedEnv env;
  env.set("ProgramData", scratch.path().string());
  std::filesystem::create_directories(scratch / "bin");
  env.set("QUARNEL_PROGRAM_DIR", (scratch / "bin").string());
  state::set_data_dir_owner(std::nullopt);

  state::AppProfileDto profile;
  profile.id = "browser";
  profile.name = "Browser";
  profile.exe_glob = "*\\firefox.exe";
  profile.default_action = "Allow";
  profile.active = true;
  shell_->lock()->app_profiles = {profile};

  core::EnforcerState enforcer;
  std::shared_ptr<core::PacketFilter> filter;
  inputs_.bootstrap = [&](std::shared_ptr<core::EngineRuleList> live, common::Sender<core::FlowEvent>,
                          common::CancellationToken) {
    filter = std::make_shared<core::PacketFilter>(1, live, std::nullopt, enforcer);
    BridgeEngineComponents components;
    components.flow_core = filter;
    components.flow_core_lock = std::make_shared<std::mutex>();
    return components;
  };
  run_engine_bridge(std::move(inputs_));
  ASSERT_EQ(filter->profiles.load()->size(), 1u);
  EXPECT_EQ(filter->profiles.load()->at(0).id, "browser");
  const auto saved = persist::load_app_profiles(state::profiles_json_path().value());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], app_profile_to_engine(profile));
}

}  // namespace
}  // namespace quarnel::bridge

namespace quarnel::bridge {
namespace {

TEST_F(EngineBridgeTest, TheHandedOverEnforcerLockIsReleasedWhenTheEngineStops) {
  common::testing::ScratchDir scratch;
  const auto file = scratch / "QuarnelEnforcerSingleton.lock";
  auto attempt = os::try_enforcer_lock(file);
  ASSERT_EQ(attempt.outcome, os::EnforcerLockOutcome::acquired);

  EngineBridgeHandOver hand_over;
  hand_over.context.ui = ui_;
  hand_over.user_rules = inputs_.user_rules;
  hand_over.user_rules[0].id = "handed-over";
  hand_over.enforcer_lock = std::move(attempt.lock);
  take_engine_hand_over(inputs_, std::move(hand_over));
  EXPECT_EQ(common::testing::read_text_file(file), std::to_string(::getpid()) + "\n");  // still held

  std::shared_ptr<core::EngineRuleList> live;
  inputs_.bootstrap = [&](std::shared_ptr<core::EngineRuleList> rules, common::Sender<core::FlowEvent>,
                          common::CancellationToken) {
    live = rules;
    return BridgeEngineComponents{};
  };
  run_engine_bridge(std::move(inputs_));
  EXPECT_EQ(live->load()->at(0).id, "handed-over");
  EXPECT_EQ(ui_->payloads("engine-mode"), (std::vector<std::string>{"\"stopped\""}));
  EXPECT_EQ(common::testing::read_text_file(file), "");  // an orderly release, not an abandoned lock
  EXPECT_EQ(os::try_enforcer_lock(file).outcome, os::EnforcerLockOutcome::acquired);
}

TEST_F(EngineBridgeTest, AHandOverWithoutAUserInterfaceStillCountsKeepsAndStops) {
  take_engine_hand_over(inputs_, EngineBridgeHandOver{});
  ASSERT_FALSE(inputs_.ui);
  inputs_.release_enforcer_lock = [this] { ++released_; };
  engine_reporting({bypass("C:\\x\\tor.exe"), bypass("C:\\x\\tor.exe")});
  run_engine_bridge(std::move(inputs_));
  EXPECT_TRUE(ui_->events().empty());
  EXPECT_EQ(released_, 1);
  EXPECT_FALSE(connected_->load());
  auto s = shell_->lock();
  EXPECT_EQ(s->stats.packets_total, 2u);
  EXPECT_EQ(s->recent_events.size(), 2u);
  EXPECT_EQ(s->bypass_attempts_by_exe, (BypassCounts{{"tor.exe", 2}}));
  EXPECT_EQ(s->status.data_source, "stopped");
}

TEST_F(EngineBridgeTest, AHandOverWithoutALockReleasesNothing) {
  EngineBridgeHandOver hand_over;
  hand_over.context.ui = ui_;
  take_engine_hand_over(inputs_, std::move(hand_over));
  EXPECT_FALSE(inputs_.release_enforcer_lock);
  EXPECT_TRUE(inputs_.user_rules.empty());
}

}  // namespace
}  // namespace quarnel::bridge
