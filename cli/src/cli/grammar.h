// The command line of `quarnel`: its definition and the record parsing gives.
//
// build_cli_command() is the single source of the parse, the help, the shell
// completions and the man page; map_cli() turns a parse into `Cli`, the
// typed record the dispatcher runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "cli/command_def.h"

namespace quarnel::cli {

inline constexpr std::string_view cli_version = "0.1.0-beta.1";
// The date of that version, shown in the man page's title line; it moves
// with cli_version.
inline constexpr std::string_view cli_version_date = "2026-12-16";

enum class OutputFormat : std::uint8_t { table, json };
enum class RuleActionArg : std::uint8_t { block, allow };
enum class CompletionShell : std::uint8_t { bash, elvish, fish, powershell, zsh };

struct FormatArgs {
  OutputFormat format = OutputFormat::table;
  bool json = false;
  // JSON when either says so.
  bool json_output() const { return json || format == OutputFormat::json; }
  bool operator==(const FormatArgs&) const = default;
};

struct ReadArgs {
  FormatArgs format;
  std::optional<std::uint64_t> watch;
  bool operator==(const ReadArgs&) const = default;
};

namespace rules_cmd {
struct List {
  bool operator==(const List&) const = default;
};
struct Add {
  std::string name;
  RuleActionArg action = RuleActionArg::block;
  std::optional<std::string> domain;
  std::optional<std::uint16_t> port;
  std::optional<std::string> process;
  bool operator==(const Add&) const = default;
};
struct Delete {
  std::string id;
  bool operator==(const Delete&) const = default;
};
struct Enable {
  std::string id;
  bool operator==(const Enable&) const = default;
};
struct Disable {
  std::string id;
  bool operator==(const Disable&) const = default;
};
}  // namespace rules_cmd
using RulesCommand = std::variant<rules_cmd::List, rules_cmd::Add, rules_cmd::Delete, rules_cmd::Enable, rules_cmd::Disable>;

enum class LogsCommand : std::uint8_t { tail };
enum class ServiceCommand : std::uint8_t { status, start, stop, install, uninstall };

namespace cmd {
struct Version {
  FormatArgs format;
  bool operator==(const Version&) const = default;
};
struct Status {
  ReadArgs read;
  bool operator==(const Status&) const = default;
};
struct Rules {
  std::optional<RulesCommand> command;
  ReadArgs read;
  bool operator==(const Rules&) const = default;
};
struct Stats {
  ReadArgs read;
  bool operator==(const Stats&) const = default;
};
struct Intel {
  ReadArgs read;
  bool operator==(const Intel&) const = default;
};
struct Logs {
  std::optional<LogsCommand> command;
  FormatArgs format;
  std::optional<std::string> grep;
  std::optional<std::string> kind;
  std::optional<std::uint64_t> lines;
  bool operator==(const Logs&) const = default;
};
struct Service {
  ServiceCommand command = ServiceCommand::status;
  bool operator==(const Service&) const = default;
};
struct Completions {
  CompletionShell shell = CompletionShell::bash;
  bool operator==(const Completions&) const = default;
};
struct Man {
  bool operator==(const Man&) const = default;
};
struct Tui {
  bool preview = false;
  bool operator==(const Tui&) const = default;
};
}  // namespace cmd
using Commands = std::variant<cmd::Version, cmd::Status, cmd::Rules, cmd::Stats, cmd::Intel, cmd::Logs, cmd::Service,
                              cmd::Completions, cmd::Man, cmd::Tui>;

struct Cli {
  bool quiet = false;
  Commands command;
  bool operator==(const Cli&) const = default;
};

CommandDef build_cli_command();

// A parse as the record, or the usage error that mapping found.
std::variant<Cli, ParseExit> map_cli(const CommandDef& top, const ParsedArgs& parsed);

// Parses the arguments after the program name: the record, or what to print
// and the status to end with (help, version, usage errors).
std::variant<Cli, ParseExit> parse_cli_args(std::span<const std::string> args);

// The process's entry to the above: prints and exits instead of returning
// when the line asks for help or the version or holds a usage error.
Cli parse_cli(int argc, char** argv);

}  // namespace quarnel::cli
