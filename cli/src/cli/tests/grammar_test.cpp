#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "cli/generators.h"
#include "cli/grammar.h"
#include "common/testing/scratch.h"
#include "os/process.h"

namespace quarnel::cli {
namespace {

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::variant<Cli, ParseExit> parse(const std::string& line) { return parse_cli_args(words(line)); }

cmd::Rules rules(std::optional<RulesCommand> command, ReadArgs read = {}) { return cmd::Rules{std::move(command), read}; }

rules_cmd::Add add(std::string name, RuleActionArg action, std::optional<std::string> domain = {},
                   std::optional<std::uint16_t> port = {}, std::optional<std::string> process = {}) {
  return rules_cmd::Add{std::move(name), action, std::move(domain), port, std::move(process)};
}

ReadArgs read_args(bool json = false, OutputFormat format = OutputFormat::table, std::optional<std::uint64_t> watch = {}) {
  return ReadArgs{FormatArgs{format, json}, watch};
}

TEST(Grammar, AcceptedLines) {
  struct Case {
    const char* line;
    Cli cli;
  };
  const Case cases[] = {
      {"version", {false, cmd::Version{}}},
      {"version --format json", {false, cmd::Version{FormatArgs{OutputFormat::json, false}}}},
      {"--quiet status", {true, cmd::Status{}}},
      {"status --quiet", {true, cmd::Status{}}},
      {"status --json", {false, cmd::Status{read_args(true)}}},
      {"status --format=json", {false, cmd::Status{read_args(false, OutputFormat::json)}}},
      {"status --watch 0", {false, cmd::Status{read_args(false, OutputFormat::table, 0)}}},
      {"stats --watch=18446744073709551615", {false, cmd::Stats{read_args(false, OutputFormat::table, UINT64_MAX)}}},
      {"rules", {false, rules(std::nullopt)}},
      {"rules list", {false, rules(rules_cmd::List{})}},
      {"rules list --quiet --json", {true, rules(rules_cmd::List{}, read_args(true))}},
      {"rules --watch 5 list", {false, rules(rules_cmd::List{}, read_args(false, OutputFormat::table, 5))}},
      {"rules add --name x --action allow", {false, rules(add("x", RuleActionArg::allow))}},
      {"rules add --name x --action block --port 65535 --domain ads.example --process C:\\a\\*.exe",
       {false, rules(add("x", RuleActionArg::block, "ads.example", 65535, "C:\\a\\*.exe"))}},
      {"rules delete r-1", {false, rules(rules_cmd::Delete{"r-1"})}},
      {"rules enable -- -odd-id", {false, rules(rules_cmd::Enable{"-odd-id"})}},
      {"rules disable r-1", {false, rules(rules_cmd::Disable{"r-1"})}},
      {"intel", {false, cmd::Intel{}}},
      {"logs", {false, cmd::Logs{}}},
      {"logs --kind packet -n5 tail --json",
       {false, cmd::Logs{LogsCommand::tail, FormatArgs{OutputFormat::table, true}, std::nullopt, "packet", 5}}},
      {"logs --grep x --lines 3", {false, cmd::Logs{std::nullopt, FormatArgs{}, "x", std::nullopt, 3}}},
      {"logs -n 7", {false, cmd::Logs{std::nullopt, FormatArgs{}, std::nullopt, std::nullopt, 7}}},
      {"service uninstall", {false, cmd::Service{ServiceCommand::uninstall}}},
      {"completions powershell", {false, cmd::Completions{CompletionShell::powershell}}},
      {"man", {false, cmd::Man{}}},
      {"tui --preview", {false, cmd::Tui{true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse(c.line);
    ASSERT_TRUE(std::holds_alternative<Cli>(got)) << std::get<ParseExit>(got).err;
    EXPECT_EQ(std::get<Cli>(got), c.cli);
  }
  // The effective format: either switch.
  EXPECT_TRUE(std::get<cmd::Status>(std::get<Cli>(parse("status --json")).command).read.format.json_output());
  EXPECT_FALSE(std::get<cmd::Status>(std::get<Cli>(parse("status")).command).read.format.json_output());
}

TEST(Grammar, UsageErrorsExitWithTwo) {
  struct Case {
    const char* line;
    const char* message;  // the report's first lines, after "error: "
    const char* usage;
  };
  const Case cases[] = {
      {"--quiet",
       "'quarnel' requires a subcommand but one was not provided\n  [subcommands: version, status, rules, stats, intel, "
       "logs, service, completions, man, tui, help]",
       "quarnel [OPTIONS] <COMMAND>"},
      {"status --json --format table", "the argument '--json' cannot be used with '--format <FORMAT>'",
       "quarnel status [OPTIONS]"},
      {"status --format JSON", "invalid value 'JSON' for '--format <FORMAT>'\n  [possible values: table, json]",
       "quarnel status [OPTIONS]"},
      {"rules list --watch 2", "unexpected argument '--watch' found", "quarnel rules list [OPTIONS]"},
      {"logs tail --grep x", "unexpected argument '--grep' found", "quarnel logs tail [OPTIONS]"},
      {"--json status", "unexpected argument '--json' found",
       "quarnel [OPTIONS] <COMMAND>"},
      {"rules add --name x --action allow --port 65536",
       "invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535",
       "quarnel rules add [OPTIONS] --name <NAME> --action <ACTION>"},
      {"rules add --name x --action allow --port -1", "a value is required for '--port <PORT>' but none was supplied",
       "quarnel rules add [OPTIONS] --name <NAME> --action <ACTION>"},
      {"rules add --name x --action Allow",
       "invalid value 'Allow' for '--action <ACTION>'\n  [possible values: block, allow]\n\n  tip: a similar value "
       "exists: 'allow'",
       "quarnel rules add [OPTIONS] --name <NAME> --action <ACTION>"},
      {"rules add --name x --action permit", "invalid value 'permit' for '--action <ACTION>'\n  [possible values: block, "
                                             "allow]",
       "quarnel rules add [OPTIONS] --name <NAME> --action <ACTION>"},
      {"rules add --name x", "the following required arguments were not provided:\n  --action <ACTION>",
       "quarnel rules add [OPTIONS] --name <NAME> --action <ACTION>"},
      {"rules delete", "the following required arguments were not provided:\n  <ID>", "quarnel rules delete [OPTIONS] <ID>"},
      {"completions", "the following required arguments were not provided:\n  <SHELL>",
       "quarnel completions [OPTIONS] <SHELL>"},
      {"completions tcsh",
       "invalid value 'tcsh' for '<SHELL>'\n  [possible values: bash, elvish, fish, powershell, zsh]\n\n  tip: a similar "
       "value exists: 'zsh'",
       "quarnel completions [OPTIONS] <SHELL>"},
      {"status --watch", "a value is required for '--watch <SECS>' but none was supplied", "quarnel status [OPTIONS]"},
      {"status --watch x", "invalid value 'x' for '--watch <SECS>': invalid digit found in string",
       "quarnel status [OPTIONS]"},
      {"status --watch 18446744073709551616",
       "invalid value '18446744073709551616' for '--watch <SECS>': number too large to fit in target type",
       "quarnel status [OPTIONS]"},
      {"status --json --json", "the argument '--json' cannot be used multiple times", "quarnel status [OPTIONS]"},
      {"status --json=1", "unexpected value '1' for '--json' found; no more were expected", "quarnel status [OPTIONS]"},
      {"statsu", "unrecognized subcommand 'statsu'\n\n  tip: a similar subcommand exists: 'status'",
       "quarnel [OPTIONS] <COMMAND>"},
      {"service --quiet",
       "'quarnel service' requires a subcommand but one was not provided\n  [subcommands: status, start, stop, install, "
       "uninstall, help]",
       "quarnel service [OPTIONS] <COMMAND>"},
      {"status -V", "unexpected argument '-V' found", "quarnel status [OPTIONS]"},
      {"rules delete a b", "unexpected argument 'b' found", "quarnel rules delete [OPTIONS] <ID>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parse(c.line);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(got));
    const auto& exit = std::get<ParseExit>(got);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err, fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", c.message, c.usage));
  }
  // Arguments that are not UTF-8.
  const std::vector<std::string> bad{"status", "--format", "\xff"};
  auto got = parse_cli_args(bad);
  ASSERT_TRUE(std::holds_alternative<ParseExit>(got));
  EXPECT_EQ(std::get<ParseExit>(got).status, 2);
  EXPECT_TRUE(std::get<ParseExit>(got).err.starts_with("error: invalid UTF-8 was detected in one or more arguments"));
}

TEST(Grammar, HelpAndVersion) {
  const auto exit_of = [](const std::string& line) { return std::get<ParseExit>(parse(line)); };
  // Nothing at all, and `service` alone: help on standard error, status 2.
  for (const char* line : {"", "service"}) {
    SCOPED_TRACE(line);
    const auto e = exit_of(line);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_TRUE(e.err.find("\nUsage: quarnel") != std::string::npos) << e.err;
  }
  EXPECT_EQ(exit_of("").err.substr(0, 46), "Command-line client for the Quarnel firewall\n\n");

  const auto version = exit_of("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quarnel 0.1.0-beta.1\n");
  EXPECT_EQ(exit_of("-V").out, "quarnel 0.1.0-beta.1\n");

  const auto long_help = exit_of("--help");
  EXPECT_EQ(long_help.status, 0);
  EXPECT_TRUE(long_help.out.starts_with(
      "Command-line client for the Quarnel firewall.\n\n"
      "Read commands connect to the control pipe (\\\\.\\pipe\\quarnel-control, proto:1)\n"
      "and print engine state. `rules add/delete/enable/disable` connect to the\n"
      "separate authenticated write pipe (\\\\.\\pipe\\quarnel-control-rw, proto:2) --\n"
      "this needs the quarnel-engine-service daemon running (not the in-process\n"
      "engine) and works WITHOUT elevation. Every read command supports --json\n"
      "(the stable automation contract) / --format=table|json, and --watch SECS\n"
      "for a refreshing view.\n\n"
      "Exit codes: 0 ok · 2 firewall not running (pipe unreachable) · 5 pipe access\n"
      "denied · 1 other error.\n\nUsage: quarnel [OPTIONS] <COMMAND>\n"));
  EXPECT_NE(long_help.out.find("  -h, --help     Print help (see a summary with '-h')\n"), std::string::npos);
  const auto short_help = exit_of("-h");
  EXPECT_NE(short_help.out.find("  -h, --help     Print help (see more with '--help')\n"), std::string::npos);
  EXPECT_EQ(short_help.out.find("Exit codes"), std::string::npos);

  const auto status_help = exit_of("status -h");
  EXPECT_EQ(status_help.out,
            "Engine status — mode, data source, live counters\n\n"
            "Usage: quarnel status [OPTIONS]\n\n"
            "Options:\n"
            "      --format <FORMAT>  Output format. `json` is the stable automation contract; `table` is "
            "human-readable [default: table] [possible values: table, json]\n"
            "      --json             Shorthand for `--format=json`\n"
            "      --watch <SECS>     Repoll every SECS seconds, clearing the screen between frames. Ctrl-C to stop\n"
            "      --quiet            Suppress human chrome (headers / notes) — emit data only. Scripting-friendly\n"
            "  -h, --help             Print help\n");
  // `help` names the command whose help it prints.
  const auto help_add = exit_of("help rules add");
  EXPECT_EQ(help_add.status, 0);
  EXPECT_TRUE(help_add.out.starts_with("[write API] Add a rule."));
  EXPECT_NE(help_add.out.find("Usage: quarnel rules add [OPTIONS] --name <NAME> --action <ACTION>\n"), std::string::npos);
  EXPECT_EQ(exit_of("help nope").status, 2);
  const auto logs_help = exit_of("logs --help");
  EXPECT_TRUE(logs_help.out.starts_with(
      "Live telemetry feed from the engine pipe (\\\\.\\pipe\\quarnel-engine).\n\nNDJSON event stream — needs the "
      "daemon/engine running; prints a clear message and exits 2 if the pipe is absent. Supports --grep / --kind / "
      "-n.\n"));
  EXPECT_NE(logs_help.out.find("  -n, --lines <N>        Stop after N emitted lines (default: follow forever)\n"),
            std::string::npos);
}

// Each generated script passes its shell's own syntax check.
TEST(Generators, CompletionScriptsParse) {
  const CommandDef top = build_cli_command();
  common::testing::ScratchDir dir;
  os::PosixProcessRunner runner;
  struct Check {
    CompletionShell shell;
    std::vector<std::string> command;  // the script's path is appended
  };
  const Check checks[] = {
      {CompletionShell::bash, {"bash", "-n"}},
      {CompletionShell::zsh, {"zsh", "-n"}},
      {CompletionShell::fish, {"fish", "--no-execute"}},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.command[0]);
    const std::string script = generate_completions(top, c.shell, "quarnel");
    const auto file = dir / (c.command[0] + ".completion");
    common::testing::write_text_file(file, script);
    auto argv = c.command;
    argv.push_back(file.string());
    auto ran = runner.run(argv);
    ASSERT_TRUE(ran) << ran.error().message << " (scripts/bootstrap installs the shells)";
    EXPECT_EQ(ran->exit_code, 0) << ran->err;
    EXPECT_NE(script.find("quarnel"), std::string::npos);
  }
  // Every command word is offered somewhere in each script.
  for (auto shell : {CompletionShell::bash, CompletionShell::elvish, CompletionShell::fish, CompletionShell::powershell,
                     CompletionShell::zsh}) {
    const std::string script = generate_completions(top, shell, "quarnel");
    for (const char* word : {"uninstall", "preview", "watch", "lines", "powershell", "disable"})
      EXPECT_NE(script.find(word), std::string::npos) << word << " in shell " << static_cast<int>(shell);
  }
  const std::string ps = generate_completions(top, CompletionShell::powershell, "quarnel");
  EXPECT_NE(ps.find("Register-ArgumentCompleter -Native -CommandName 'quarnel'"), std::string::npos);
  // A quote in a help text cannot end PowerShell's string early.
  EXPECT_NE(ps.find("the engine''s \"global\" sentinel"), std::string::npos);
}

TEST(Generators, ManPageRenders) {
  const std::string page = generate_man_page(build_cli_command());
  EXPECT_TRUE(page.starts_with(".TH quarnel 1 \"2026\\-12\\-16\" \"quarnel 0.1.0\\-beta.1\"\n")) << page.substr(0, 80);
  // Every status of the exit-code contract has its entry, before the version.
  const auto exit_status = page.find(".SH EXIT STATUS\n");
  ASSERT_NE(exit_status, std::string::npos);
  EXPECT_LT(exit_status, page.find(".SH VERSION\n"));
  for (const char* status : {"0", "1", "2", "5"})
    EXPECT_NE(page.find(std::string(".TP\n\\fB") + status + "\\fR\n", exit_status), std::string::npos) << status;
  common::testing::ScratchDir dir;
  common::testing::write_text_file(dir / "quarnel.1", page);
  os::PosixProcessRunner runner;
  auto ran = runner.run({"env", "MANWIDTH=100", "man", "-l", "-P", "cat", (dir / "quarnel.1").string()});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0) << ran->err;
  EXPECT_EQ(ran->err, "");
  for (const char* text : {"Command-line client for the Quarnel firewall", "quarnel rules add", "[default: table]",
                           "--preview", "v0.1.0-beta.1", "EXIT STATUS", "Access to a pipe was denied.", "2026-12-16"})
    EXPECT_NE(ran->out.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace quarnel::cli
