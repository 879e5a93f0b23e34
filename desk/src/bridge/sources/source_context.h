// What every data source is started with: the application's set-up context,
// the desktop's shared state as the sources see it, its engine parts, and
// the process-wide flags that tell the rest of the application which source
// runs.
//
// The components that run inside a source (telemetry-pipe client, pollers,
// ETW observer and host, lite DNS proxy, engine bridge task) are reached
// through `SourceComponents`, one named entry each. A component that this
// build does not have is an empty entry: its starter still does its own part
// (flags, mode, event) and then logs, at error under target `setup`, that the
// component is missing, instead of pretending that it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/engine/engine_parts.h"
#include "common/result.h"
#include "os/enforcer_lock.h"
#include "state/app_user_rule.h"
#include "state/engine_settings.h"
#include "state/ui_events.h"

namespace quarnel::bridge {

inline constexpr std::string_view kSetupLogTarget = "setup";

// The desktop's shared state (`ShellState` behind its mutex) as the sources
// use it. Each call takes the lock, does one thing and releases it; a
// poisoned lock answers false or an error and changes nothing.
class SourceShellState {
 public:
  virtual ~SourceShellState() = default;
  // Writes `data_source` ("engine", "conntrack", ...).
  virtual bool set_data_source(std::string_view name) = 0;
  virtual common::Result<state::EngineSettings> snapshot_engine_settings() = 0;
  virtual common::Result<std::vector<state::AppUserRule>> snapshot_user_rules() = 0;
};

// A copy of the settings; the defaults when the lock is poisoned.
state::EngineSettings snapshot_or_default_settings(const common::Result<state::EngineSettings>& snapshot);

struct SourceContext;

// What the in-process engine start hands to the engine bridge task, by move.
struct EngineBridgeHandOver;

// The components of the sources, each run on the thread or task its starter
// made for it (the starter names the thread), with the context and state.
struct SourceComponents {
  using Body = std::function<void(const SourceContext&, const std::shared_ptr<SourceShellState>&)>;
  Body telemetry_pipe_client;   // thread "pipe-client"
  Body dns_cache_poller;        // thread "dns-cache-poller"
  Body etw_observer;            // thread "etw-observer"
  Body etw_status_task;         // on the asynchronous runtime
  // The connection-table poller; with the observe source it looks domains up
  // in the IP-to-domain map of the ETW DNS events.
  std::function<void(const SourceContext&, const std::shared_ptr<SourceShellState>&, bool with_domain_lookup)>
      conntrack_poller;
  std::function<void(const SourceContext&, const state::EngineSettings&)> lite_dns_proxy;
  // In-process engine: the ETW host, the process-name hook, the bridge task.
  std::function<void(const SourceContext&)> start_etw_host;
  std::function<void()> install_process_name_hook;
  std::function<void(EngineBridgeHandOver)> spawn_engine_bridge;
  // Removes the filters a dead enforcer left; default: every product filter
  // of the WFP engine.
  std::function<common::Result<std::uint64_t>()> sweep_all_wfp_filters;
};

struct SourceContext {
  // The application's event channel to the user interface.
  std::shared_ptr<state::UiEventSink> ui;
  // The application's per-user data directory (where data-source.pin lives).
  std::optional<std::filesystem::path> app_data_dir;
  std::shared_ptr<const SourceComponents> components;
  // The desktop state's engine parts (bridge/engine/engine_parts.h): the
  // starters write their switches and flags there and hand them to the
  // engine. A context made without them has a set of its own.
  std::shared_ptr<const EngineParts> parts = make_engine_parts();
};

struct EngineBridgeHandOver {
  SourceContext context;
  std::shared_ptr<SourceShellState> state;
  std::vector<state::AppUserRule> user_rules;
  // Present when this process holds the enforcer singleton; the bridge task
  // alone releases it.
  std::optional<os::EnforcerLock> enforcer_lock;
};

// The engine bridge loop's release step for the singleton the start handed
// over (EngineBridgeInputs::release_enforcer_lock): releases it in order and
// closes it, once; empty when the start holds none.
std::function<void()> enforcer_lock_releaser(std::optional<os::EnforcerLock> lock);

// Emits "engine-mode" with the mode as a JSON string; callers ignore a failure.
common::Result<void> emit_engine_mode(state::UiEventSink& ui, std::string_view mode);

// Starts a detached thread named `name`. A thread that cannot be created is
// fatal: "spawn named thread: <system error>" goes to the fatal-fault handler
// (the desktop's crash reporter), or is logged before the process aborts.
void spawn_detached(std::string name, std::function<void()> body);

using FatalFaultHandler = void (*)(std::string_view message);
void set_fatal_fault_handler(FatalFaultHandler handler);

}  // namespace quarnel::bridge
