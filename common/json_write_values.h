// Values that many hand-written records share, written through JsonWriter:
// a list of texts as an array of strings, and an optional text as a string
// or null.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "common/json_writer.h"

namespace quarnel::common {

inline void write_string_array(JsonWriter& out, std::span<const std::string> items) {
  out.begin_array();
  for (const auto& item : items) out.string(item);
  out.end_array();
}

inline void write_string_or_null(JsonWriter& out, const std::optional<std::string>& value) {
  if (value)
    out.string(*value);
  else
    out.null();
}

}  // namespace quarnel::common
