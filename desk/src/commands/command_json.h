// Small pieces every command handler shares: reading its argument record and
// writing the common answer shapes.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "state/command_args.h"

namespace quarnel::commands {

// The argument record of `call`, or the dispatcher's argument error.
template <typename T>
std::expected<T, std::string> read_args(const Invocation& call) {
  auto read = state::read_command_args<T>(call.command, call.value);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

// JSON answers.
std::string json_string(std::string_view text);
std::string json_string_list(std::span<const std::string> items);
std::string json_unsigned(std::uint64_t value);
inline std::string json_null() { return "null"; }

}  // namespace quarnel::commands
