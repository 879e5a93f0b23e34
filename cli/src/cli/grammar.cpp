#include "cli/grammar.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/ascii.h"

namespace quarnel::cli {

namespace {

ArgDef flag(std::string id, std::string help, bool global = false) {
  ArgDef a;
  a.long_name = id;
  a.id = std::move(id);
  a.kind = ArgKind::flag;
  a.help = std::move(help);
  a.global = global;
  return a;
}

ArgDef option(std::string id, std::string value_name, ValueKind value, std::string help) {
  ArgDef a;
  a.long_name = id;
  a.id = std::move(id);
  a.kind = ArgKind::option;
  a.value_name = std::move(value_name);
  a.value = value;
  a.help = std::move(help);
  return a;
}

ArgDef positional(std::string id, std::string value_name, std::string help = {}) {
  ArgDef a;
  a.id = std::move(id);
  a.kind = ArgKind::positional;
  a.value_name = std::move(value_name);
  a.required = true;
  a.help = std::move(help);
  return a;
}

// --format and --json, global within the command that declares them.
void add_format_args(std::vector<ArgDef>& args) {
  ArgDef format = option("format", "FORMAT", ValueKind::choice,
                         "Output format. `json` is the stable automation contract; `table` is human-readable");
  format.choices = {"table", "json"};
  format.default_value = "table";
  format.global = true;
  args.push_back(std::move(format));
  ArgDef json = flag("json", "Shorthand for `--format=json`", true);
  json.conflicts_with = "format";
  args.push_back(std::move(json));
}

void add_read_args(std::vector<ArgDef>& args) {
  add_format_args(args);
  args.push_back(option("watch", "SECS", ValueKind::u64,
                        "Repoll every SECS seconds, clearing the screen between frames. Ctrl-C to stop"));
}

CommandDef command(std::string name, std::string about) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  return c;
}

}  // namespace

CommandDef build_cli_command() {
  CommandDef top = command("quarnel", "Command-line client for the Quarnel firewall");
  top.version = std::string(cli_version);
  top.date = std::string(cli_version_date);
  // The same contract as the long description's last line, for scripts
  // that read the man page.
  top.exit_statuses = {
      {"0", "Success."},
      {"1", "Any other error: a busy pipe, a failed handshake or request, an error reply from the firewall, a failed "
            "service command, or output that could not be written."},
      {"2", "The firewall is not running (a pipe is unreachable), or the command line could not be parsed."},
      {"5", "Access to a pipe was denied."},
  };
  top.long_about =
      "Command-line client for the Quarnel firewall.\n"
      "\n"
      "Read commands connect to the control pipe (\\\\.\\pipe\\quarnel-control, proto:1)\n"
      "and print engine state. `rules add/delete/enable/disable` connect to the\n"
      "separate authenticated write pipe (\\\\.\\pipe\\quarnel-control-rw, proto:2) --\n"
      "this needs the quarnel-engine-service daemon running (not the in-process\n"
      "engine) and works WITHOUT elevation. Every read command supports --json\n"
      "(the stable automation contract) / --format=table|json, and --watch SECS\n"
      "for a refreshing view.\n"
      "\n"
      "Exit codes: 0 ok \u00b7 2 firewall not running (pipe unreachable) \u00b7 5 pipe access\n"
      "denied \u00b7 1 other error.";
  top.subcommand_required = true;
  top.help_when_empty = true;
  top.args.push_back(flag("quiet", "Suppress human chrome (headers / notes) — emit data only. Scripting-friendly", true));

  CommandDef version = command("version", "Print the CLI + protocol version (and the app version if Quarnel is running)");
  add_format_args(version.args);
  top.subcommands.push_back(std::move(version));

  CommandDef status = command("status", "Engine status — mode, data source, live counters");
  add_read_args(status.args);
  top.subcommands.push_back(std::move(status));

  CommandDef rules = command("rules", "User rules (alias: `rules list`)");
  add_read_args(rules.args);
  rules.subcommands.push_back(command("list", "List the current user rules (default)"));
  {
    CommandDef add = command("add",
                             "[write API] Add a rule. Needs the separate quarnel-engine-service daemon running (not the "
                             "in-process engine) — see `quarnel service status`");
    ArgDef name = option("name", "NAME", ValueKind::text, "Human-readable rule name");
    name.required = true;
    add.args.push_back(std::move(name));
    ArgDef action = option("action", "ACTION", ValueKind::choice, "Verdict the rule enforces");
    action.choices = {"block", "allow"};
    action.required = true;
    add.args.push_back(std::move(action));
    add.args.push_back(option("domain", "DOMAIN", ValueKind::text,
                              "Domain to match (default: any — the engine's \"global\" sentinel)"));
    add.args.push_back(option("port", "PORT", ValueKind::u16, "Destination port to match (default: any)"));
    add.args.push_back(option("process", "PROCESS", ValueKind::text, "Process-path glob to match (default: any)"));
    rules.subcommands.push_back(std::move(add));
  }
  for (const auto& [name, about] : {std::pair{"delete", "[write API] Delete a rule by id"},
                                    std::pair{"enable", "[write API] Activate a rule by id"},
                                    std::pair{"disable", "[write API] Deactivate a rule by id"}}) {
    CommandDef c = command(name, about);
    c.args.push_back(positional("id", "ID"));
    rules.subcommands.push_back(std::move(c));
  }
  top.subcommands.push_back(std::move(rules));

  CommandDef stats = command("stats", "Engine stats — totals (events / blocked / allowed)");
  add_read_args(stats.args);
  top.subcommands.push_back(std::move(stats));

  CommandDef intel = command("intel", "Threat-intel feed stats");
  add_read_args(intel.args);
  top.subcommands.push_back(std::move(intel));

  CommandDef logs = command("logs", "Live telemetry feed from the engine pipe (\\\\.\\pipe\\quarnel-engine)");
  logs.long_about =
      "Live telemetry feed from the engine pipe (\\\\.\\pipe\\quarnel-engine).\n"
      "\n"
      "NDJSON event stream — needs the daemon/engine running; prints a clear message and exits 2 if the pipe is absent. "
      "Supports --grep / --kind / -n.";
  add_format_args(logs.args);
  logs.args.push_back(option("grep", "PATTERN", ValueKind::text, "Only emit lines containing this substring"));
  logs.args.push_back(
      option("kind", "KIND", ValueKind::text, "Only emit frames of this envelope kind (e.g. packet, engine-stats, hb)"));
  {
    ArgDef lines = option("lines", "N", ValueKind::u64, "Stop after N emitted lines (default: follow forever)");
    lines.short_name = 'n';
    logs.args.push_back(std::move(lines));
  }
  logs.subcommands.push_back(command("tail", "Follow the live event stream until interrupted (default)"));
  top.subcommands.push_back(std::move(logs));

  CommandDef service = command("service", "Manage the QuarnelEngineService via sc.exe (needs the service installed + admin)");
  service.subcommand_required = true;
  service.help_when_empty = true;
  service.subcommands.push_back(command("status", "Show the service state (sc.exe query)"));
  service.subcommands.push_back(command("start", "Start the service (sc.exe start)"));
  service.subcommands.push_back(command("stop", "Stop the service (sc.exe stop)"));
  service.subcommands.push_back(command("install", "Register the service (sc.exe create) — engine build only"));
  service.subcommands.push_back(command("uninstall", "Stop + remove the service (sc.exe stop, then sc.exe delete)"));
  top.subcommands.push_back(std::move(service));

  CommandDef completions = command("completions", "Print a shell completion script for the given shell (to stdout)");
  {
    ArgDef shell = positional("shell", "SHELL", "Target shell");
    shell.value = ValueKind::choice;
    shell.choices = {"bash", "elvish", "fish", "powershell", "zsh"};
    completions.args.push_back(std::move(shell));
  }
  top.subcommands.push_back(std::move(completions));

  top.subcommands.push_back(command("man", "Print a roff man page for `quarnel` (to stdout)"));

  CommandDef tui = command("tui", "Launch the interactive terminal UI (read-only: dashboard, live feed, rules, status, intel)");
  tui.args.push_back(flag("preview",
                          "Render representative screens to stdout and exit, without entering an interactive terminal "
                          "(for previews / docs / non-TTY environments)"));
  top.subcommands.push_back(std::move(tui));
  return top;
}

// ---- mapping ---------------------------------------------------------------------------

namespace {

// Reads the parse for one command level, turning anything the definition
// should have made impossible into the usage error the mapping reports.
class Mapper {
 public:
  Mapper(const CommandDef& top, const ParsedArgs& parsed) : top_(top), parsed_(parsed) {}

  bool failed() const { return failure_.has_value(); }
  ParseExit failure() const { return *failure_; }

  bool flag(std::size_t level, const std::string& id) {
    if (!declared(level, id)) return false;
    return parsed_.flag(level, id);
  }
  std::optional<std::string> text(std::size_t level, const std::string& id) {
    if (!declared(level, id)) return std::nullopt;
    return parsed_.value(level, id);
  }
  std::string required_text(std::size_t level, const std::string& id) {
    auto v = text(level, id);
    if (!v && !failure_) fail("the following required argument was not provided: " + id);
    return v.value_or(std::string());
  }
  std::optional<std::uint64_t> number(std::size_t level, const std::string& id) {
    auto v = text(level, id);
    if (!v) return std::nullopt;
    // The parser has checked the text already.
    std::uint64_t n = 0;
    if (common::parse_unsigned_decimal(*v, UINT64_MAX, n)) return std::nullopt;
    return n;
  }
  FormatArgs format_args(std::size_t level) {
    FormatArgs f;
    f.json = flag(level, "json");
    f.format = required_text(level, "format") == "json" ? OutputFormat::json : OutputFormat::table;
    return f;
  }
  ReadArgs read_args(std::size_t level) {
    ReadArgs r;
    r.format = format_args(level);
    r.watch = number(level, "watch");
    return r;
  }
  void fail(const std::string& message) {
    if (failure_) return;
    std::vector<const CommandDef*> path;
    for (const auto& l : parsed_.levels) path.push_back(l.command);
    failure_ = usage_error(top_, path, message);
  }

 private:
  bool declared(std::size_t level, const std::string& id) {
    for (std::size_t l = 0; l <= level && l < parsed_.levels.size(); ++l)
      for (const auto& a : parsed_.levels[l].command->args)
        if (a.id == id && (l == level || a.global)) return true;
    fail("the following required argument was not provided: " + id);
    return false;
  }

  const CommandDef& top_;
  const ParsedArgs& parsed_;
  std::optional<ParseExit> failure_;
};

}  // namespace

std::variant<Cli, ParseExit> map_cli(const CommandDef& top, const ParsedArgs& parsed) {
  Mapper m(top, parsed);
  Cli cli;
  cli.quiet = m.flag(0, "quiet");
  const auto name = parsed.subcommand(0);
  if (!name) {
    m.fail("a subcommand is required but one was not provided");
    return m.failure();
  }
  const auto sub = parsed.subcommand(1);
  if (*name == "version") {
    cli.command = cmd::Version{m.format_args(1)};
  } else if (*name == "status") {
    cli.command = cmd::Status{m.read_args(1)};
  } else if (*name == "stats") {
    cli.command = cmd::Stats{m.read_args(1)};
  } else if (*name == "intel") {
    cli.command = cmd::Intel{m.read_args(1)};
  } else if (*name == "rules") {
    cmd::Rules rules;
    rules.read = m.read_args(1);
    if (sub == "list") {
      rules.command = rules_cmd::List{};
    } else if (sub == "add") {
      rules_cmd::Add add;
      add.name = m.required_text(2, "name");
      add.action = m.required_text(2, "action") == "allow" ? RuleActionArg::allow : RuleActionArg::block;
      add.domain = m.text(2, "domain");
      if (auto port = m.number(2, "port")) add.port = static_cast<std::uint16_t>(*port);
      add.process = m.text(2, "process");
      rules.command = std::move(add);
    } else if (sub == "delete") {
      rules.command = rules_cmd::Delete{m.required_text(2, "id")};
    } else if (sub == "enable") {
      rules.command = rules_cmd::Enable{m.required_text(2, "id")};
    } else if (sub == "disable") {
      rules.command = rules_cmd::Disable{m.required_text(2, "id")};
    } else if (sub) {
      m.fail("the subcommand '" + *sub + "' wasn't recognized");
    }
    cli.command = std::move(rules);
  } else if (*name == "logs") {
    cmd::Logs logs;
    logs.format = m.format_args(1);
    logs.grep = m.text(1, "grep");
    logs.kind = m.text(1, "kind");
    logs.lines = m.number(1, "lines");
    if (sub == "tail")
      logs.command = LogsCommand::tail;
    else if (sub)
      m.fail("the subcommand '" + *sub + "' wasn't recognized");
    cli.command = std::move(logs);
  } else if (*name == "service") {
    static constexpr std::pair<std::string_view, ServiceCommand> names[] = {
        {"status", ServiceCommand::status},   {"start", ServiceCommand::start}, {"stop", ServiceCommand::stop},
        {"install", ServiceCommand::install}, {"uninstall", ServiceCommand::uninstall}};
    cmd::Service service;
    if (!sub) m.fail("a subcommand is required but one was not provided");
    bool known = false;
    for (const auto& [n, c] : names)
      if (sub == n) {
        service.command = c;
        known = true;
      }
    if (sub && !known) m.fail("the subcommand '" + *sub + "' wasn't recognized");
    cli.command = service;
  } else if (*name == "completions") {
    const std::string shell = m.required_text(1, "shell");
    static constexpr std::pair<std::string_view, CompletionShell> shells[] = {
        {"bash", CompletionShell::bash}, {"elvish", CompletionShell::elvish}, {"fish", CompletionShell::fish},
        {"powershell", CompletionShell::powershell}, {"zsh", CompletionShell::zsh}};
    cmd::Completions completions;
    for (const auto& [n, s] : shells)
      if (shell == n) completions.shell = s;
    cli.command = completions;
  } else if (*name == "man") {
    cli.command = cmd::Man{};
  } else if (*name == "tui") {
    cli.command = cmd::Tui{m.flag(1, "preview")};
  } else {
    m.fail("the subcommand '" + *name + "' wasn't recognized");
  }
  if (m.failed()) return m.failure();
  return cli;
}

std::variant<Cli, ParseExit> parse_cli_args(std::span<const std::string> args) {
  const CommandDef top = build_cli_command();
  auto parsed = parse_args(top, args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  return map_cli(top, std::get<ParsedArgs>(parsed));
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto result = parse_cli_args(args);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(result);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::exit(exit.status);
}

}  // namespace quarnel::cli
