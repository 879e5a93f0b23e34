// The set-up: runs once, before the event loop, and brings the desktop up.
//
// In order: the application handle into the shared state, the window and
// tray (none without a display), the data-directory migration, the stores
// (settings, log level, DNS lists, detection overrides), GeoIP, the
// retention archive, the SIEM and webhook forwarders with their destination
// flags, the probe for the engine service (the control pipe server starts
// only when none exists), the local API, the choice of the data source, the
// monitor threads and finally the data source itself. A step that fails
// logs and the set-up goes on; only the tray could stop it.
//
// Components of other parts of the desktop come in through `SetupHooks`;
// an empty hook is a component that is not in this build, and the set-up
// says so at error level instead of pretending it runs. GeoIP is built in:
// an empty hook opens the process's databases.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/sources/data_source.h"
#include "control/control_pipe_server.h"
#include "monitors/monitor_threads.h"
#include "shell/app_host.h"
#include "shell/engine_state.h"
#include "shell/migration.h"
#include "shell/runtime.h"

namespace quarnel::shell {

struct SetupHooks {
  // Return the sender of the component's channel, or none when it did not start.
  std::function<std::optional<FlowSender>(const std::filesystem::path& flows_dir, EngineState&)> retention_writer;
  std::function<std::optional<FlowSender>(EngineState&)> siem_forwarder;
  std::function<std::optional<FlowSender>(EngineState&)> webhooks_forwarder;
  std::function<void()> init_geoip_readers;  // replaces the built-in opening
  // Reads mcp.json and starts the local API when it is present and enabled.
  std::function<void(EngineState&)> local_api;
  // The monitor threads, in start order.
  std::function<void(AppHandle&, EngineState&)> engine_stats_push;
  std::function<void(AppHandle&, EngineState&)> heartbeat_watchdog;
  std::function<void(AppHandle&)> coexistence_poller;
  std::function<void(AppHandle&)> zephran_bridge;
  std::function<void(EngineState&)> ra_monitor;

  // The tray's icon; default: the application's default window icon.
  std::optional<RgbaIcon> tray_icon;
  // Default: control::probe_engine_service.
  std::function<control::ServicePresence()> probe_engine_service;
  // Default: control::spawn_control_pipe_server over the shared state.
  std::function<std::unique_ptr<control::ControlPipeServer>(std::shared_ptr<EngineState>)> start_control_pipe;
  // Default: the elevation test, ensure_data_dir, the application data
  // directory and the program's directory.
  std::optional<MigrationPlaces> migration;
  // The data sources' components; default: shell_source_components.
  std::shared_ptr<const bridge::SourceComponents> components;
  // Default: bridge::dispatch_data_source with its default starters.
  std::function<void(const bridge::DataSourceChoice&, control::ServicePresence, bridge::SourceContext,
                      std::shared_ptr<bridge::SourceShellState>)>
      dispatch;
};

// What the set-up leaves running that the exit path stops in order.
struct ShellRun {
  std::unique_ptr<control::ControlPipeServer> control_pipe;
  std::shared_ptr<SharedRuntime> runtime;
  // The monitor threads the set-up's hooks started.
  std::shared_ptr<monitors::MonitorThreads> monitors;
};

// "<temp>/quarnel-flows-<uid>", created 0700 and owned by this user, when the
// application data directory is unknown; none (retention off) when that
// cannot be had safely.
std::optional<std::filesystem::path> flows_dir(const std::optional<std::filesystem::path>& app_data_dir);

// The router-advertisement monitor's hook: the thread "ra-monitor" over the
// shared ring, the run's runtime (for its re-pin) and its stop token.
void start_ra_monitor(EngineState& state, ShellRun& run);

// The product's retention hook: starts "quarnel-retention" on `dir` over the
// state's cells, keeps the writer in the state (the exit path stops it) and
// answers its sender; none when the directory cannot be opened.
std::optional<FlowSender> start_retention_writer(const std::filesystem::path& dir, EngineState& state);

common::Result<void> shell_setup(const std::shared_ptr<AppHandle>& app_handle, const std::shared_ptr<EngineState>& state, ShellRun& run,
                                 const SetupHooks& hooks, bool minimized);

// The exit request's work: stop the monitor threads, the local API and
// disarm the canary ports, stop the in-process engine (releasing its DNS pin), wait for the
// bridge to wind down, stop the control pipe and the runtime. Logs what it
// did under target "shell".
void shell_shutdown(const std::shared_ptr<EngineState>& state, ShellRun& run);

}  // namespace quarnel::shell
