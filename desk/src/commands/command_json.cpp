#include "commands/command_json.h"

#include <system_error>

#include "common/json_write_values.h"
#include "common/json_writer.h"

namespace quarnel::commands {

std::string json_string(std::string_view text) {
  common::JsonWriter out;
  out.string(text);
  return out.take();
}

std::string json_string_list(std::span<const std::string> items) {
  common::JsonWriter out;
  common::write_string_array(out, items);
  return out.take();
}

std::string json_unsigned(std::uint64_t value) {
  common::JsonWriter out;
  out.unsigned_integer(value);
  return out.take();
}

std::string os_error_text(const common::Error& error) {
  if (error.os_code != 0) return std::error_code(error.os_code, std::system_category()).message();
  return error.message;
}

}  // namespace quarnel::commands
