#include "wire/json_value.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/json_read.h"

namespace quarnel::wire {

common::ReadResult<std::string_view> hold_json_value(common::JsonReader& r) {
  if (!r.peek_nonspace())
    return common::read_fail(common::to_read_error(r.peek_error(std::string(common::json_text::eof_value))));
  const auto start = r.offset();
  if (auto st = r.skip_value(); !st) return common::read_fail(common::to_read_error(st.error()));
  return r.text().substr(start, r.offset() - start);
}

std::size_t generic_json_tree_bytes(std::string_view held) {
  // nlohmann::json on libstdc++: 16 bytes a value, held in its array's
  // buffer (counted twice, for the buffer's growth) or in its member's map
  // node (about 80 bytes with the key, a longer key on the heap); an array
  // a heap vector (24 bytes), an object a heap map (48 bytes), a string a
  // heap std::string (32 bytes, a longer text beside it). Heap blocks are
  // counted with their allocator overhead.
  constexpr std::size_t kSlot = 32, kArray = 32, kObject = 64, kMember = 96, kString = 48, kShortString = 15;
  std::vector<bool> in_array;  // the open containers, innermost last
  const auto slot = [&] { return in_array.empty() || in_array.back() ? kSlot : 0; };
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t total = 0;
  std::size_t i = 0;
  const std::size_t n = held.size();
  while (i < n) {
    const char c = held[i];
    if (c == '"') {
      const std::size_t start = ++i;
      while (i < n && held[i] != '"') i += held[i] == '\\' ? 2 : 1;
      const std::size_t length = std::min(i, n) - start;
      ++i;  // the closing quote
      std::size_t next = i;
      while (next < n && space(held[next])) ++next;
      const std::size_t heap_text = length > kShortString ? length + 16 : 0;
      if (next < n && held[next] == ':') {
        total += kMember + heap_text;  // a key: its value is counted on its own
      } else {
        total += slot() + kString + heap_text;
      }
      continue;
    }
    if (c == '[' || c == '{') {
      total += slot() + (c == '[' ? kArray : kObject);
      in_array.push_back(c == '[');
    } else if (c == ']' || c == '}') {
      if (!in_array.empty()) in_array.pop_back();
    } else if (c != ',' && c != ':' && !space(c)) {
      // A number or literal: counted once, its other characters skipped.
      total += slot();
      while (i + 1 < n && held[i + 1] != ',' && held[i + 1] != ']' && held[i + 1] != '}' && !space(held[i + 1])) ++i;
    }
    ++i;
  }
  return total;
}

common::ReadResult<nlohmann::json> generic_json_from_text(std::string_view held) {
  if (const std::size_t estimate = generic_json_tree_bytes(held);
      estimate > kGenericTreeFloorBytes && estimate > kGenericTreeFactor * held.size())
    return common::read_fail(common::ReadError(fmt::format(
        "JSON value too costly to hold as a tree ({} bytes for {} bytes of text)", estimate, held.size())));
  // The cursor accepted the text, so the tree parser does not refuse it; the
  // guard only keeps an exception from crossing the reader.
  try {
    return nlohmann::json::parse(held);
  } catch (const nlohmann::json::exception& e) {
    return common::read_fail(common::ReadError(e.what()));
  }
}

common::ReadResult<nlohmann::json> read_generic_json(common::JsonReader& r) {
  auto held = hold_json_value(r);
  if (!held) return common::read_fail(std::move(held.error()));
  return generic_json_from_text(*held);
}

}  // namespace quarnel::wire
