// Value writers shared by the hand-written record writers of this area.
//
// The packet-event writers append straight into the caller's buffer; these
// overloads write one value in the fixed forms (plain decimal integers,
// true/false, minimally escaped strings) and one member with its absent-value
// rule, so every record writer of the area formats values the same way.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/json_writer.h"
#include "wire/packet_event.h"

namespace quarnel::wire {

inline void put_value(std::string& out, const std::string& v) { common::append_json_string(out, v); }
inline void put_value(std::string& out, bool v) { out += v ? "true" : "false"; }
template <typename I>
  requires std::is_unsigned_v<I> && (!std::is_same_v<I, bool>)
void put_value(std::string& out, I v) {
  char digits[20];
  const auto res = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(v));
  out.append(digits, res.ptr);
}

// `key_text` is the member's separator, quoted key and colon.
template <typename T>
void put_member(std::string& out, std::string_view key_text, const T& v, WriteRule) {
  out += key_text;
  put_value(out, v);
}
template <typename T>
void put_member(std::string& out, std::string_view key_text, const std::optional<T>& v, WriteRule rule) {
  if (!v) {
    if (rule == WriteRule::omitted_when_none) return;
    out += key_text;
    out += "null";
    return;
  }
  out += key_text;
  put_value(out, *v);
}

}  // namespace quarnel::wire
