// The parts of an in-process engine that the desktop keeps beyond any one
// engine run.
//
// The desktop writes some engine state while no engine runs, and wants some
// of what an engine gathered after it stopped: its settings go to the
// enforcer switches and the bypass allow-list; the ETW observer fills the
// domain maps; the lite DNS proxy logs into the DNS diagnostics; set-up and
// the override command fill the detector overrides; the WFP filter
// attribution must survive a restart so a drop by a filter an earlier run
// left is still named. Each engine the desktop starts is handed these same
// objects (EngineBootstrapDeps), so the operator's view does not depend on
// whether an engine happens to run.
//
// One set belongs to one desktop state (shell::EngineState) and reaches the
// data sources through their context: two desktop states in one process
// (tests start two) never see each other's switches, names, query log,
// overrides or indicators. Nothing here is process-wide.
#pragma once

#include <atomic>
#include <memory>

#include "core/domain_maps.h"
#include "core/enforcer_state.h"
#include "detection/detector_override.h"
#include "bridge/engine/engine_cells.h"
#include "common/once_cell.h"
#include "dns/dns_diagnostics.h"
#include "intelligence/ioc_registry.h"
#include "interception/wfp_filters.h"

namespace quarnel::bootstrap {
struct EngineBootstrapDeps;
}

namespace quarnel::bridge {

class AutoResponder;
class DetectorState;
class PromptKeySet;
struct GeneratedRuleState;

struct EngineParts {
  // The switches, the bypass allow-list and the WFP sync state: what the
  // settings bridge writes and each engine's enforcer runs with.
  std::shared_ptr<core::EnforcerState> enforcer;
  // Who added which WFP filter, across the engine runs.
  std::shared_ptr<interception::WfpFilterRegistry> wfp_filters;
  // The address and process domain maps: the ETW observer fills them while
  // no engine runs, each engine's ETW listener while it runs, so what either
  // learnt names connections in both and one clear empties them all.
  std::shared_ptr<core::DomainMaps> domain_maps;
  // The query log, provider counts and cache registration of the lite proxy
  // and of each engine's DNS server; the DNS commands read them, so the log
  // outlives any one of them.
  std::shared_ptr<dns::DnsDiagnostics> dns_diagnostics;
  // The operator's detector overrides, and the detection windows that read
  // them (kept across engine runs, like the overrides).
  std::shared_ptr<detection::DetectorOverrideTable> detector_overrides;
  std::shared_ptr<DetectorState> detectors;
  // A live data source is attached: set by the starters and the engine
  // bridge, cleared by the bridge and the pipe client when theirs ends.
  std::shared_ptr<std::atomic<bool>> source_connected;
  // The heartbeat watchdog's arming: set by a data source when it starts or
  // connects (the pipe client on opening the pipe, the observe and conntrack
  // starters, the engine bridge), cleared when it loses its connection (the
  // pipe client when opening or reading fails, the engine bridge when the
  // engine's channel closes) and by the watchdog after a time-out.
  std::shared_ptr<std::atomic<bool>> heartbeat_armed;
  // This window is a client of the engine service; set once, never cleared.
  std::shared_ptr<std::atomic<bool>> daemon_attached;
  // The threat-indicator registry, published by the first engine start and
  // kept for later runs, with the operator's custom indicators and feeds
  // restored into it; the indicator commands and the matching step read it.
  std::shared_ptr<common::OnceCell<intelligence::IocRegistry>> indicators;
  // The captured router advertisements and the system-DNS redirect slot of
  // the first engine started, for the state's RA monitor.
  std::shared_ptr<EngineCells> cells;
  // Prompt mode ("interactive ask-to-connect"): the prompt-mode command
  // writes it; the engine bridge's connection prompts and the
  // connection-table poller's informing prompts read it. It starts off.
  std::shared_ptr<std::atomic<bool>> prompt_mode;
  // The connections already announced, each with the time of its prompt.
  std::shared_ptr<PromptKeySet> prompt_keys;
  // The rules the desktop generates into each engine's live list (lockdown,
  // indicator blocks, automatic responses), the engine rule handles of the
  // engine started first and the settings last pushed; and the automatic
  // responder over them. The responder refers to the rule state: it is
  // declared after it, so it goes first.
  std::shared_ptr<GeneratedRuleState> rules;
  std::shared_ptr<AutoResponder> responder;
};

// A fresh set: nothing switched, learnt, logged or overridden.
std::shared_ptr<EngineParts> make_engine_parts();

// Fills the dependencies an engine start left unset with this set.
void hand_engine_parts(const EngineParts& parts, bootstrap::EngineBootstrapDeps& deps);

}  // namespace quarnel::bridge
