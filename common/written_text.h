// A codec for a text member held as a view: a constant of the program (a
// protocol's version text, a fixed type name) that a declared record writes
// and never reads (common/typed_read.h). Kept apart from the typed-reading
// header so that declaring one costs its includers nothing more.
#pragma once

#include <string_view>

#include "common/json_writer.h"

namespace quarnel::common {

struct WrittenText {
  using value_type = std::string_view;
  static void write(JsonWriter& out, std::string_view value) { out.string(value); }
};

}  // namespace quarnel::common
