// Value writers shared by the hand-written record writers of this area.
//
// The packet-event writers run for every event, so they append straight
// into the caller's buffer: put_value writes one value in the fixed forms
// (plain decimal integers, true/false, minimally escaped strings), and
// put_record writes a whole record from its field table
// (common/record_fields.h), unrolled at compile time with each member's
// `,"key":` text laid out in advance, so every record writer of the area
// formats values and absent values the same way.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/json_writer.h"
#include "common/record_fields.h"
#include "common/typed_read.h"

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

// The texts `,"key":` of every entry of a field table, end to end.
template <const auto& Fields>
class MemberTexts {
  static constexpr std::size_t count = common::field_count_v<decltype(Fields)>;
  static constexpr std::size_t length = [] {
    std::size_t n = 0;
    common::for_each_field(Fields, [&](const auto& field) { n += field.key.size() + 4; });
    return n;
  }();
  static constexpr auto starts = [] {
    std::array<std::size_t, count + 1> at{};
    std::size_t i = 0;
    common::for_each_field(Fields, [&](const auto& field) {
      at[i + 1] = at[i] + field.key.size() + 4;
      ++i;
    });
    return at;
  }();
  static constexpr auto chars = [] {
    std::array<char, length> text{};
    std::size_t at = 0;
    common::for_each_field(Fields, [&](const auto& field) {
      text[at++] = ',';
      text[at++] = '"';
      for (const char c : field.key) text[at++] = c;
      text[at++] = '"';
      text[at++] = ':';
    });
    return text;
  }();

 public:
  static constexpr std::string_view at(std::size_t index) {
    return {chars.data() + starts[index], starts[index + 1] - starts[index]};
  }
};

// A form of a record writes each field by the table's rule. A form of its
// own (the stored form without the payload excerpt, the listed log entry)
// gives another rule for some keys, or nullopt to leave the key out.
struct TableForm {
  static constexpr std::optional<common::Omit> rule(std::string_view, common::Omit omit) { return omit; }
};

// One member with its absent-value rule; `text` is the member's separator,
// quoted key and colon.
template <common::Omit kRule, typename T>
void put_member(std::string& out, std::string_view text, const T& value) {
  static_assert(kRule == common::Omit::never, "a plain value is always written");
  out += text;
  put_value(out, value);
}
template <common::Omit kRule, typename T>
void put_member(std::string& out, std::string_view text, const std::optional<T>& value) {
  static_assert(kRule == common::Omit::never || kRule == common::Omit::when_unset,
                "an optional is written as null or left out while unset");
  if (!value) {
    if constexpr (kRule == common::Omit::never) {
      out += text;
      out += "null";
    }
    return;
  }
  out += text;
  put_value(out, *value);
}

// Appends `record` as one compact JSON object, its members in the table's
// order. Writing into memory cannot fail.
template <const auto& Fields, typename Form = TableForm, typename Record>
void put_record(std::string& out, const Record& record) {
  out += '{';
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr auto& field = common::get<I>(Fields);
          constexpr std::optional<common::Omit> rule = Form::rule(field.key, field.omit);
          // The first member opens the object: it goes without its comma,
          // so it must always be written.
          static_assert(I != 0 || (rule == common::Omit::never &&
                                   !common::is_optional_v<typename std::remove_cvref_t<decltype(field)>::value_type>));
          if constexpr (rule.has_value())
            put_member<*rule>(out, MemberTexts<Fields>::at(I).substr(I == 0 ? 1 : 0), record.*field.member);
        }(),
        ...);
  }(std::make_index_sequence<common::field_count_v<decltype(Fields)>>{});
  out += '}';
}

}  // namespace quarnel::wire
