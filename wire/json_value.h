// Generic JSON values inside wire records, read through the strict cursor.
//
// The telemetry data of most kinds and the "auth", "rule" and "data" members
// of control messages are any JSON value. They are checked by the strict
// cursor first (syntax, UTF-8, nesting budget), so every wire reader refuses
// the same texts, and only then built as an nlohmann::json tree. A value can
// also be held as its text span until the reader knows what it is (data that
// comes before its kind, members before their tag).
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json_reader.h"
#include "common/read_error.h"

namespace quarnel::wire {

// Skips the value at the cursor, checking it, and gives its text.
common::ReadResult<std::string_view> hold_json_value(common::JsonReader& reader);
// The value at the cursor as a tree.
common::ReadResult<nlohmann::json> read_generic_json(common::JsonReader& reader);
// What building a held value's tree would take, estimated from its text
// (strings, containers, members and the slots they sit in, with room for the
// growth of the arrays being filled). The text must be valid JSON.
std::size_t generic_json_tree_bytes(std::string_view held);

// A tree takes a few times its text for ordinary values, but up to forty
// times for texts made of empty containers and one-character values. A
// held value whose tree would take more than kGenericTreeFactor times its
// text (and more than kGenericTreeFloorBytes) is refused before it is built,
// so no peer can make a reader hold forty times what it sent.
inline constexpr std::size_t kGenericTreeFactor = 14;
inline constexpr std::size_t kGenericTreeFloorBytes = 64 * 1024;

// A held value's text as a tree; refused with "JSON value too costly to hold
// as a tree (<estimate> bytes for <size> bytes of text)" beyond the bound.
common::ReadResult<nlohmann::json> generic_json_from_text(std::string_view held);

}  // namespace quarnel::wire
