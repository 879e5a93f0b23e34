// A codec for a field that a record writes and never reads: a reply, an
// event sent out, a status shown. Its value is written as DefaultCodec
// writes it (common/typed_read.h), but no reader of the value's type is
// compiled: with DefaultCodec, a nested record, a list of records or an
// optional brings its table and array visitors into every unit that
// declares the field, for replies nobody reads back. It also lets a field
// hold what only writes (std::string_view, an optional of one), which
// DefaultCodec cannot read.
#pragma once

#include "common/json_writer.h"
#include "common/typed_read.h"

namespace quarnel::common {

template <typename T>
struct Written {
  using value_type = T;
  static void write(JsonWriter& out, const T& value) { write_value_as(out, value); }
};

}  // namespace quarnel::common
