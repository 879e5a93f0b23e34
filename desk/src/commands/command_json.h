// Small pieces every command handler shares: reading its argument record and
// writing the common answer shapes.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "common/json_read.h"
#include "common/result.h"
#include "state/command_args.h"

namespace quarnel::commands {

// The row handler of a command that takes the record `Args` under `args`:
// the record is read here, once, and a value that does not read as one is
// answered with the dispatcher's argument error before `Handler` runs.
template <typename Args, ArgsHandler<Args> Handler>
CommandAnswer read_args_then_handle(CommandHost& host, const Invocation& call) {
  auto read = state::read_command_args<Args>(call.command, call.value);
  if (!read) return std::unexpected(std::move(read.error().message));
  return Handler(host, std::move(*read));
}
template <typename Args, ArgsHandler<Args> Handler>
inline constexpr CommandHandler with_args = &read_args_then_handle<Args, Handler>;

// The value of a command whose argument is one top-level key (`ip`, `path`,
// `pid`) read as T, or the dispatcher's argument error for that key.
template <typename T>
std::expected<T, std::string> read_key_value(const Invocation& call, ArgKey key) {
  // The place of a fault would be within the value, not the payload the
  // page sent, so the message goes without it.
  auto read = common::read_json_record<T>(call.value);
  if (read) return std::move(*read);
  std::string out = "invalid args `";
  out += arg_key_name(key);
  out += "` for command `";
  out += call.command;
  out += "`: ";
  out += read.error().message;
  return std::unexpected(std::move(out));
}

// JSON answers.
std::string json_string(std::string_view text);
std::string json_string_list(std::span<const std::string> items);
std::string json_unsigned(std::uint64_t value);
inline std::string json_null() { return "null"; }

// The operating system's text for a failed file or process operation ("No
// such file or directory"), else the error's own message.
std::string os_error_text(const common::Error& error);

}  // namespace quarnel::commands
