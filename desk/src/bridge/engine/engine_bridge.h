// The engine bridge: the one task that owns the in-process engine from the
// desktop side.
//
// It starts the engine with a fresh live rule list and monitor channel,
// publishes the engine's rule handles for the rest of the desktop, hands over
// the operator's profiles and DNS lists, and then turns every FlowEvent the
// engine reports into a "packet-event" for the user interface, traffic
// counters, bypass-attempt counts, an entry of the recent-events ring and
// the event's wire record, one immutable record shared by the retention,
// SIEM and webhook channels. It is offered without waiting: a full or closed
// channel drops it, so a slow archive or forwarder never holds up the event
// road (the engine itself never waits on the monitor channel either). When the engine drops its last sender the
// channel closes and the bridge marks the data source stopped, says so to the
// user interface and releases the machine-wide enforcer lock.
//
// The bridge runs on its own thread and handles one event at a time; every
// lock it takes is held for one short step and never two at once. A shared
// state lock left poisoned by a failed holder skips that step's update for
// the event and processing goes on.
//
// The pieces other parts of the desktop bring (the engine start-up, GeoIP,
// connection prompts, detections, baselines and indicator matching, the
// enforcer lock) come in as the named hooks of EngineBridgeInputs; an absent
// hook leaves its step out.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/sources/event_helpers.h"
#include "bridge/rules/rule_assembly.h"
#include "bridge/sources/source_context.h"
#include "common/cancel.h"
#include "common/channel.h"
#include "config/ip_address.h"
#include "core/flow_model.h"
#include "core/packet_filter.h"
#include "common/poison_lock.h"
#include "state/app_user_rule.h"
#include "state/desktop_stores.h"
#include "state/forwarding_state.h"
#include "state/shell_state.h"
#include "state/status_records.h"
#include "state/ui_events.h"
#include "wire/enriched_event.h"

namespace quarnel::bridge {

// Distinct executables counted for blocked bypass attempts.
inline constexpr std::size_t kMaxBypassExecutables = 256;
// The matched-rule text of a flow blocked by bypass prevention.
inline constexpr std::string_view kBypassPreventionRule = "bypass-prevention";

// What the engine start-up gives back to the bridge.
struct BridgeEngineComponents {
  std::shared_ptr<std::mutex> flow_core_lock;
  std::shared_ptr<core::PacketFilter> flow_core;
  std::shared_ptr<dns::BlocklistResolver> dns_blocklist;
  bool engine_running = false;      // set by the start-up just before it returns
  bool dns_server_running = false;
  std::uint16_t dns_server_port = 0;  // on 127.0.0.1, while the server runs
};

// Starts the engine over `live_rules`, reporting flows on `monitor`; its
// tasks stop when `cancel` fires. Never fails: degraded modes are decided
// inside. The engine keeps the sender; dropping its last copy ends the bridge.
using EngineBootstrap = std::function<BridgeEngineComponents(
    std::shared_ptr<core::EngineRuleList> live_rules, common::Sender<core::FlowEvent> monitor,
    common::CancellationToken cancel)>;

// The destination's country and autonomous system, each absent when unknown.
struct DestinationGeo {
  std::optional<std::string> country;
  std::optional<std::uint32_t> asn;
  std::optional<std::string> asn_org;
};
using GeoLookup = std::function<DestinationGeo(const config::IpAddress& address)>;

// Where each packet event goes besides the user interface: one immutable
// wire record shared by the retention, SIEM and webhook channels. The SIEM
// and webhook channels take it only while their switch reads true.
struct FlowForwardChannels {
  std::optional<common::Sender<wire::SharedPacketEvent>> retention;
  // Called for each event the retention channel refused (full, or closed
  // once the writer stopped): one the archive will never hold. The desktop
  // adds it to the retention status's events_dropped; none: not counted.
  std::function<void()> retention_dropped;
  std::optional<common::Sender<wire::SharedPacketEvent>> siem;
  std::optional<common::Sender<wire::SharedPacketEvent>> webhooks;
  // The desktop state's forwarding switches: whether the SIEM and webhook
  // channels take events now, and where the SIEM queue depth and the events
  // a full channel refused are counted. None: neither channel takes any.
  std::shared_ptr<state::ForwardingSwitches> switches;
};

// The channels that take the event now, each switch read once.
struct ForwardTargets {
  bool retention = false;
  bool siem = false;
  bool webhooks = false;
  bool any() const { return retention || siem || webhooks; }
};
ForwardTargets forward_targets(const FlowForwardChannels& forward);

// The one forwarding step of every producer: offers the shared record to
// each target without waiting (a full or closed channel drops that copy,
// and counts it) and adds 1 to the SIEM queue depth of the channels'
// switches for each event the SIEM channel accepted.
void forward_packet_event(FlowForwardChannels& forward, ForwardTargets targets,
                          const wire::SharedPacketEvent& event);

// The desktop's one shared state; the bridge reads and writes its counters,
// the recent-events ring, the bypass counts and, at start, the operator's
// profiles and DNS lists.
using BridgeShellState = state::ShellState;
using SharedBridgeState = state::SharedShellState;

// Called with each flow event and its record, in the loop's order.
using FlowStepHook = std::function<void(const core::FlowEvent& event, const wire::EnrichedPacketEvent& record)>;

struct EngineBridgeInputs {
  std::vector<state::AppUserRule> user_rules;  // the operator's rules at start
  std::shared_ptr<SharedBridgeState> shell;
  std::shared_ptr<state::UiEventSink> ui;  // none: nothing is emitted
  EngineBootstrap bootstrap;
  // Releases and closes the enforcer lock held for this engine; absent when
  // none was taken.
  std::function<void()> release_enforcer_lock;
  // The desktop's "a live source is attached" flag: set once the engine
  // runs, cleared when the bridge ends; none: no flag is kept.
  std::shared_ptr<std::atomic<bool>> source_connected;
  // The desktop's heartbeat watchdog arming: set once the engine runs,
  // cleared when the bridge ends; none: not kept.
  std::shared_ptr<std::atomic<bool>> heartbeat_armed;
  GeoLookup geo;
  FlowForwardChannels forward;
  FlowStepHook connection_prompt;  // after the bypass check, before the ring
  FlowStepHook flow_analysis;      // after the ring: detections, baselines, indicators
  // Starts the tasks that run beside the loop (automatic-response expiry,
  // held-flow expiry, indicator feeds) once the engine start-up has returned,
  // whether or not the engine came up.
  std::function<void(const BridgeEngineComponents& engine)> start_side_tasks;
  GeneratedRuleState* rules = nullptr;  // the desktop state's; the run's own when null
};

// Runs until the engine's monitor channel closes. Blocks its thread.
void run_engine_bridge(EngineBridgeInputs inputs);

// Moves what the in-process engine start hands over into `inputs`: the
// operator's rules, the user-interface channel and the enforcer lock, which
// the bridge then releases at its end.
void take_engine_hand_over(EngineBridgeInputs& inputs, EngineBridgeHandOver hand_over);

// The executable name of a bypass attempt: the path's last component (split
// at '\' and '/'), white space trimmed, ASCII letters lowered; "unknown"
// without a path.
std::string bypass_executable_name(const std::optional<std::string>& process_path);

}  // namespace quarnel::bridge
