// Field tables: a record's fields declared once, as constexpr data, for code
// that must see each field's own type at compile time.
//
// A big record (the engine's 96-field rule, the desktop's 97-field rule) is
// declared as a FieldList of RecordField entries: key, member pointer, how the
// field reads and when a writer leaves it out. Code that needs each member's
// type (the TOML rule writer, the rule bridge, the validators, test
// generators) walks the list with for_each_field / visit_field; the run-time
// reader and JSON writer (common::RecordSpec, typed_read.h) take the same
// table with RecordSpec::fields, so the key order, presence and write rules
// are stated in one place for every form. The packet-event records and the
// flow-log entry are tables too: their fast writers (wire/json_put.h) unroll
// the table at compile time, and copies between records pair fields by key
// with for_each_shared_field. A list of fields that several records share
// (the per-protocol texts of a flow, wire/flow_protocol_texts.h) is made
// once per record and spliced in among the record's own entries with
// fields_join and field_slice. This header stays light (no strings,
// containers or JSON) because the rule headers that hold the tables are
// included by most of the engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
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

// A field table's entries, one base class per entry. The entry at index I
// is found by deducing the base FieldLeaf<I, T> from the list, one step
// whatever the index; std::tuple's recursive layout made every std::get on
// a hundred-entry table a long overload resolution, a large part of the
// compile time of the units that walk the big tables.
template <std::size_t I, typename T>
struct FieldLeaf {
  T entry;
};

template <typename Indices, typename... T>
struct FieldLeaves;

template <std::size_t... I, typename... T>
struct FieldLeaves<std::index_sequence<I...>, T...> : FieldLeaf<I, T>... {
  constexpr explicit FieldLeaves(const T&... entries) : FieldLeaf<I, T>{entries}... {}
};

template <typename... T>
struct FieldList : FieldLeaves<std::index_sequence_for<T...>, T...> {
  static constexpr std::size_t size = sizeof...(T);
  using FieldLeaves<std::index_sequence_for<T...>, T...>::FieldLeaves;
};

template <typename... T>
constexpr FieldList<T...> field_list(const T&... entries) {
  return FieldList<T...>(entries...);
}

// The entry at index I.
template <std::size_t I, typename T>
constexpr const T& get(const FieldLeaf<I, T>& leaf) {
  return leaf.entry;
}

template <std::size_t I, typename T>
T field_leaf_type(const FieldLeaf<I, T>&);  // never defined: named in decltype only

// The type of the entry at index I of list type `Fields`.
template <std::size_t I, typename Fields>
using field_entry_t = decltype(field_leaf_type<I>(std::declval<const Fields&>()));

// The number of entries of list type `Fields` (const or a reference allowed).
template <typename Fields>
inline constexpr std::size_t field_count_v = std::remove_cvref_t<Fields>::size;

// The entries [From, To) of a list, as a list of their own.
template <std::size_t From, std::size_t To, typename Fields>
constexpr auto field_slice(const Fields& fields) {
  static_assert(From <= To && To <= field_count_v<Fields>, "a slice past the end of a field list");
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return field_list(common::get<From + I>(fields)...);
  }(std::make_index_sequence<To - From>{});
}

// Two or more lists one after the other, as one list: how a record splices
// a list of fields declared elsewhere in among its own.
template <typename A, typename B>
constexpr auto fields_join(const A& a, const B& b) {
  return [&]<std::size_t... I, std::size_t... J>(std::index_sequence<I...>, std::index_sequence<J...>) {
    return field_list(common::get<I>(a)..., common::get<J>(b)...);
  }(std::make_index_sequence<field_count_v<A>>{}, std::make_index_sequence<field_count_v<B>>{});
}

template <typename A, typename B, typename... More>
  requires(sizeof...(More) > 0)
constexpr auto fields_join(const A& a, const B& b, const More&... more) {
  return fields_join(fields_join(a, b), more...);
}

// Calls f(field) for every entry of a field table, in declaration order.
template <typename Fields, typename F>
constexpr void for_each_field(const Fields& fields, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(common::get<I>(fields)), ...);
  }(std::make_index_sequence<field_count_v<Fields>>{});
}

// Calls f(field) for the entry at a run-time index; false when the index is
// past the table.
template <typename Fields, typename F>
constexpr bool visit_field(const Fields& fields, std::size_t index, F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((index == I ? (f(common::get<I>(fields)), true) : false) || ...);
  }(std::make_index_sequence<field_count_v<Fields>>{});
}

// The keys of a field table, in its order.
template <typename Fields>
constexpr auto field_keys(const Fields& fields) {
  std::array<std::string_view, field_count_v<Fields>> keys{};
  std::size_t i = 0;
  for_each_field(fields, [&](const auto& field) { keys[i++] = field.key; });
  return keys;
}

// The position of the entry whose key is `key`, or the table's size when no
// entry has it.
template <typename Fields>
constexpr std::size_t field_index(const Fields& fields, std::string_view key) {
  std::size_t found = field_count_v<Fields>;
  std::size_t i = 0;
  for_each_field(fields, [&](const auto& field) {
    if (found == field_count_v<Fields> && field.key == key) found = i;
    ++i;
  });
  return found;
}

inline constexpr std::array<std::string_view, 0> no_field_keys{};

// Copies between two records that share keys: calls f(field, twin) for every
// entry `field` of table `Fields` whose key is not in `Except`, with the
// entry `twin` of table `Twins` that has the same key, in `Fields`' order.
// A key of `Fields` that `Twins` lacks does not compile, so a field added to
// one record and forgotten in the other is caught where the copy is written.
template <const auto& Fields, const auto& Twins, const auto& Except = no_field_keys, typename F>
constexpr void for_each_shared_field(F&& f) {
  constexpr auto excepted = [](std::string_view key) {
    for (const auto k : Except)
      if (k == key) return true;
    return false;
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr auto& field = common::get<I>(Fields);
          if constexpr (!excepted(field.key)) {
            constexpr std::size_t twin = field_index(Twins, field.key);
            static_assert(twin < field_count_v<decltype(Twins)>,
                          "a field copied by key has no field of that key to copy to or from");
            f(field, common::get<twin>(Twins));
          }
        }(),
        ...);
  }(std::make_index_sequence<field_count_v<decltype(Fields)>>{});
}

}  // namespace quarnel::common
