// The dispatcher of the user interface's named commands.
//
// One invocation carries a command name (matched byte for byte), the JSON
// text of its payload object and a reply callback answered exactly once. The
// dispatcher finds the command in the one table below, takes the value of
// the key the command declares ("args" or one of five plain keys) and runs
// the command now (sync) or as a task on the host's runtime (async). A row
// whose command takes a record under "args" names the record; it is read
// before the handler runs, which receives it read, and a value that does not
// read is answered with the argument error. An answer is the JSON text of
// the result (null for nothing) or an error text.
//
// A command whose handler is not part of a build is listed all the same,
// so the user interface never meets "not found" for a real name; it answers
// an error saying the command is not available yet.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/command_host.h"

namespace quarnel::commands {

// JSON text of the result, or the error text the invocation is rejected with.
using CommandAnswer = std::expected<std::string, std::string>;
using CommandReply = std::function<void(CommandAnswer)>;

enum class CommandMode : std::uint8_t { sync, async };
// Where a command's value comes from in the payload.
enum class ArgKey : std::uint8_t { none, args, ip, path, pid, factor, interactive };
std::string_view arg_key_name(ArgKey key);

// One call as a handler sees it: its name and the raw JSON text of the value
// of its declared key (empty for commands that take nothing).
struct Invocation {
  std::string_view command;
  std::string_view value;
};

using CommandHandler = CommandAnswer (*)(CommandHost& host, const Invocation& call);
// A handler of a command whose `args` value is the record `Args`, which it
// receives already read. Its row names the record: with_args<Args, handler>
// (commands/command_json.h) stands in the row's handler slot.
template <typename Args>
using ArgsHandler = CommandAnswer (*)(CommandHost& host, Args args);

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  ArgKey key;
  CommandHandler handler;  // null: not available in this build; with_args<...> for an argument record
};

// The 130 commands, sorted by name.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);
// The same in another table sorted by name.
const CommandSpec* find_command_in(std::span<const CommandSpec> table, std::string_view name);

// "Command <name> not found".
std::string command_not_found(std::string_view name);
// "command <name> is not available yet in this build".
std::string command_not_available(std::string_view name);

// Dispatches one invocation. Answers false (and never calls `reply`) for a
// name outside the table; the caller then rejects with command_not_found.
// Otherwise answers true: a sync command has replied before the return, an
// async one replies from its task.
bool dispatch(CommandHost& host, std::string_view name, std::string_view payload_json, CommandReply reply);

// The same over another table sorted by name (a host that serves a
// different set of commands).
bool dispatch_in(std::span<const CommandSpec> table, CommandHost& host, std::string_view name,
                 std::string_view payload_json, CommandReply reply);

// The same for an invocation that carried raw bytes instead of a JSON
// object: a command that declares a key is refused ("... expected a value
// for key <key> but the IPC call used a bytes payload"); one that reads
// nothing runs as usual.
bool dispatch_bytes(CommandHost& host, std::string_view name, CommandReply reply);

// The headless entry: dispatches and waits for the answer, with the
// framework's "not found" rejection folded in.
CommandAnswer dispatch_and_wait(CommandHost& host, std::string_view name, std::string_view payload_json);

}  // namespace quarnel::commands
