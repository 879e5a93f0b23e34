// Generic JSON values inside wire records, read through the strict cursor.
//
// The telemetry data of most kinds and the "auth", "rule" and "data" members
// of control messages are any JSON value. They are checked by the strict
// cursor first (syntax, UTF-8, nesting budget), so every wire reader refuses
// the same texts, and only then built as an nlohmann::json tree. A value can
// also be held as its text span until the reader knows what it is (data that
// comes before its kind, members before their tag).
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json_reader.h"
#include "common/read_error.h"

namespace quarnel::wire {

// Skips the value at the cursor, checking it, and gives its text.
common::ReadResult<std::string_view> hold_json_value(common::JsonReader& reader);
// The value at the cursor as a tree.
common::ReadResult<nlohmann::json> read_generic_json(common::JsonReader& reader);
// A held value's text as a tree.
common::ReadResult<nlohmann::json> generic_json_from_text(std::string_view held);

}  // namespace quarnel::wire
