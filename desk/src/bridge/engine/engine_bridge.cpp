#include "bridge/engine/engine_bridge.h"

#include <utility>

#include "bridge/sources/flow_log.h"
#include "bridge/sources/pipe_client.h"
#include "bridge/engine/profile_handover.h"
#include "common/log.h"
#include "core/flow_event_record.h"
#include "dns/blocklist.h"
#include "dns/blocklist_categories.h"
#include "dns/domain_set.h"
#include "interception/wfp_bypass.h"
#include "state/dns_proxy_status.h"
#include "state/rule_bridge.h"

namespace quarnel::bridge {

namespace {

// Runs `step` on the shared state unless a failed holder left its lock
// poisoned; then the update is skipped.
template <typename Step>
void with_shell(SharedBridgeState& shell, Step&& step) {
  auto guard = shell.lock();
  if (guard.poisoned()) return;
  step(*guard);
}

void count_bypass_attempt(BridgeShellState& shell, const std::string& name) {
  state::saturating_increment(shell.bypass_attempts_total);
  auto& counts = shell.bypass_attempts_by_exe;
  if (auto it = counts.find(name); it != counts.end()) {
    state::saturating_increment(it->second);
    return;
  }
  if (counts.size() >= kMaxBypassExecutables) {
    const auto lowest = lowest_count_entry(counts);
    const std::string evicted = lowest->first;
    remove_count_entry(counts, evicted);
  }
  counts.emplace(name, 1);
}

// Start-up steps 5 to 8: profiles, DNS lists and the running flags.
void hand_over_start_state(const EngineBridgeInputs& in, const BridgeEngineComponents& engine,
                           GeneratedRuleState& rules) {
  std::vector<state::AppProfileDto> profiles;
  with_shell(*in.shell, [&](BridgeShellState& s) { profiles = clone_app_profiles(s.app_profiles); });
  if (!profiles.empty()) save_app_profiles(profiles, rules);

  if (engine.dns_blocklist) {
    std::vector<std::string> allow, block;
    std::vector<state::PersistedCategoryToggle> categories;
    with_shell(*in.shell, [&](BridgeShellState& s) { allow = s.dns_allowlist; });
    if (!allow.empty()) dns::replace_domain_set(*engine.dns_blocklist->allow_list, allow);
    with_shell(*in.shell, [&](BridgeShellState& s) { block = s.user_blocklist; });
    if (!block.empty()) dns::replace_domain_set(*engine.dns_blocklist->user_list, block);
    with_shell(*in.shell, [&](BridgeShellState& s) { categories = state::category_toggles(s.blocklist_categories); });
    for (const auto& category : categories)
      if (category.enabled) dns::rebuild_category_blocklist(*engine.dns_blocklist, category.id, true);
  }

  with_shell(*in.shell, [&](BridgeShellState& s) {
    s.status.engine_running = engine.engine_running;
    s.stats.dns_proxy_ok = engine.dns_server_running;
    if (engine.engine_running) s.status.data_source = "engine";
  });
  // The engine's DNS server is this session's proxy: the status record the
  // DNS commands read (and the leak test judges by) says so, as the lite
  // proxy's start does for its own.
  if (engine.dns_server_running) {
    auto cell = state::lock_lite_dns_proxy_status();
    if (!cell.poisoned()) {
      cell->active = true;
      cell->bind_port = engine.dns_server_port;
      cell->last_error.reset();
    }
  }
}

// Only an engine that runs makes the source connected and says "engine".
void announce_running_engine(const EngineBridgeInputs& in, const BridgeEngineComponents& engine) {
  if (!engine.engine_running) {
    LOG_ERROR(kEngineBridgeLogTarget, "the in-process engine did not come up — no engine data source this run");
    return;
  }
  if (in.source_connected) in.source_connected->store(true, std::memory_order_release);
  if (in.heartbeat_armed) in.heartbeat_armed->store(true, std::memory_order_release);
  if (in.ui) (void)emit_engine_mode(*in.ui, "engine");
}

void handle_flow_event(EngineBridgeInputs& in, const core::FlowEvent& event, std::string& payload) {
  wire::EnrichedPacketEvent record = core::flow_event_to_packet_event(event);
  if (in.geo) {
    DestinationGeo geo = in.geo(event.key.dst.ip);
    record.dst_country = std::move(geo.country);
    record.dst_asn = geo.asn;
    record.dst_asn_org = std::move(geo.asn_org);
  }

  with_shell(*in.shell, [&](BridgeShellState& s) {
    state::saturating_increment(s.stats.packets_total);
    state::saturating_increment(s.status.pipe_frames);
    if (event.verdict == core::Verdict::Block || event.verdict == core::Verdict::Drop)
      state::saturating_increment(s.stats.blocked_total);
    if (event.verdict == core::Verdict::Accept) state::saturating_increment(s.stats.allowed_total);
  });

  // The hand-over's user-interface channel may be absent (the starters treat
  // it as optional too): the event is then counted and kept, not shown.
  if (in.ui) {
    payload.clear();
    wire::serialize_enriched_packet_event(record, payload);
    (void)in.ui->emit("packet-event", payload);
  }

  if (event.kind == core::FlowEventKind::Created && event.verdict == core::Verdict::Block &&
      event.matched_rule == kBypassPreventionRule) {
    const std::string name = bypass_executable_name(event.process_path);
    with_shell(*in.shell, [&](BridgeShellState& s) { count_bypass_attempt(s, name); });
    if (in.ui) (void)emit_string_event(*in.ui, "bypass-attempt-blocked", name);
  }

  if (in.connection_prompt) in.connection_prompt(event, record);

  // The archive and the forwarders keep the wire form, made only when one
  // of them takes it.
  if (const ForwardTargets targets = forward_targets(in.forward); targets.any()) {
    forward_packet_event(in.forward, targets,
                         std::make_shared<const wire::WirePacketEvent>(wire::enriched_to_wire_packet_event(record)));
  }

  // Converted before the lock is taken, so the hold is just the append.
  state::FlowLogEntry entry = packet_event_to_log_entry(record, event.key);
  with_shell(*in.shell, [&](BridgeShellState& s) {
    const std::size_t length = append_recent_event(s.recent_events, std::move(entry));
    s.stats.log_buffer_len = state::saturate_u32(length);
  });

  if (in.flow_analysis) in.flow_analysis(event, record);
}

}  // namespace

ForwardTargets forward_targets(const FlowForwardChannels& f) {
  const auto open = [](const std::optional<common::Sender<wire::SharedPacketEvent>>& tx) { return tx && *tx; };
  const auto on = [&f](const std::atomic<bool> state::ForwardingSwitches::*flag) {
    return f.switches && (f.switches.get()->*flag).load(std::memory_order_relaxed);
  };
  ForwardTargets t;
  t.retention = open(f.retention);
  t.siem = open(f.siem) && on(&state::ForwardingSwitches::siem_forwarding_enabled);
  t.webhooks = open(f.webhooks) && on(&state::ForwardingSwitches::webhooks_forwarding_enabled);
  return t;
}

void forward_packet_event(FlowForwardChannels& f, ForwardTargets targets, const wire::SharedPacketEvent& event) {
  // Each channel holds a reference to the one record: no copy per channel.
  if (targets.retention && !f.retention->try_send(event) && f.retention_dropped) f.retention_dropped();
  if (targets.siem && f.switches) {
    // Counted before the send: the forwarder may take the event and count it
    // out before a count made after the send, and a count taken out at zero
    // is lost, which would leave the depth one too high for good.
    auto& depth = f.switches->siem_queue_depth;
    depth.fetch_add(1, std::memory_order_relaxed);
    if (!f.siem->try_send(event)) {
      depth.fetch_sub(1, std::memory_order_relaxed);
      f.switches->siem_channel_full.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // A refused event is lost to every destination: counted, never silently.
  if (targets.webhooks && f.switches && !f.webhooks->try_send(event))
    f.switches->webhooks_channel_full.fetch_add(1, std::memory_order_relaxed);
}

std::string bypass_executable_name(const std::optional<std::string>& process_path) {
  if (!process_path) return "unknown";
  // The engine's form of an executable's name, so the two never drift apart.
  return interception::exe_file_name_lower(*process_path);
}

void run_engine_bridge(EngineBridgeInputs in) {
  GeneratedRuleState own_rules;
  GeneratedRuleState& rules = in.rules ? *in.rules : own_rules;

  // 1-3: live rules, monitor channel, cancellation, engine start-up.
  auto live_rules = std::make_shared<core::EngineRuleList>(state::user_rules_to_engine_rules(in.user_rules));
  auto [monitor_tx, monitor_rx] = core::make_monitor_channel();
  common::CancellationToken cancel;
  BridgeEngineComponents engine;
  if (in.bootstrap) {
    engine = in.bootstrap(live_rules, std::move(monitor_tx), cancel);
  } else {
    auto dropped = std::move(monitor_tx);  // no engine to report flows: the channel closes at once
  }

  // 4: the rule handles for the rest of the desktop (a later offer is dropped).
  (void)rules.engine_handles.set(
      EngineRuleHandles{live_rules, engine.flow_core_lock, engine.flow_core, engine.dns_blocklist});

  hand_over_start_state(in, engine, rules);
  announce_running_engine(in, engine);
  if (in.start_side_tasks) in.start_side_tasks(engine);

  std::string payload;
  while (auto event = monitor_rx.recv()) handle_flow_event(in, *event, payload);

  // The engine dropped every sender: the data source has stopped.
  if (in.source_connected) in.source_connected->store(false, std::memory_order_release);
  if (in.heartbeat_armed) in.heartbeat_armed->store(false, std::memory_order_release);
  with_shell(*in.shell, [](BridgeShellState& s) {
    s.status.engine_running = false;
    s.status.pipe_connected = false;
    s.status.data_source = "stopped";
  });
  if (in.ui) (void)emit_engine_mode(*in.ui, "stopped");
  engine = {};
  live_rules.reset();
  if (in.release_enforcer_lock) in.release_enforcer_lock();
}

void take_engine_hand_over(EngineBridgeInputs& inputs, EngineBridgeHandOver hand_over) {
  inputs.user_rules = std::move(hand_over.user_rules);
  inputs.ui = std::move(hand_over.context.ui);
  inputs.release_enforcer_lock = enforcer_lock_releaser(std::move(hand_over.enforcer_lock));
}

}  // namespace quarnel::bridge
