#include "wire/json_value.h"

#include <string>
#include <utility>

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

common::ReadResult<nlohmann::json> generic_json_from_text(std::string_view held) {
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
