#include "bridge/sources/data_source.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "bridge/engine/engine_start.h"
#include "bridge/engine/engine_trace.h"
#include "common/log.h"
#include "common/utf8.h"
#include "interception/windivert_settings.h"
#include "os/elevation.h"
#include "os/paths.h"
#include "state/data_dir.h"

namespace quarnel::bridge {
namespace {

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!common::valid_utf8(text)) return std::nullopt;
  return text;
}

void component_missing(std::string_view what) {
  LOG_ERROR(kSetupLogTarget, "{} is not part of this build — it does not run", what);
}

void mark_source(SourceShellState& state, std::string_view name) { (void)state.set_data_source(name); }

}  // namespace

std::optional<std::string> data_source_from_env() { return utf8_env("QUARNEL_DATA_SOURCE"); }

std::optional<std::string> select_pinned_data_source(const std::optional<std::string>& env_name,
                                                     const std::optional<std::filesystem::path>& app_data_dir) {
  if (env_name) return env_name;
  auto pin = state::load_pinned_data_source(app_data_dir);
  if (!pin) return std::nullopt;
  std::string result = "conntrack";
  if ((*pin == "engine" || *pin == "observe") && os::is_elevated()) result = *pin;
  if (result != *pin)
    LOG_WARN(kSetupLogTarget, "pinned data source '{}' unavailable this launch (elevation/driver) — degrading to '{}'",
             *pin, result);
  return result;
}

std::string default_data_source(const std::optional<std::string>& name) {
  if (name) return *name;
  return os::is_elevated() ? "engine" : "conntrack";
}

bool allow_inproc_engine(bool name_from_env) {
  if (name_from_env) return true;
  const auto value = utf8_env("QUARNEL_ALLOW_INPROC_ENGINE");
  return value && *value == "1";
}

DataSourceChoice choose_data_source(const std::optional<std::filesystem::path>& app_data_dir) {
  DataSourceChoice choice;
  const auto env = data_source_from_env();
  choice.from_env = env.has_value();
  choice.name = default_data_source(select_pinned_data_source(env, app_data_dir));
  LOG_INFO(kSetupLogTarget, "QUARNEL_DATA_SOURCE = {} (env > pin > auto)", choice.name);
  return choice;
}

// ---- daemon markers -------------------------------------------------------------

namespace {

// The data directory, or why the markers cannot be kept there.
std::optional<std::string> data_dir_missing() {
  auto dir = state::ensure_data_dir();
  if (dir) return std::nullopt;
  LOG_WARN(state::kDataDirLogTarget, "data directory unavailable: {}", dir.error().message);
  return "the daemon markers could not be written: the data directory is unavailable (" + dir.error().message + ")";
}

// Why a marker is not as asked. A removal that fails is not logged (a
// missing marker is what is wanted, and the next change tries again) but it
// is answered like a write: the engine service would go on reading the
// switch as it was.
std::string marker_not_kept(state::Marker marker, const common::Error& error) {
  return fmt::format("{} could not be written: {}", state::marker_file_name(marker), error.message);
}

// Keeps `why` when it is the first failure, else adds it after the others.
void note(std::optional<std::string>& unsaved, std::string why) {
  unsaved = unsaved ? *unsaved + "; " + why : std::move(why);
}

}  // namespace

std::optional<std::string> write_deep_inspection_marker(core::EnforcerState& switches, bool enabled,
                                                        bool write_files) {
  switches.deep_inspection_permitted.store(enabled, std::memory_order_relaxed);
  if (!write_files) return std::nullopt;
  if (auto missing = data_dir_missing()) return missing;
  const auto marker = state::Marker::DeepInspectionDisabled;
  auto r = state::set_marker(marker, !enabled, state::kDeepInspectionDisabledContent);
  if (r) return std::nullopt;
  if (!enabled) LOG_ERROR(kDeepInspectionLogTarget, "failed to write the daemon marker: {}", r.error().message);
  return marker_not_kept(marker, r.error());
}

std::optional<std::string> write_capture_markers(core::EnforcerState& switches, bool terminate_on_block,
                                                 bool capture_all_ip, bool capture_loopback, bool write_files) {
  switches.set_capture_switches(config::CaptureSwitches{terminate_on_block, capture_all_ip, capture_loopback});
  if (!write_files) return std::nullopt;
  if (auto missing = data_dir_missing()) return missing;
  const std::pair<state::Marker, bool> markers[] = {
      {state::Marker::CaptureTerminateOnBlockEnabled, terminate_on_block},
      {state::Marker::CaptureAllIpEnabled, capture_all_ip},
      {state::Marker::CaptureLoopbackEnabled, capture_loopback},
  };
  std::optional<std::string> unsaved;
  for (const auto& [marker, on] : markers) {
    auto r = state::set_marker(marker, on, state::kCaptureSwitchContent);
    if (r) continue;
    if (on)
      LOG_ERROR(kCaptureLogTarget, "failed to write the daemon marker {}: {}", state::marker_file_name(marker),
                r.error().message);
    note(unsaved, marker_not_kept(marker, r.error()));
  }
  return unsaved;
}

// ---- starters -----------------------------------------------------------------

void spawn_pipe_client(const SourceContext& context, const std::shared_ptr<SourceShellState>& state) {
  context.parts->daemon_attached->store(true);
  // The client itself records "pipe" and emits "engine-mode" once it attaches.
  if (!context.components || !context.components->telemetry_pipe_client) {
    component_missing("the telemetry pipe client");
    return;
  }
  spawn_detached("pipe-client", [context, state] { context.components->telemetry_pipe_client(context, state); });
}

void spawn_conntrack_sources(const SourceContext& context, const std::shared_ptr<SourceShellState>& state) {
  const SourceComponents* parts = context.components.get();
  // Connected means something observes: with neither poller nothing does.
  if (parts && (parts->dns_cache_poller || parts->conntrack_poller)) context.parts->source_connected->store(true);
  context.parts->heartbeat_armed->store(true);
  mark_source(*state, "conntrack");
  if (context.ui) (void)emit_engine_mode(*context.ui, "conntrack");
  if (parts && parts->dns_cache_poller)
    spawn_detached("dns-cache-poller", [context, state] { context.components->dns_cache_poller(context, state); });
  else
    component_missing("the DNS-cache poller");
  if (parts && parts->conntrack_poller)
    parts->conntrack_poller(context, state, false);
  else
    component_missing("the connection-table poller");
}

void spawn_etw_observer(const SourceContext& context, const std::shared_ptr<SourceShellState>& state) {
  const auto settings = snapshot_or_default_settings(state->snapshot_engine_settings());
  install_engine_trace_subscriber(settings.log_level);
  const SourceComponents* parts = context.components.get();
  if (parts && (parts->etw_observer || parts->conntrack_poller)) context.parts->source_connected->store(true);
  context.parts->heartbeat_armed->store(true);
  mark_source(*state, "observe");
  if (context.ui) (void)emit_engine_mode(*context.ui, "observe");
  if (parts && parts->etw_observer)
    spawn_detached("etw-observer", [context, state] { context.components->etw_observer(context, state); });
  else
    component_missing("the ETW DNS observer");
  if (parts && parts->etw_status_task)
    parts->etw_status_task(context, state);
  else
    component_missing("the ETW status task");
  if (parts && parts->conntrack_poller)
    parts->conntrack_poller(context, state, true);
  else
    component_missing("the connection-table poller");
}

void start_secure_dns(const SourceContext& context, const std::shared_ptr<SourceShellState>& state) {
  mark_source(*state, "secure-dns");
  if (context.ui) (void)emit_engine_mode(*context.ui, "secure-dns");
  const auto settings = snapshot_or_default_settings(state->snapshot_engine_settings());
  if (context.components && context.components->lite_dns_proxy)
    context.components->lite_dns_proxy(context, settings);
  else
    component_missing("the lite DNS proxy");
}

// ---- dispatch -----------------------------------------------------------------

void dispatch_data_source(const DataSourceChoice& choice, control::ServicePresence boot_probe, SourceContext context,
                          std::shared_ptr<SourceShellState> state, const DataSourceStarters& starters) {
  const std::string& name = choice.name;
  if (name == "pipe") {
    const auto fresh = starters.probe_engine_service ? starters.probe_engine_service() : control::probe_engine_service();
    LOG_INFO(kSetupLogTarget, "data source = pipe ({}); service at boot = {}", os::windows_pipe_name("engine"),
             control::format_service_presence(fresh));
    starters.pipe_client(context, state);
    return;
  }
  if (name == "observe") {
    LOG_INFO(kSetupLogTarget, "data source = observe (ETW DNS + IPHelper conntrack socket flows; observe-only)");
    starters.etw_observer(context, state);
    return;
  }
  if (name == "conntrack") {
    LOG_INFO(kSetupLogTarget, "data source = conntrack (live IPHelper sockets, observe-only)");
    starters.conntrack(context, state);
    return;
  }
  if (name == "secure-dns") {
    LOG_INFO(kSetupLogTarget, "data source = secure-dns (local DNS proxy + adapter redirect)");
    starters.secure_dns(context, state);
    return;
  }
  if (name != "engine") {
    LOG_INFO(kSetupLogTarget, "no real local capture — attaching passively over the engine pipe (no synthetic data)");
    starters.pipe_client(context, state);
    return;
  }

  switch (boot_probe) {
    case control::ServicePresence::reachable:
      LOG_INFO(kSetupLogTarget,
               "data source = engine, but the LocalSystem service owns WFP — attaching over the telemetry pipe (no "
               "in-process bind)");
      starters.pipe_client(context, state);
      return;
    case control::ServicePresence::present_unreachable:
      LOG_WARN(kSetupLogTarget,
               "data source = engine and the LocalSystem service OWNS WFP, but this process cannot open its telemetry "
               "pipe (not elevated). Enforcement is ACTIVE in the daemon — this window cannot display it. Refusing "
               "the in-process bind (the daemon is the enforcer) and degrading to conntrack observe-only. Relaunch as "
               "administrator for live enforcement data.");
      starters.conntrack(context, state);
      return;
    case control::ServicePresence::absent: break;
  }
  if (!allow_inproc_engine(choice.from_env)) {
    LOG_ERROR(kSetupLogTarget,
              "data source = engine but the enforcement service is not running — refusing the in-process WFP bind in "
              "a release build. Start QuarnelEngineService to restore enforcement (or set "
              "QUARNEL_ALLOW_INPROC_ENGINE=1 for diagnostics). Degrading to conntrack observe-only.");
    starters.conntrack(context, state);
    return;
  }
  const auto settings = snapshot_or_default_settings(state->snapshot_engine_settings());
  auto& switches = *context.parts->enforcer;
  write_deep_inspection_marker(switches, settings.deep_inspection_enabled, true);
  write_capture_markers(switches, settings.terminate_on_block_enabled, settings.capture_all_ip_enabled,
                        settings.capture_loopback_enabled, true);
  const bool divert = starters.windivert_available
                           ? starters.windivert_available()
                           : interception::windivert_available(switches.deep_inspection_permitted.load());
  LOG_INFO(kSetupLogTarget, "data source = engine (WFP enforcement + DNS proxy + {})",
           divert ? "WinDivert deep capture"
                  : "DivIvavEzedo visibility (driver-free; install WinDivert for deep inspection)");
  auto rules = state->snapshot_user_rules();
  std::vector<state::AppUserRule> user_rules = rules ? std::move(*rules) : std::vector<state::AppUserRule>{};
  if (starters.inprocess_engine)
    starters.inprocess_engine(std::move(context), std::move(state), std::move(user_rules));
  else
    start_inprocess_engine(std::move(context), std::move(state), std::move(user_rules));
}

}  // namespace quarnel::bridge
