#include "cli/run.h"

#include <algorithm>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "cli/generators.h"
#include "common/typed_read.h"
#include "common/utf8.h"
#include "common/written_text.h"
#include "os/paths.h"
#include "cli/logs_tail.h"
#include "cli/rule_write.h"
#include "cli/service.h"
#include "render/render.h"
#include "tui/preview.h"
#include "tui/session.h"

namespace quarnel::cli {

namespace {

// The desktop application's version over the control pipe, or why there is
// none. The probe's failures are never shown as errors; they only choose
// the words of the "app" line.
std::expected<std::string, transport::FailureCause> probe_app_version() {
  auto session = transport::open_control_session();
  if (!session) return std::unexpected(session.error().cause);
  if (auto* ack = std::get_if<wire::server::HandshakeAck>(&session->reply)) return ack->app_version;
  return std::unexpected(transport::FailureCause::other);
}

// The "app" line without a version. A firewall that is running but busy,
// refusing this user or silent is not called "not running".
std::string_view unknown_app_text(transport::FailureCause cause) {
  switch (cause) {
    case transport::FailureCause::busy:
      return "unknown (Quarnel is running, but its control pipe stayed busy — try again)";
    case transport::FailureCause::access_denied:
      return "unknown (Quarnel is running, but its control pipe denied access — run elevated)";
    case transport::FailureCause::timed_out:
      return "unknown (the control pipe accepted the connection but did not answer)";
    default:
      return "unknown (Quarnel not running / control pipe unreachable)";
  }
}

// What `version --json` prints, in this key order.
struct VersionReport {
  std::optional<std::string> app;  // null when no firewall answered
  std::string_view cli = cli_version;
  bool control_pipe_reachable = false;
  std::uint32_t proto = transport::control_proto;
};

const common::RecordSpec<VersionReport>& record_spec(common::Tag<VersionReport>) {
  using R = VersionReport;
  static const auto spec = common::RecordSpec<R>("VersionReport")
                               .field("app", &R::app)
                               .field<common::WrittenText>("cli", &R::cli)
                               .field("control_pipe_reachable", &R::control_pipe_reachable)
                               .field("proto", &R::proto);
  return spec;
}

std::string status_health_lines(const nlohmann::json& status) {
  std::vector<std::string> lines;
  for (auto line : {render::render_interception_line(status), render::render_narration_line(status),
                    render::render_conservation_line(status)})
    if (line) lines.push_back(std::move(*line));
  if (lines.empty()) return {};
  // The table ends in its own newline and the reply's line feed follows it:
  // that makes the one empty line before these.
  return fmt::format("{}\n", fmt::join(lines, "\n"));
}

}  // namespace

StdConsole::StdConsole() : terminal_(::isatty(STDOUT_FILENO) == 1) {}

void StdConsole::out(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && out_error_ == 0) out_error_ = errno ? errno : EIO;
}
void StdConsole::err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}
bool StdConsole::flush() {
  if (std::fflush(stdout) != 0 && out_error_ == 0) out_error_ = errno ? errno : EIO;
  if (std::ferror(stdout) && out_error_ == 0) out_error_ = EIO;
  return out_error_ == 0;
}

CliError output_write_error(int os_code) {
  return CliError("cannot write to standard output: " + transport::os_error_text(os_code));
}

bool sleep_for_watch(std::chrono::seconds period) {
  std::this_thread::sleep_for(period);
  return true;
}

CommandResult run_version_command(Console& console, bool json) {
  const auto app = probe_app_version();
  if (json) {
    VersionReport report;
    if (app) report.app = common::utf8_lossy(*app);
    report.control_pipe_reachable = app.has_value();
    console.out(common::write_json(report, common::JsonWriter::Style::pretty) + "\n");
    return {};
  }
  console.out(fmt::format("quarnel-cli {}\n", cli_version));
  console.out(fmt::format("proto       {}\n", transport::control_proto));
  if (app)
    console.out(fmt::format("app         {} (control pipe reachable)\n", *app));
  else
    console.out(fmt::format("app         {}\n", unknown_app_text(app.error())));
  return {};
}

CommandResult run_read_command(Console& console, const wire::ClientMsg& request, const ReadArgs& args, bool quiet,
                               const WatchSleep& sleep, const transport::BusyRetry& timing) {
  const bool json = args.format.json_output();
  if (!args.watch) {
    const bool health = !json && std::holds_alternative<wire::client::Status>(request);
    auto data = transport::query_control_pipe(request, timing);
    if (!data) return std::unexpected(std::move(data.error()));
    console.out(render::render_reply(*data, json) + "\n");
    if (health) console.out(status_health_lines(*data));
    return {};
  }
  const std::uint64_t period = *args.watch == 0 ? 1 : *args.watch;
  // The pause is held in signed seconds: a period past their range (the
  // option takes any 64-bit value) waits the longest pause there is, rather
  // than wrapping to a negative one that would not wait at all and poll the
  // pipe in a tight loop.
  const auto pause =
      std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(
          period, static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max()))));
  // Into a file or a pipe the frames follow one another: no screen control,
  // and in JSON form no header either, so the output stays data only.
  const bool terminal = console.is_terminal();
  const bool header = !quiet && (terminal || !json);
  for (;;) {
    if (terminal) console.out("\x1b[2J\x1b[H");
    if (header) console.out(fmt::format("quarnel — refreshing every {}s — Ctrl-C to stop\n\n", period));
    auto data = transport::query_control_pipe(request, timing);
    if (data) {
      // The health lines belong to a single run: a watch shows the record
      // alone, frame after frame.
      console.out(render::render_reply(*data, json) + "\n");
    } else if (data.error().cause == transport::FailureCause::unreachable) {
      console.out("(firewall not running — waiting…)\n");
    } else if (data.error().cause == transport::FailureCause::timed_out) {
      // Running but silent: waited for like an absent firewall, but not
      // reported as one, since its pipe is there and took the request.
      console.out("(firewall not answering — waiting…)\n");
    } else {
      return std::unexpected(std::move(data.error()));
    }
    // A watch whose output is gone (a full disk, a closed pipe) would poll
    // the firewall for nobody: it ends with the write error.
    if (!console.flush()) return std::unexpected(output_write_error(console.out_error()));
    if (!sleep(pause)) return {};
  }
}

CommandResult run_logs_tail(Console& console, const cmd::Logs& logs, bool quiet, LineSink& sink) {
  auto pipe = transport::open_telemetry_pipe();
  if (!pipe) return std::unexpected(std::move(pipe.error()));
  if (!quiet && !logs.format.json_output())
    console.err(fmt::format("# tailing {} (NDJSON) — Ctrl-C to stop\n", os::windows_pipe_name(transport::telemetry_role)));
  // Every way the tail ends is quiet and a success.
  (void)copy_telemetry_lines(*pipe, TailFilter{logs.grep, logs.kind, logs.lines}, sink);
  return {};
}

int run_command(Console& console, const Cli& cli) {
  const auto read = [&](wire::ClientMsg request, const ReadArgs& args) {
    return run_read_command(console, request, args, cli.quiet);
  };
  const CommandResult result = std::visit(
      [&](const auto& c) -> CommandResult {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Version>) {
          return run_version_command(console, c.format.json_output());
        } else if constexpr (std::is_same_v<T, cmd::Status>) {
          return read(wire::client::Status{}, c.read);
        } else if constexpr (std::is_same_v<T, cmd::Stats>) {
          return read(wire::client::Stats{}, c.read);
        } else if constexpr (std::is_same_v<T, cmd::Intel>) {
          return read(wire::client::Intel{}, c.read);
        } else if constexpr (std::is_same_v<T, cmd::Rules>) {
          if (!c.command || std::holds_alternative<rules_cmd::List>(*c.command))
            return read(wire::client::Rules{}, c.read);
          return run_rule_write(console, *c.command, cli.quiet);
        } else if constexpr (std::is_same_v<T, cmd::Logs>) {
          FdLineSink sink(STDOUT_FILENO);
          return run_logs_tail(console, c, cli.quiet, sink);
        } else if constexpr (std::is_same_v<T, cmd::Service>) {
          return run_service_command(system_service_host(), c.command);
        } else if constexpr (std::is_same_v<T, cmd::Completions>) {
          console.out(generate_completions(build_cli_command(), c.shell, "quarnel"));
          if (!console.flush())
            return std::unexpected(CliError("failed to write the completion script: " +
                                            transport::os_error_text(console.out_error())));
          return {};
        } else if constexpr (std::is_same_v<T, cmd::Man>) {
          console.out(generate_man_page(build_cli_command()));
          if (!console.flush()) return std::unexpected(CliError(transport::os_error_text(console.out_error())));
          return {};
        } else {
          if (!c.preview) return tui::run_tui();
          console.out(tui::render_tui_preview());
          return {};
        }
      },
      cli.command);
  // Output that never reached its destination is a failure, as in any
  // well-behaved filter: `quarnel status > /dev/full` must not exit 0.
  const bool written = console.flush();
  if (result && !written) {
    console.err("quarnel: " + output_write_error(console.out_error()).message + "\n");
    return 1;
  }
  if (result) return 0;
  console.err("quarnel: " + result.error().message + "\n");
  return result.error().code;
}

int run_cli(int argc, char** argv) {
  // A reader that went away shows as a failed write (EPIPE), which each
  // command handles, instead of a signal that ends the process unexplained.
  std::signal(SIGPIPE, SIG_IGN);
  const Cli cli = parse_cli(argc, argv);
  StdConsole console;
  return run_command(console, cli);
}

}  // namespace quarnel::cli
