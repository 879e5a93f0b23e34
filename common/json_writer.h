// Small JSON writer for texts whose layout is fixed byte for byte.
//
// Stored files and wire records are compared as text by their peers and by
// tests, so their writers are hand-driven: the caller walks its record and
// calls begin/end, key and value in order, and the writer takes care of the
// separators and the layout. Two layouts exist: compact (no whitespace at
// all) and pretty (two-space indent, each member on its own line, an empty
// array or object as `[]` / `{}`, no final line break) — the layouts of
// serde_json's compact and pretty printers. Strings are escaped minimally:
// `"` and `\` get a backslash, control characters U+0000..U+001F become \b,
// \t, \n, \f, \r or \u00xx (lower-case hex), everything else (U+007F, '/',
// all non-ASCII) is copied unchanged. The writer never fails: it appends to
// one growable buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quarnel::common {

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

class JsonWriter {
 public:
  enum class Style : std::uint8_t { compact, pretty };
  // The key order of objects written from a record declaration
  // (common/typed_read.h): the declared order, or ascending byte order, the
  // order of a key-sorted tree's text. Objects written key by key by the
  // caller keep the caller's order either way.
  enum class KeyOrder : std::uint8_t { declared, sorted };

  explicit JsonWriter(Style style = Style::compact, KeyOrder key_order = KeyOrder::declared)
      : style_(style), key_order_(key_order) {}

  KeyOrder key_order() const { return key_order_; }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The next member's key; its value follows with one of the value calls.
  void key(std::string_view name);

  void string(std::string_view value);
  void boolean(bool value);
  void null();
  void unsigned_integer(std::uint64_t value);
  void signed_integer(std::int64_t value);
  // The shortest decimal that reads back to the same double, with ".0" on a
  // whole number written without an exponent ("52.0", "0.1", "1e+21"); a
  // value that is not finite is written as null (JSON has no form for it).
  void floating(double value);
  template <typename I>
    requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
  void integer(I value) {
    if constexpr (std::is_signed_v<I>) {
      signed_integer(value);
    } else {
      unsigned_integer(value);
    }
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Frame {
    bool has_value = false;
  };

  // Separator and indentation before an array element or an object key.
  void start_member();
  // Before any value: an array element starts a member, an object value
  // follows its key directly.
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_and_indent();

  Style style_;
  KeyOrder key_order_;
  std::string out_;
  std::vector<Frame> frames_;
  bool after_key_ = false;
};

}  // namespace quarnel::common
