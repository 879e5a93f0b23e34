// A bounded walk over the top-level elements of one BSON document.
//
// MongoDB's OP_MSG carries its commands as BSON. The extractor only needs the
// keys and a few values of the first document, so this steps over elements
// by type without building anything, stops after a fixed number of elements,
// and refuses the document when a value would run past it or past the bytes
// present, or when a type is one it does not know how to step over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"

namespace quarnel::protocol {

struct BsonElement {
  std::uint8_t type = 0;
  std::string_view key;
  common::ByteView value;  // the whole encoded value, length prefixes included
};

// Calls `visit(element)` for each element of the document of `doc_len` bytes
// that starts at `at` in `data`, at most `max_elements` of them, until the
// terminating zero type byte. The value limits are those of the callers:
// a string's length must be at least 1 and below `doc_len`, an embedded
// document's above 4 and at most `doc_len`. Returns false when the document
// is refused.
template <typename Visit>
bool bson_walk(common::ByteView data, std::size_t at, std::size_t doc_len, std::size_t max_elements, Visit&& visit);

// One step of the walk: the element at `pos` (inside [0, end) of `data`), or
// a refusal. `done` is set when the terminating zero type byte was read.
struct BsonStep {
  bool ok = false;
  bool done = false;
  BsonElement element;
  std::size_t next = 0;
};
BsonStep bson_step(common::ByteView data, std::size_t pos, std::size_t end, std::size_t doc_len);

template <typename Visit>
bool bson_walk(common::ByteView data, std::size_t at, std::size_t doc_len, std::size_t max_elements, Visit&& visit) {
  if (at > data.size()) return false;
  const std::size_t end = at + doc_len < data.size() ? at + doc_len : data.size();
  std::size_t pos = at + 4;
  for (std::size_t i = 0; i < max_elements && pos < end; ++i) {
    const BsonStep step = bson_step(data, pos, end, doc_len);
    if (!step.ok) return false;
    if (step.done) return true;
    visit(step.element);
    pos = step.next;
  }
  return true;
}

}  // namespace quarnel::protocol
