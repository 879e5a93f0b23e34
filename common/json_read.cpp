#include "common/json_read.h"

namespace quarnel::common {

namespace {

std::uint32_t narrow(std::size_t n) {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

}  // namespace

ReadError to_read_error(const JsonError& error) {
  return ReadError(error.message, TextSpan{error.position.offset, 0, narrow(error.position.line),
                                           narrow(error.position.column)});
}

std::string json_error_text(const ReadError& error) {
  if (!error.place) return error.message;
  return error.message + " at line " + std::to_string(error.place->line) + " column " +
         std::to_string(error.place->column);
}

bool JsonValueSource::prepare() {
  if (pending_) return false;
  if (need_colon_) {
    need_colon_ = false;
    if (auto st = r_.read_colon(); !st) {
      fail_with(st.error());
      return false;
    }
  }
  return true;
}

ValueKind JsonValueSource::fail_with(const JsonError& e) {
  pending_ = to_read_error(e);
  consumed_ = true;
  kind_ = ValueKind::null;  // the codecs' next call reports the pending fault
  return *kind_;
}

ValueKind JsonValueSource::kind() {
  if (kind_) return *kind_;
  if (!prepare()) return *kind_;
  const auto c = r_.peek_nonspace();
  if (!c) return fail_with(r_.peek_error(std::string(json_text::eof_value)));
  start_ = r_.offset();
  switch (*c) {
    case '"': return *(kind_ = ValueKind::string);
    case 't':
    case 'f': return *(kind_ = ValueKind::boolean);
    case 'n': return *(kind_ = ValueKind::null);
    case '[': return *(kind_ = ValueKind::array);
    case '{': return *(kind_ = ValueKind::table);
    default: break;
  }
  if (*c == '-' || (*c >= '0' && *c <= '9')) {
    // A number is read whole at once: only then is it known to be an integer.
    auto n = r_.read_number();
    if (!n) return fail_with(n.error());
    number_ = *n;
    consumed_ = true;
    return *(kind_ = n->is_integer() ? ValueKind::integer : ValueKind::floating);
  }
  return fail_with(r_.peek_error(std::string(json_text::expected_value)));
}

std::string JsonValueSource::describe() {
  switch (kind()) {
    case ValueKind::string: {
      auto s = take_string();
      return s ? describe_string(*s) : std::string();
    }
    case ValueKind::integer: {
      auto i = take_integer();
      return i ? describe_integer(*i) : std::string();
    }
    case ValueKind::floating:
      return "floating point `" + format_json_float(number_.float_value) + "`";
    case ValueKind::boolean: {
      auto b = take_bool();
      return b ? describe_bool(*b) : std::string();
    }
    case ValueKind::null:
      return take_null() ? "null" : std::string();
    case ValueKind::array:
      return "sequence";  // left unread: the error is placed before it
    case ValueKind::table:
    case ValueKind::datetime:
      return "map";
  }
  return {};
}

ReadError JsonValueSource::error(std::string message) {
  if (pending_) return *pending_;
  if (!kind_ && !consumed_) {
    // Refused before it was looked at (a duplicate field): the place is
    // after the key and the whitespace behind it.
    r_.peek_nonspace();
  }
  return to_read_error(r_.error(std::move(message)));
}

void JsonValueSource::locate(ReadError& e) {
  if (!e.place) e.place = to_read_error(r_.error(std::string())).place;
}

ReadError JsonValueSource::wrong_kind(std::string_view expected) {
  return error(invalid_type_message(describe(), expected));
}

ReadResult<std::string> JsonValueSource::take_string() {
  if (kind() != ValueKind::string) return read_fail(wrong_kind("a string"));
  consumed_ = true;
  std::string out;
  if (auto st = r_.read_string(out); !st) {
    pending_ = to_read_error(st.error());
    return read_fail(*pending_);
  }
  return out;
}

ReadResult<Integer> JsonValueSource::take_integer() {
  if (kind() != ValueKind::integer) return read_fail(wrong_kind("an integer"));
  if (number_.kind == JsonNumber::Kind::negative_integer)
    return Integer{true, std::uint64_t{0} - static_cast<std::uint64_t>(number_.signed_value)};
  return Integer{false, number_.unsigned_value};
}

ReadResult<double> JsonValueSource::take_float() {
  if (kind() != ValueKind::floating) return read_fail(wrong_kind("f64"));
  return number_.float_value;
}

ReadResult<bool> JsonValueSource::take_bool() {
  if (kind() != ValueKind::boolean) return read_fail(wrong_kind("a boolean"));
  consumed_ = true;
  auto b = r_.read_bool();
  if (!b) {
    pending_ = to_read_error(b.error());
    return read_fail(*pending_);
  }
  return *b;
}

ReadStatus JsonValueSource::take_null() {
  const ValueKind k = kind();
  if (pending_) return read_fail(*pending_);  // a fault found by kind() reads as null
  if (k != ValueKind::null) return read_fail(wrong_kind("unit"));
  consumed_ = true;
  if (auto st = r_.read_null(); !st) {
    pending_ = to_read_error(st.error());
    return read_fail(*pending_);
  }
  return {};
}

ReadStatus JsonValueSource::skip() {
  if (pending_) return read_fail(*pending_);
  if (consumed_) return {};
  // Not through kind(): a number nobody reads is checked for its form only.
  if (!prepare()) return read_fail(*pending_);
  consumed_ = true;
  if (auto st = r_.skip_value(); !st) {
    pending_ = to_read_error(st.error());
    return read_fail(*pending_);
  }
  return {};
}

ReadStatus JsonValueSource::read_entries(EntryVisitor& visitor) {
  if (kind() != ValueKind::table) return read_fail(wrong_kind("a map"));
  consumed_ = true;
  if (auto st = r_.begin_object(); !st) return json_read_fail(st.error());
  bool first = true;
  std::string key;
  for (;;) {
    auto more = r_.next_key(first, key);
    if (!more) return json_read_fail(more.error());
    if (!*more) break;
    JsonValueSource value = member_value(r_);
    if (auto st = visitor.entry(key, value); !st) return st;
    if (auto st = value.skip(); !st) return st;  // a value the visitor left unread
  }
  if (auto st = r_.end_object(); !st) return json_read_fail(st.error());
  return {};
}

ReadStatus JsonValueSource::read_elements(ElementVisitor& visitor) {
  if (kind() != ValueKind::array) return read_fail(wrong_kind("a sequence"));
  consumed_ = true;
  const std::size_t max = visitor.max_elements();
  if (visitor.wants_size_hint()) {
    // A second cursor counts the elements; a fault is left for the reading
    // pass to report where it stands.
    JsonReader counter = r_;
    const std::size_t start = counter.offset();
    std::size_t count = 0;
    bool first_counted = true;
    if (counter.begin_array()) {
      for (;;) {
        auto more = counter.next_element(first_counted);
        if (!more || !*more || count == max || !counter.skip_value()) break;
        ++count;
      }
      visitor.size_hint(count, counter.offset() - start);
    }
  }
  if (auto st = r_.begin_array(); !st) return json_read_fail(st.error());
  bool first = true;
  // Elements beyond the reader's count are not read: closing the array then
  // meets them and refuses them as trailing characters.
  for (std::size_t index = 0; index < max; ++index) {
    auto more = r_.next_element(first);
    if (!more) return json_read_fail(more.error());
    if (!*more) break;
    JsonValueSource value(r_);
    if (auto st = visitor.element(index, value); !st) return st;
    if (auto st = value.skip(); !st) return st;
  }
  if (auto st = r_.end_array(); !st) return json_read_fail(st.error());
  return {};
}

ReadResult<std::size_t> JsonValueSource::read_variant(std::span<const std::string_view> names,
                                                     std::optional<std::size_t> unknown) {
  if (!prepare()) return read_fail(*pending_);
  if (kind_ == ValueKind::integer || kind_ == ValueKind::floating) {
    // Already taken whole by kind() (an optional field looks first): refused
    // where it starts, as if it were still ahead.
    return read_fail(to_read_error(JsonError{std::string(json_text::expected_value), r_.peek_position_at(start_)}));
  }
  consumed_ = true;
  const auto c = r_.peek_nonspace();
  if (!c) return json_read_fail(r_.peek_error(std::string(json_text::eof_value)));
  if (*c != '"' && *c != '{') return json_read_fail(r_.peek_error(std::string(json_text::expected_value)));
  const bool object_form = *c == '{';
  if (object_form)
    if (auto st = r_.begin_object(); !st) return json_read_fail(st.error());

  // The name: the whole value, or the one key of the object form.
  JsonValueSource name_source(r_);
  if (name_source.kind() != ValueKind::string)
    return read_fail(name_source.wrong_kind("variant identifier"));
  auto name = name_source.take_string();
  if (!name) return read_fail(std::move(name.error()));
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *name) index = i;
  if (!index) {
    if (!unknown) return read_fail(to_read_error(r_.error(unknown_variant_message(*name, names))));
    index = unknown;
  }
  if (!object_form) return *index;

  // The object form: the name's value must be null, and the object must end.
  JsonValueSource unit = member_value(r_);
  if (auto st = unit.take_null(); !st) return read_fail(std::move(st.error()));
  if (auto st = r_.end_variant_object(); !st) return json_read_fail(st.error());
  return *index;
}

}  // namespace quarnel::common
