#include "shell/setup.h"

#include <unistd.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bridge/geo/geoip.h"
#include "common/log.h"
#include "monitors/canary_ports.h"
#include "monitors/local_api.h"
#include "monitors/ra_monitor.h"
#include "os/elevation.h"
#include "platform/redirected_interface.h"
#include "os/paths.h"
#include "os/private_dir.h"
#include "shell/crash_reporter.h"
#include "shell/log_tail.h"
#include "shell/restore.h"
#include "shell/source_components.h"
#include "shell/window_behaviour.h"
#include "state/data_dir.h"

namespace quarnel::shell {
namespace {

void missing(std::string_view what) { LOG_ERROR(kSetupTarget, "{} is not part of this build — it does not run", what); }

MigrationPlaces default_migration(const AppHandle& app) {
  MigrationPlaces places;
  places.is_elevated = [] { return os::is_elevated(); };
  places.data_dir = []() -> std::optional<std::filesystem::path> {
    auto dir = state::ensure_data_dir();
    if (!dir) return std::nullopt;
    return *dir;
  };
  places.app_data_dir = app.app_data_dir();
  const auto program_dir = os::program_dir();
  if (!program_dir.empty()) places.program_dir = program_dir;
  return places;
}

}  // namespace

std::optional<std::filesystem::path> flows_dir(const std::optional<std::filesystem::path>& app_data_dir) {
  if (app_data_dir) return *app_data_dir / "flows";
  // The shared temporary directory: a name of our own (per user), made
  // private, never a directory someone else put there first.
  const auto dir = os::temp_dir() / ("quarnel-flows-" + std::to_string(::geteuid()));
  if (auto r = os::ensure_private_dir(dir, ::geteuid()); !r) {
    LOG_WARN(kSetupTarget, "no private flows directory ({}: {}); flow retention stays off", dir.string(),
             r.error().message);
    return std::nullopt;
  }
  return dir;
}

common::Result<void> shell_setup(const std::shared_ptr<AppHandle>& app_handle, const std::shared_ptr<EngineState>& state,
                                 ShellRun& run, const SetupHooks& hooks, bool minimized) {
  AppHandle& app = *app_handle;
  // 1. The application handle (set once).
  (void)state->app_handle().set(app_handle);
  auto& shell = *state->shell();

  // 2-3. Tray, window and autostart (a tray error ends the set-up).
  if (app.window_system()) {
    if (auto r = setup_tray_and_window(app, hooks.tray_icon ? *hooks.tray_icon : default_window_icon(), minimized); !r)
      return r;
  } else {
    if (app.headless())
      LOG_INFO(kSetupTarget, "no display (DISPLAY and WAYLAND_DISPLAY unset) — running headless: no tray, no window");
    LOG_WARN(kSetupTarget, "get_webview_window(\"main\") returned None at setup");
  }

  // 4. Data-directory migration.
  run_data_dir_migration(hooks.migration ? *hooks.migration : default_migration(app));

  // 5-8. Stores.
  {
    std::optional<std::string> unsigned_alert;
    auto loaded = state::load_shell_settings(unsigned_alert);
    restore_settings(shell, loaded, unsigned_alert);
  }
  apply_settings_log_level(shell, log_filter_env_set());
  restore_dns_lists(shell, state::load_dns_lists());
  restore_detection_overrides(shell, state::load_detection_overrides(), *state->engine_parts()->detector_overrides);

  // 9. GeoIP.
  if (hooks.init_geoip_readers)
    hooks.init_geoip_readers();
  else
    bridge::init_geoip_readers(bridge::GeoDirs{app.app_data_dir(), app.resource_dir()});

  // 10. Retention archive.
  if (const auto dir = flows_dir(app.app_data_dir())) {
    if (hooks.retention_writer) {
      if (auto tx = hooks.retention_writer(*dir, *state)) (void)state->retention_sender().set(std::move(*tx));
    } else {
      missing("the retention archive");
    }
  }

  // 11-12. SIEM forwarder and its flag.
  if (hooks.siem_forwarder) {
    if (auto tx = hooks.siem_forwarder(*state)) (void)state->siem_sender().set(std::move(*tx));
  } else {
    missing("the SIEM forwarder");
  }
  refresh_siem_switches(shell, state->forwarding_switches());

  // 13-15. Webhooks, their forwarder and flag.
  restore_webhooks(shell, state::load_webhooks());
  if (hooks.webhooks_forwarder) {
    if (auto tx = hooks.webhooks_forwarder(*state)) (void)state->webhooks_sender().set(std::move(*tx));
  } else {
    missing("the webhooks forwarder");
  }
  refresh_webhook_switch(shell, state->forwarding_switches());

  // 16. The engine service.
  const auto presence = hooks.probe_engine_service ? hooks.probe_engine_service() : control::probe_engine_service();
  const std::string engine_pipe = os::windows_pipe_name("engine");
  switch (presence) {
    case control::ServicePresence::reachable:
      LOG_INFO(kSetupTarget,
               "LocalSystem engine service detected on {} — GUI runs as a client (service owns WFP + the control pipe)",
               engine_pipe);
      break;
    case control::ServicePresence::present_unreachable:
      LOG_WARN(kSetupTarget,
               "LocalSystem engine service IS PRESENT on {} but this process cannot open it (admin-only DACL — this "
               "GUI is not elevated). The daemon owns WFP and is enforcing; this window just cannot read its "
               "telemetry. Relaunch as administrator to see live data. NOT treating this as 'no service' — that "
               "would print a false all-clear and invite a second WFP bind.",
               engine_pipe);
      break;
    case control::ServicePresence::absent:
      run.control_pipe = hooks.start_control_pipe ? hooks.start_control_pipe(state)
                                                  : control::spawn_control_pipe_server(state);
      break;
  }

  // 17. Local API.
  if (hooks.local_api)
    hooks.local_api(*state);
  else
    missing("the local API");

  // 18. The data source's name.
  const auto choice = bridge::choose_data_source(app.app_data_dir());

  // The shared runtime: the monitors' tasks run on it too.
  if (!run.runtime) run.runtime = std::make_shared<SharedRuntime>();

  // 19. Monitor threads.
  if (hooks.engine_stats_push) hooks.engine_stats_push(app, *state); else missing("the engine-stats emitter");
  if (hooks.heartbeat_watchdog) hooks.heartbeat_watchdog(app, *state); else missing("the heartbeat watchdog");
  if (hooks.coexistence_poller) hooks.coexistence_poller(app); else missing("the coexistence poller");
  if (hooks.zephran_bridge) hooks.zephran_bridge(app); else missing("the Zephran bridge poller");
  if (hooks.ra_monitor) hooks.ra_monitor(*state); else missing("the router-advertisement monitor");

  // 20. The data source.
  bridge::SourceContext context{std::shared_ptr<state::UiEventSink>(state, static_cast<state::UiEventSink*>(state.get())),
                                app.app_data_dir(),
                                hooks.components ? hooks.components : shell_source_components(state, run.runtime),
                                state->engine_parts()};
  std::shared_ptr<bridge::SourceShellState> source_state(state, static_cast<bridge::SourceShellState*>(state.get()));
  if (hooks.dispatch)
    hooks.dispatch(choice, presence, std::move(context), std::move(source_state));
  else
    bridge::dispatch_data_source(choice, presence, std::move(context), std::move(source_state));

  // 21.
  return {};
}

void start_ra_monitor(EngineState& state, ShellRun& run) {
  monitors::RaMonitorDeps deps;
  deps.shell = state.shell();
  deps.cells = state.engine_parts()->cells.get();
  if (run.runtime)
    deps.spawn = [runtime = run.runtime](common::Task<void> task) {
      boost::asio::co_spawn(runtime->context(), std::move(task), boost::asio::detached);
    };
  if (run.monitors) (void)state.ra_monitor_slot().set(monitors::spawn_ra_monitor(std::move(deps), *run.monitors));
}

void shell_shutdown(const std::shared_ptr<EngineState>& state, ShellRun& run) {
  using namespace std::chrono_literals;
  if (run.monitors) run.monitors->stop();
  if (const auto api = state->local_api()) api->stop_if_running();
  if (const auto canaries = state->canary_registry()) (void)canaries->disarm();
  if (state->engine_run().has_engine() || !state->engine_run().wait_bridge_ended(0ms)) {
    // Whether the engine held the system DNS pin: only then is there
    // anything to restore (a failed restore says so on its own).
    const bool pinned = platform::redirected_interface_index().load() != 0;
    const bool clean = state->engine_run().stop(30s, 10s);
    if (clean && pinned && platform::redirected_interface_index().load() == 0)
      LOG_INFO(kShellLogTarget, "in-process engine stopped; system DNS settings restored");
    else if (clean)
      LOG_INFO(kShellLogTarget, "in-process engine stopped");
    else
      LOG_WARN(kShellLogTarget, "in-process engine did not stop within its deadline");
    if (!state->engine_run().wait_bridge_ended(5s)) LOG_WARN(kShellLogTarget, "engine bridge still running at exit");
  }
  if (run.control_pipe) run.control_pipe->stop();
  if (run.runtime) run.runtime->stop();
  // Every line the archive received reaches the disk before the exit.
  if (const auto* writer = state->retention_writer().get(); writer && !(*writer)->stop(2s))
    LOG_WARN(kShellLogTarget, "retention writer still busy at exit");
}

std::optional<FlowSender> start_retention_writer(const std::filesystem::path& dir, EngineState& state) {
  auto writer = monitors::RetentionWriter::spawn(dir, state.retention_caps_cell(), state.retention_status_cell(), {});
  if (!writer) {
    // Without a thread the set-up cannot go on; without a directory the
    // archive is off (the writer said why).
    if (writer.error().message.starts_with("spawn quarnel-retention writer")) fatal_fault(writer.error().message);
    return std::nullopt;
  }
  FlowSender tx = (*writer)->sender();
  (void)state.retention_writer().set(std::move(*writer));
  return tx;
}

}  // namespace quarnel::shell
