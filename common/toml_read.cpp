#include "common/toml_read.h"

#include <algorithm>

namespace quarnel::common {

using toml::NodeKind;

namespace {

Integer integer_of(const toml::Node& node) {
  switch (node.integer_range()) {
    case toml::IntegerRange::above: return Integer{false, node.integer_magnitude()};
    case toml::IntegerRange::below: return Integer{true, node.integer_magnitude()};
    default: return Integer::of(node.integer());
  }
}

}  // namespace

ValueKind TomlValueSource::kind() {
  switch (node_.kind) {
    case NodeKind::string: return ValueKind::string;
    case NodeKind::integer: return ValueKind::integer;
    case NodeKind::floating: return ValueKind::floating;
    case NodeKind::boolean: return ValueKind::boolean;
    case NodeKind::offset_datetime:
    case NodeKind::local_datetime:
    case NodeKind::local_date:
    case NodeKind::local_time: return ValueKind::datetime;
    case NodeKind::array:
    case NodeKind::array_of_tables: return ValueKind::array;
    case NodeKind::table:
    case NodeKind::implicit_table:
    case NodeKind::dotted_table:
    case NodeKind::inline_table: return ValueKind::table;
  }
  return ValueKind::table;
}

std::string TomlValueSource::describe() {
  switch (node_.kind) {
    case NodeKind::string: return describe_string(node_.string());
    case NodeKind::integer:
      if (node_.integer_range() == toml::IntegerRange::beyond)
        return "integer `" + std::string(doc_.text().substr(node_.offset, node_.length)) + "`";
      return describe_integer(integer_of(node_));
    case NodeKind::floating: return describe_float(node_.floating());
    case NodeKind::boolean: return describe_bool(node_.boolean());
    case NodeKind::array:
    case NodeKind::array_of_tables: return "sequence";
    default: return "map";  // tables and date-times
  }
}

ReadError TomlValueSource::error(std::string message) { return ReadError(std::move(message), doc_.span_of(node_)); }

void TomlValueSource::locate(ReadError& e) {
  if (!e.place) e.place = doc_.span_of(node_);
}

ReadError TomlValueSource::kind_error() { return error("value read as the wrong kind"); }

ReadResult<std::string> TomlValueSource::take_string() {
  if (node_.kind != NodeKind::string) return read_fail(kind_error());
  return std::string(node_.string());
}

ReadResult<Integer> TomlValueSource::take_integer() {
  if (node_.kind != NodeKind::integer) return read_fail(kind_error());
  // What no reader can hold is refused here, where it is read, as the parser
  // would have refused it; one outside the i64 range only by the range check
  // of a reader whose type cannot hold it.
  if (node_.integer_range() == toml::IntegerRange::beyond) return read_fail(error("integer out of range"));
  return integer_of(node_);
}

ReadResult<double> TomlValueSource::take_float() {
  if (node_.kind != NodeKind::floating) return read_fail(kind_error());
  return node_.floating();
}

ReadResult<bool> TomlValueSource::take_bool() {
  if (node_.kind != NodeKind::boolean) return read_fail(kind_error());
  return node_.boolean();
}

ReadStatus TomlValueSource::take_null() { return read_fail(kind_error()); }  // TOML has no null

ReadStatus TomlValueSource::read_entries(EntryVisitor& visitor) {
  if (node_.is_datetime()) return {};  // a table whose one key no record knows
  if (!node_.is_table()) return read_fail(kind_error());
  for (const auto& entry : node_.entries()) {
    TomlValueSource value(doc_, entry.value);
    auto st = visitor.entry(entry.key, value);
    if (!st) {
      value.locate(st.error());
      return st;
    }
  }
  return {};
}

ReadStatus TomlValueSource::read_elements(ElementVisitor& visitor) {
  if (!node_.is_array()) return read_fail(kind_error());
  std::size_t limit = visitor.max_elements();
  // An inline array's own text, or (an array of tables has no span) the
  // whole document's.
  visitor.size_hint(std::min(node_.elements().size(), limit), node_.has_span() ? node_.length : doc_.text().size());
  for (std::size_t i = 0; i < node_.elements().size() && i < limit; ++i) {
    TomlValueSource element(doc_, node_.elements()[i]);
    auto st = visitor.element(i, element);
    if (!st) {
      element.locate(st.error());
      return st;
    }
  }
  return {};
}

ReadResult<std::size_t> TomlValueSource::read_variant(std::span<const std::string_view> names,
                                                      std::optional<std::size_t> unknown) {
  const toml::Node* value = nullptr;
  std::string_view name;
  switch (node_.kind) {
    case NodeKind::string:
      name = node_.string();
      break;
    case NodeKind::inline_table:
      if (node_.entries().empty()) return read_fail(error("wanted exactly 1 element, found 0 elements"));
      if (node_.entries().size() > 1) return read_fail(error("wanted exactly 1 element, more than 1 element"));
      name = node_.entries()[0].key;
      value = &node_.entries()[0].value;
      break;
    case NodeKind::table:
    case NodeKind::implicit_table:
    case NodeKind::dotted_table:
      if (node_.entries().empty()) return read_fail(error("expected table with exactly 1 entry, found empty table"));
      name = node_.entries()[0].key;
      value = &node_.entries()[0].value;
      break;
    default:
      return read_fail(error("wanted string or table"));
  }
  std::size_t index = names.size();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) index = i;
  if (index == names.size()) {
    if (!unknown) return read_fail(error(unknown_variant_message(name, names)));
    index = *unknown;
  }
  if (value) {
    const char* found = nullptr;
    switch (value->kind) {
      case NodeKind::table:
      case NodeKind::implicit_table:
      case NodeKind::dotted_table:
      case NodeKind::inline_table:
      case NodeKind::array:
        if (!value->entries().empty() || !value->elements().empty()) return read_fail(error("expected empty table"));
        break;
      case NodeKind::array_of_tables:
        return read_fail(error("expected empty array"));
      case NodeKind::string: found = "string"; break;
      case NodeKind::integer: found = "integer"; break;
      case NodeKind::floating: found = "float"; break;
      case NodeKind::boolean: found = "boolean"; break;
      default: found = "datetime"; break;
    }
    if (found) return read_fail(error(std::string("expected table, found ") + found));
  }
  return index;
}

}  // namespace quarnel::common
