#include "commands/command_json.h"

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

}  // namespace quarnel::commands
