// Field tables: a record's fields declared once, as constexpr data, for code
// that must see each field's own type at compile time.
//
// A big record (the engine's 96-field rule, the desktop's 97-field rule) is
// declared as a tuple of RecordField entries: key, member pointer, how the
// field reads and when a writer leaves it out. Code that needs each member's
// type (the TOML rule writer, the rule bridge, the validators, test
// generators) walks the tuple with for_each_field / visit_field; the run-time
// reader and JSON writer (common::RecordSpec, typed_read.h) take the same
// table with RecordSpec::fields, so the key order, presence and write rules
// are stated in one place for every form. This header stays light (no
// strings, containers or JSON) because the rule headers that hold the tables
// are included by most of the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quarnel::common {

// What a missing key or a short positional array does to a read:
//   optional           key may be absent; the array may end before it
//   required           "missing field `k`" / "invalid length n, expected ..."
//   required_in_array  key may be absent, but the array must reach it
enum class Presence : std::uint8_t { optional, required, required_in_array };

// When written text leaves a field out: never (an unset optional is written
// as null), while an optional is unset, while a flag is false, or while a
// text or list is empty.
enum class Omit : std::uint8_t { never, when_unset, when_false, when_empty };

// One field of `Record`: key, member, read presence and write rule.
template <typename Record, typename T>
struct RecordField {
  using record_type = Record;
  using value_type = T;
  std::string_view key;
  T Record::*member;
  Presence presence = Presence::optional;
  Omit omit = Omit::never;

  constexpr bool required() const { return presence == Presence::required; }
};

template <typename Record, typename T>
constexpr RecordField<Record, T> record_field(std::string_view key, T Record::*member,
                                              Presence presence = Presence::optional, Omit omit = Omit::never) {
  return RecordField<Record, T>{key, member, presence, omit};
}

// Calls f(field) for every entry of a field table, in declaration order.
template <typename Fields, typename F>
constexpr void for_each_field(const Fields& fields, F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, fields);
}

// Calls f(field) for the entry at a run-time index; false when the index is
// past the table.
template <typename Fields, typename F>
constexpr bool visit_field(const Fields& fields, std::size_t index, F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((index == I ? (f(std::get<I>(fields)), true) : false) || ...);
  }(std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

}  // namespace quarnel::common
