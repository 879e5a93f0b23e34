#include "state/json_tree_source.h"

#include <nlohmann/json.hpp>

namespace quarnel::state {

using common::ValueKind;

ValueKind JsonTreeSource::kind() {
  switch (v_.type()) {
    case nlohmann::json::value_t::string: return ValueKind::string;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return ValueKind::integer;
    case nlohmann::json::value_t::number_float: return ValueKind::floating;
    case nlohmann::json::value_t::boolean: return ValueKind::boolean;
    case nlohmann::json::value_t::array: return ValueKind::array;
    case nlohmann::json::value_t::object: return ValueKind::table;
    default: return ValueKind::null;  // null, and the tree's internal kinds
  }
}

std::string JsonTreeSource::describe() {
  switch (v_.type()) {
    case nlohmann::json::value_t::string: return common::describe_string(v_.get_ref<const std::string&>());
    case nlohmann::json::value_t::number_integer:
      return common::describe_integer(common::Integer::of(v_.get<std::int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return common::describe_integer(common::Integer{false, v_.get<std::uint64_t>()});
    case nlohmann::json::value_t::number_float: return "floating point `" + v_.dump() + "`";
    case nlohmann::json::value_t::boolean: return common::describe_bool(v_.get<bool>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "null";
  }
}

common::ReadError JsonTreeSource::error(std::string message) { return common::ReadError(std::move(message)); }

common::ReadError JsonTreeSource::wrong_kind(std::string_view expected) {
  return error(common::invalid_type_message(describe(), expected));
}

common::ReadResult<std::string> JsonTreeSource::take_string() {
  if (!v_.is_string()) return common::read_fail(wrong_kind("a string"));
  return v_.get<std::string>();
}

common::ReadResult<common::Integer> JsonTreeSource::take_integer() {
  if (v_.is_number_unsigned()) return common::Integer{false, v_.get<std::uint64_t>()};
  if (v_.is_number_integer()) return common::Integer::of(v_.get<std::int64_t>());
  return common::read_fail(wrong_kind("an integer"));
}

common::ReadResult<double> JsonTreeSource::take_float() {
  if (!v_.is_number()) return common::read_fail(wrong_kind("f64"));
  return v_.get<double>();
}

common::ReadResult<bool> JsonTreeSource::take_bool() {
  if (!v_.is_boolean()) return common::read_fail(wrong_kind("a boolean"));
  return v_.get<bool>();
}

common::ReadStatus JsonTreeSource::take_null() {
  if (!v_.is_null()) return common::read_fail(wrong_kind("unit"));
  return {};
}

common::ReadStatus JsonTreeSource::read_entries(common::EntryVisitor& visitor) {
  if (!v_.is_object()) return common::read_fail(wrong_kind("a map"));
  for (const auto& [key, value] : v_.items()) {
    JsonTreeSource child(value);
    if (auto st = visitor.entry(key, child); !st) return st;
  }
  return {};
}

common::ReadStatus JsonTreeSource::read_elements(common::ElementVisitor& visitor) {
  if (!v_.is_array()) return common::read_fail(wrong_kind("a sequence"));
  if (v_.size() > visitor.max_elements())
    return common::read_fail(error(common::invalid_length_message(v_.size(), "fewer elements in array")));
  std::size_t index = 0;
  for (const auto& element : v_) {
    JsonTreeSource child(element);
    if (auto st = visitor.element(index++, child); !st) return st;
  }
  return {};
}

common::ReadResult<std::size_t> JsonTreeSource::read_variant(std::span<const std::string_view> names,
                                                             std::optional<std::size_t> unknown) {
  // A unit variant is its name, or a one-key object naming it with null.
  const nlohmann::json* name = nullptr;
  std::string key;
  if (v_.is_string()) {
    name = &v_;
  } else if (v_.is_object() && v_.size() == 1 && v_.begin().value().is_null()) {
    key = v_.begin().key();
  } else {
    return common::read_fail(wrong_kind("string or map"));
  }
  const std::string_view text = name ? std::string_view(name->get_ref<const std::string&>()) : std::string_view(key);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  if (unknown) return *unknown;
  return common::read_fail(error(common::unknown_variant_message(text, names)));
}

}  // namespace quarnel::state
