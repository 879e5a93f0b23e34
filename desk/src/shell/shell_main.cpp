#include "shell/shell_main.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "bridge/lite_dns_proxy.h"
#include "bridge/source_context.h"
#include "commands/dispatcher.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "interception/wfp_sweep.h"
#include "os/wfp.h"
#include "persist/profile_store.h"
#include "shell/app_host.h"
#include "shell/crash_reporter.h"
#include "shell/engine_state.h"
#include "shell/initial_state.h"
#include "shell/log_tail.h"
#include "shell/restore.h"
#include "shell/setup.h"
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

void shell_main(int argc, char** argv) {
  // 1. The tool mode: before anything else, so it prints nothing but its line.
  bool minimized = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == kSweepWfpArg) run_sweep_tool();
    if (arg == "--minimized") minimized = true;
  }

  // Before any thread starts: only the event loop takes SIGINT and SIGTERM.
  block_exit_signals();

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

  // 10-11. The application host.
  AppHost host;
  host.plugin("single-instance", nullptr)
      .plugin("deep-link", nullptr)
      .plugin("updater", nullptr)
      .plugin("process", nullptr)
      .plugin("autostart", nullptr)
      .plugin("notification", nullptr);
  host.manage(state);
  host.invoke_handler([state](std::string_view command, std::string_view payload, commands::CommandReply reply) {
    return commands::dispatch(*state, command, payload, std::move(reply));
  });
  ShellRun run;
  host.setup([state, &run, minimized](const std::shared_ptr<AppHandle>& app) {
    return shell_setup(app, state, run, SetupHooks{}, minimized);
  });

  // 12. The application context (embedded pages, security policy) belongs to
  // the window and asset components; the headless host has none to build.

  // 13. The event loop until the exit request.
  auto code = host.run([state, &run](AppHandle&, RunEvent event) {
    // The lite DNS proxy puts the adapter's DNS back (it acts only when it runs).
    bridge::lite_proxy_exit_hook(event == RunEvent::ExitRequested);
    if (event != RunEvent::ExitRequested) return;
    shell_shutdown(state, run);
  });
  if (!code) fatal_fault("error while building quarnel-desk: " + code.error().full_text());
  LOG_INFO(kShellLogTarget, "quarnel-desk exiting (code {})", *code);
  leave(*code);
}

}  // namespace quarnel::shell
