// Choosing the one data source of a run and starting it.
//
// The name comes from QUARNEL_DATA_SOURCE (verbatim), else from the per-user
// pin data-source.pin (a pinned "engine" or "observe" only when elevated;
// any other pin becomes "conntrack"), else "engine" when elevated and
// "conntrack" otherwise. Dispatch then compares the name byte for byte:
//
//   "pipe"        the telemetry-pipe client of the engine service
//   "observe"     ETW DNS observer + connection-table poller (no enforcement)
//   "conntrack"   connection-table poller + DNS-cache poller (no enforcement)
//   "secure-dns"  the lite DNS proxy only
//   "engine"      the service's pipe when the service runs and answers; the
//                 in-process engine when no service runs and in-process
//                 binding is allowed (the name came from the environment, or
//                 QUARNEL_ALLOW_INPROC_ENGINE is exactly "1"); conntrack
//                 otherwise, with a warning or an error line
//   anything else the telemetry-pipe client
//
// The elevation flag is os::is_elevated(), asked only when the pin or the
// automatic choice needs it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/sources/source_context.h"
#include "control/control_pipe_server.h"

namespace quarnel::bridge {

inline constexpr std::string_view kDeepInspectionLogTarget = "deep-inspection";
inline constexpr std::string_view kCaptureLogTarget = "capture-handling";

// QUARNEL_DATA_SOURCE when it is set and valid UTF-8 (the empty text too).
std::optional<std::string> data_source_from_env();

// The environment's name unchanged when there is one; otherwise the pin after
// the elevation rule (logging the degrade warning), or none.
std::optional<std::string> select_pinned_data_source(const std::optional<std::string>& env_name,
                                                     const std::optional<std::filesystem::path>& app_data_dir);

// `name` when present, else "engine" when elevated, else "conntrack".
std::string default_data_source(const std::optional<std::string>& name);

// True when the name came from the environment, or QUARNEL_ALLOW_INPROC_ENGINE
// is exactly "1" (not trimmed; a value that is not UTF-8 counts as unset).
bool allow_inproc_engine(bool name_from_env);

struct DataSourceChoice {
  std::string name;
  bool from_env = false;
};

// The whole choice, ending with "QUARNEL_DATA_SOURCE = <name> (env > pin > auto)".
DataSourceChoice choose_data_source(const std::optional<std::filesystem::path>& app_data_dir);

// Set the desktop's switches (EngineParts::enforcer), then, with
// `write_files`, write or remove the daemon markers in the data directory (a
// failed write is logged, each marker is still handled); without it the
// markers stay as they are (the settings they mirror were not saved, and
// the two must agree on disk). The switches are live whatever the disk
// does; none when every marker is as asked or left alone, else why the
// engine service does not see the change ("<marker> could not be written:
// ...", several joined by "; ").
std::optional<std::string> write_deep_inspection_marker(core::EnforcerState& switches, bool enabled,
                                                        bool write_files);
std::optional<std::string> write_capture_markers(core::EnforcerState& switches, bool terminate_on_block,
                                                 bool capture_all_ip, bool capture_loopback, bool write_files);

// The starters. Threads they start are detached.
void spawn_pipe_client(const SourceContext& context, const std::shared_ptr<SourceShellState>& state);
void spawn_conntrack_sources(const SourceContext& context, const std::shared_ptr<SourceShellState>& state);
void spawn_etw_observer(const SourceContext& context, const std::shared_ptr<SourceShellState>& state);
// The secure-dns arm after its log line: mode, event, lite DNS proxy.
void start_secure_dns(const SourceContext& context, const std::shared_ptr<SourceShellState>& state);

// What dispatch starts; the defaults are the functions above and
// start_inprocess_engine (bridge/engine/engine_start.h).
struct DataSourceStarters {
  std::function<void(const SourceContext&, const std::shared_ptr<SourceShellState>&)> pipe_client = spawn_pipe_client;
  std::function<void(const SourceContext&, const std::shared_ptr<SourceShellState>&)> conntrack =
      spawn_conntrack_sources;
  std::function<void(const SourceContext&, const std::shared_ptr<SourceShellState>&)> etw_observer =
      spawn_etw_observer;
  std::function<void(const SourceContext&, const std::shared_ptr<SourceShellState>&)> secure_dns = start_secure_dns;
  std::function<void(SourceContext, std::shared_ptr<SourceShellState>, std::vector<state::AppUserRule>)> inprocess_engine;
  // The fresh probe of the "pipe" arm; default control::probe_engine_service.
  std::function<control::ServicePresence()> probe_engine_service;
  // Whether the packet-driver library can be used; default
  // interception::windivert_available.
  std::function<bool()> windivert_available;
};

// Dispatch on the chosen name; `boot_probe` is the probe that set-up took.
void dispatch_data_source(const DataSourceChoice& choice, control::ServicePresence boot_probe, SourceContext context,
                          std::shared_ptr<SourceShellState> state, const DataSourceStarters& starters = {});

}  // namespace quarnel::bridge
