#include "shell/shell_main.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "bridge/dns/lite_dns_proxy.h"
#include "bridge/sources/source_context.h"
#include "commands/dispatcher.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "interception/wfp_sweep.h"
#include "os/paths.h"
#include "os/wfp.h"
#include "persist/profile_store.h"
#include "shell/app_context.h"
#include "shell/app_host.h"
#include "shell/crash_reporter.h"
#include "shell/desktop_entries.h"
#include "shell/exit_signals.h"
#include "shell/gtk_host.h"
#include "shell/single_instance.h"
#include "shell/window_behaviour.h"
#include "shell/engine_state.h"
#include "shell/initial_state.h"
#include "shell/local_api_hook.h"
#include "shell/log_tail.h"
#include "shell/monitor_hooks.h"
#include "shell/page_relay.h"
#include "shell/restore.h"
#include "shell/setup.h"
#include "shell/ui_host.h"
#include "shell/updater.h"
#include "shell/updater_page.h"
#include "state/rule_store.h"

namespace quarnel::shell {
namespace {

[[noreturn]] void leave(int code) {
  common::Logger::instance().flush(std::chrono::seconds(2));
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached threads (sources, pollers) are still running: end the process
  // without running static destructors under them.
  ::_exit(code);
}

[[noreturn]] void run_sweep_tool() {
  const auto swept = interception::sweep_all_wfp_filters(*os::wfp_engine());
  const std::string line = sweep_tool_line(swept) + "\n";
  std::FILE* out = swept ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  ::_exit(swept ? 0 : 1);
}

void on_fatal(std::string_view message) { fatal_fault(message); }

// The deep-link plugin's handler: links to the page, then the window forward.
void on_second_launch(AppHandle& app, const std::vector<std::string>& links) {
  LOG_INFO(kShellLogTarget, "a second launch handed over {} link(s)", links.size());
  if (!links.empty()) {
    std::string payload = "[";
    for (const auto& l : links) {
      if (payload.size() > 1) payload += ',';
      common::append_json_string(payload, l);
    }
    (void)app.emit("deep-link://new-url", payload + "]");
  }
  surface_main_window(app);
}

// The process plugin's relaunch, after the exit path has run: the program
// at the path it was started from, with the same arguments. By that path,
// not by /proc/self/exe: after an update that is the old image, renamed
// away, and the new one is on disk under the path. Only returns when the
// exec failed.
void relaunch(const std::optional<std::filesystem::path>& program, char** argv) {
  if (!program) {
    LOG_ERROR(kShellLogTarget, "relaunch failed: the program's own path was not known at start");
    return;
  }
  common::Logger::instance().flush(std::chrono::seconds(2));
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(program->c_str(), argv);
  LOG_ERROR(kShellLogTarget, "relaunch failed: {}: {}", program->string(), std::strerror(errno));
}

}  // namespace

std::string sweep_tool_line(const common::Result<std::uint64_t>& swept) {
  std::string line = R"({"tool":"wfp-sweep","pass":)";
  if (swept) {
    line += "true,\"deleted\":" + std::to_string(*swept) + "}";
    return line;
  }
  line += "false,\"error\":";
  common::append_json_string(line, swept.error().full_text());
  line += "}";
  return line;
}

std::vector<std::string> deep_links_in(int argc, char** argv) {
  std::vector<std::string> links;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("quarnel:")) links.emplace_back(argv[i]);
  return links;
}

void shell_main(int argc, char** argv, const AssetTable& assets) {
  // 1. The tool mode: before anything else, so it prints nothing but its line.
  bool minimized = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == kSweepWfpArg) run_sweep_tool();
    if (arg == "--minimized") minimized = true;
  }

  // Before any thread starts: the exit signals become the exit request, and
  // a closed standard output or error is no reason to die.
  install_signal_handlers();

  // 2. The boot line, into standard error and the log tail.
  install_log_tail_sink();
  LOG_INFO(kShellLogTarget, "quarnel shell boot (version={})", kShellVersion);

  // 3. The fault hook.
  install_crash_reporter();
  bridge::set_fatal_fault_handler(&on_fatal);
  // 4. The TLS library here (OpenSSL) has no process-wide provider to choose.

  // 5-7. The shared state with its seeds.
  auto state = std::make_shared<EngineState>(initial_shell_state());

  // 8-9. Persisted rules and profiles.
  restore_rule_store(*state->shell(), state::load_rule_store());
  // Without a usable data directory there is no profiles file to read (the
  // directory's own check has said why).
  if (const auto profiles = state::profiles_json_path())
    restore_profiles(*state->shell(), persist::load_app_profiles(*profiles));

  // 10-11. The application host. The plugins start inside run(), after the
  // application context below is built.
  const AppContext* app_context = nullptr;
  AppHost host;
  watch_exit_signals(host.handle());
  std::unique_ptr<SingleInstance> instance;
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto program = os::own_executable_path();
  host.plugin("single-instance",
              [&instance, &arguments](AppHandle& app) {
                auto dir = single_instance_dir();
                if (!dir) {
                  LOG_WARN(kShellLogTarget, "single instance off: {}", dir.error().full_text());
                  return;
                }
                auto held = SingleInstance::acquire(*dir, arguments, [&app](std::vector<std::string> links) {
                  on_second_launch(app, links);
                });
                if (!held) {
                  LOG_WARN(kShellLogTarget, "single instance off: {}", held.error().full_text());
                  return;
                }
                if (!held->instance) {
                  // Another instance holds the lock: never a second program beside it.
                  if (held->hand_over_failed) {
                    LOG_ERROR(kShellLogTarget, "quarnel-desk already runs but did not take this launch's arguments ({}); this launch "
                              "ends without starting a second one",
                              held->hand_over_failed->full_text());
                    leave(1);
                  }
                  LOG_INFO(kShellLogTarget, "quarnel-desk already runs; arguments handed to it");
                  leave(0);
                }
                instance = std::move(held->instance);
              })
      .plugin("deep-link",
              [&program](AppHandle&) {
                if (!program) return;
                if (auto r = register_link_handler(*program); !r)
                  LOG_WARN(kShellLogTarget, "quarnel: links are not registered: {}", r.error().full_text());
              })
      .plugin("updater",
              [&app_context](AppHandle& app) {
                // Its endpoints and key come from the context; channel
                // switching builds an updater from these per command.
                auto config = updater_plugin_config(*app_context);
                if (!config) {
                  LOG_ERROR(kShellLogTarget, "the updater plugin cannot start: {}", config.error());
                  return;
                }
                app.set_updater(std::make_shared<const UpdaterPluginConfig>(std::move(*config)));
              })
      // Exit and relaunch go through the handle; the relaunch runs after
      // the exit path below.
      .plugin("process", [](AppHandle&) {})
      .plugin("autostart",
              [&program](AppHandle& app) {
                if (program) app.set_autostart(std::make_shared<XdgAutostart>(*program, std::string(kMinimizedArg)));
              })
      .plugin("notification", [](AppHandle& app) {
        auto notifier = start_libnotify_notifier(kProductName);
        if (notifier)
          app.set_notifier(std::move(*notifier));
        else
          LOG_WARN(kShellLogTarget, "notifications off: {}", notifier.error().full_text());
      });
  host.manage(state);
  host.invoke_handler([state](std::string_view command, std::string_view payload, commands::CommandReply reply) {
    return commands::dispatch(*state, command, payload, std::move(reply));
  });
  ShellRun run;
  run.monitors = std::make_shared<monitors::MonitorThreads>();
  create_canary_registry(*state);
  SetupHooks hooks;
  install_monitor_hooks(hooks, run.monitors);
  install_local_api_hook(hooks, *state);
  hooks.ra_monitor = [&run](EngineState& shared) { start_ra_monitor(shared, run); };
  hooks.retention_writer = start_retention_writer;
  host.setup([state, &run, minimized, hooks = std::move(hooks)](const std::shared_ptr<AppHandle>& app) {
    return shell_setup(app, state, run, hooks, minimized);
  });

  // 12. The application context with the embedded page and its policy.
  auto context = build_app_context(assets);
  if (!context) fatal_fault("error while building the application context: " + context.error().full_text());
  app_context = &*context;

  // The page's command calls in either host; every answer it gets is UTF-8.
  const PageCalls page_commands = answering_in_utf8(
      [&host](std::string_view command, std::string_view payload, commands::CommandReply reply) {
        return host.dispatch(command, payload, std::move(reply));
      });
  const auto updater_page_calls = [&host] {
    auto updater_calls = std::make_shared<UpdaterPageCalls>(host.handle());
    return answering_in_utf8([updater_calls](std::string_view key, std::string_view payload,
                                             commands::CommandReply reply) {
      return updater_calls->call(key, payload, std::move(reply));
    });
  };

  // With a display, window "main" in GTK; the page's updater operations go
  // through the same updater as the update commands.
  const auto links = deep_links_in(argc, argv);
  host.window_system([&context, &links, &page_commands, &updater_page_calls](AppHandle& app) {
    GtkHostOptions options;
    options.start_links = links;
    options.plugin_call = updater_page_calls();
    return start_gtk_window_system(*context, app, page_commands, std::move(options));
  });

  // 13. The event loop until the exit request. Without a window the page is
  // served to a browser by the headless UI host, started once the set-up
  // has run.
  std::unique_ptr<UiHost> ui;
  auto code = host.run([state, &run, &ui, &context, &links, &page_commands, &updater_page_calls](AppHandle& app,
                                                                                              RunEvent event) {
    // The lite DNS proxy puts the adapter's DNS back (it acts only when it runs).
    bridge::lite_proxy_exit_hook(event == RunEvent::ExitRequested);
    if (event == RunEvent::Ready) {
      if (app.window_system()) return;
      UiHostOptions options;
      options.start_links = links;
      options.app = &app;
      // The page's updater operations go through the same updater as the
      // update commands.
      options.plugin_call = updater_page_calls();
      if (const auto dir = app.app_data_dir()) options.secret_file = *dir / kUiSecretFileName;
      auto started = UiHost::start(*context, app.events(), page_commands, std::move(options));
      if (!started) {
        LOG_ERROR(kShellLogTarget, "the user interface is not served: {}", started.error().full_text());
        return;
      }
      ui = std::move(*started);
      const std::string line = "quarnel-desk UI: " + ui->address() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return;
    }
    if (event != RunEvent::ExitRequested) return;
    if (ui) ui->stop();
    shell_shutdown(state, run);
  });
  if (!code) {
    // The set-up may have started the engine before it failed: stop it, so
    // the DNS pin does not outlive the process.
    shell_shutdown(state, run);
    fatal_fault("error while building quarnel-desk: " + code.error().full_text());
  }
  if (host.handle()->restart_requested()) {
    if (instance) instance->stop();
    LOG_INFO(kShellLogTarget, "quarnel-desk relaunching");
    relaunch(program, argv);
  }
  LOG_INFO(kShellLogTarget, "quarnel-desk exiting (code {})", *code);
  leave(*code);
}

}  // namespace quarnel::shell
