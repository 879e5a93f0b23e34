// A declarative command-line definition and the parser that reads it.
//
// One definition (a tree of commands, each with its arguments) drives
// everything the operator sees of the command line: parsing, the help and
// version texts, the usage-error reports and their exit status, the shell
// completion scripts and the man page. Keeping them in one tree means a new
// option cannot be parsed without also being documented and completed.
//
// The parser follows the conventions scripts expect of a modern command line:
// `--name value` and `--name=value`, `-n5` and `-n 5`, "--" ending the
// options, `-h`/`--help` everywhere, `-V`/`--version` on the top command, a
// `help` subcommand wherever there are subcommands. An argument marked
// global is accepted after the command that declares it and after any of its
// subcommands; every other argument only after its own command's name and
// before any subcommand. Usage errors are reported on standard error with the
// usage line and exit status 2; help and version go to standard output with
// status 0.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarnel::cli {

// What help, completions and the man page say of the `help` subcommand every
// command with subcommands has.
inline constexpr std::string_view help_subcommand_about = "Print this message or the help of the given subcommand(s)";

enum class ArgKind : std::uint8_t { flag, option, positional };
enum class ValueKind : std::uint8_t { text, u64, u16, choice };

struct ArgDef {
  std::string id;          // the field the value fills
  std::string long_name;   // without "--"; empty for a positional
  char short_name = 0;     // 0: none
  std::string value_name;  // "FORMAT"; the id in capitals for a positional
  ArgKind kind = ArgKind::flag;
  ValueKind value = ValueKind::text;
  std::vector<std::string> choices;  // ValueKind::choice, in the order help lists them
  std::optional<std::string> default_value;
  bool required = false;
  bool global = false;
  std::string conflicts_with;  // id of an argument of the same command
  std::string help;
};

struct CommandDef {
  std::string name;
  std::string about;
  std::string long_about;  // shown by --help and the man page when not empty
  std::string version;     // the top command's
  // The top command's man page: the date of this version ("YYYY-MM-DD"),
  // and its EXIT STATUS section, one (status, meaning) per entry.
  std::string date;
  std::vector<std::pair<std::string, std::string>> exit_statuses;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  bool subcommand_required = false;
  // Nothing at all after the command's name prints its help on standard
  // error (status 2) instead of an error message.
  bool help_when_empty = false;
};

// One command level of a successful parse: the values given at it.
struct MatchedLevel {
  const CommandDef* command = nullptr;
  std::map<std::string, std::vector<std::string>> values;  // id → values as given (a flag: one "true")
};

// The path of commands the arguments named, outermost first, with their values.
struct ParsedArgs {
  std::vector<MatchedLevel> levels;

  // The value of `id` as the command at `level` sees it: given at that level
  // or, for a global argument, at any deeper one (the deepest wins); else its
  // default.
  std::optional<std::string> value(std::size_t level, const std::string& id) const;
  bool flag(std::size_t level, const std::string& id) const;
  // Whether the argument was given explicitly at or below `level`.
  bool given(std::size_t level, const std::string& id) const;
  // The name of the subcommand chosen below `level`, if any.
  std::optional<std::string> subcommand(std::size_t level) const;
};

// What the parser ends with when it does not hand back parsed arguments:
// the text for each stream and the process's exit status.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

std::variant<ParsedArgs, ParseExit> parse_args(const CommandDef& top, std::span<const std::string> args);

// A usage error report as the parser writes it, for failures found after a
// successful parse (status 2).
ParseExit usage_error(const CommandDef& top, std::span<const CommandDef* const> path, const std::string& message);

// Help texts: the short (-h) or long (--help) form for the command at the end
// of `path` (outermost first).
std::string render_help(std::span<const CommandDef* const> path, bool long_form);
// "quarnel rules add [OPTIONS] --name <NAME> --action <ACTION>"
std::string render_usage(std::span<const CommandDef* const> path);

// The arguments a command accepts: its own, then the global ones of the
// commands above it, outermost last.
std::vector<const ArgDef*> accepted_args(std::span<const CommandDef* const> path);

// "--format <FORMAT>", "--json", "<ID>": how reports and help name an argument.
std::string arg_display(const ArgDef& arg);

}  // namespace quarnel::cli
