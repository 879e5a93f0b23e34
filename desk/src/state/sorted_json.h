// A declared record as the text of a key-sorted tree.
//
// The control pipe and the local API have always answered with object keys
// in ascending byte order (their first replies were printed from sorted
// value trees), so every reply they send is written this way: straight from
// the record's declaration by a writer that sorts each object's keys, never
// built as a tree and printed.
#pragma once

#include <string>

#include "common/json_writer.h"
#include "common/typed_read.h"

namespace quarnel::state {

// Compact, keys in ascending byte order.
template <typename Record>
std::string sorted_json_text(const Record& record) {
  common::JsonWriter out(common::JsonWriter::Style::compact, common::JsonWriter::KeyOrder::sorted);
  common::write_value_as(out, record);
  return out.take();
}

}  // namespace quarnel::state
