// Strict streaming JSON reader: a forward-only cursor over one document that
// is held in memory.
//
// Every typed JSON record of the system (application profiles and rules,
// packet-event records, telemetry lines, control frames, command arguments)
// is read through this cursor instead of through a tree: the record reader
// walks the document once, takes each value as its field's type and stops at
// the first fault, so a bad document costs no more than the bytes before the
// fault and nothing half-built survives.
//
// The documents are also read by peers built on serde_json, so the cursor
// behaves like it wherever a difference could be seen: the syntax-error texts,
// the place each error is reported at, how numbers split into unsigned,
// negative and floating-point values, and the nesting budget of 128 (every
// opened array or object takes one, the one that would take the last is
// refused, so at most 127 levels). The budget also covers values that are
// skipped unread, so no document can nest deeper than that.
//
// Positions: the line counts from 1; the column counts bytes from the start
// of the line. An error is placed either after the last byte consumed
// (`error`) or at the next byte (`peek_error`), column 0 meaning before the
// first byte of a line. `JsonError::text()` appends " at line L column C".
//
// Strictness: whitespace is space, tab, line feed and carriage return only
// (a byte-order mark is not whitespace); strings must be valid UTF-8 with no
// raw control characters, escapes are the JSON ones, and \u escapes must pair
// surrogates correctly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::common {

// The syntax-error texts, for readers built on the cursor that report the
// same faults themselves.
namespace json_text {
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";

}  // namespace json_text

struct JsonPosition {
  std::size_t line = 1;
  std::size_t column = 0;
  std::size_t offset = 0;  // byte index in the document

  bool operator==(const JsonPosition&) const = default;
};

struct JsonError {
  std::string message;
  JsonPosition position;

  // "<message> at line L column C"
  std::string text() const;

  bool operator==(const JsonError&) const = default;
};

template <typename T>
using JsonResult = std::expected<T, JsonError>;
using JsonStatus = std::expected<void, JsonError>;

// A number as the document spells it: a non-negative integer that fits 64
// bits, a negative one that fits a signed 64-bit integer, or anything else
// (fraction, exponent, out-of-range integer, and -0) as a double.
struct JsonNumber {
  enum class Kind : std::uint8_t { unsigned_integer, negative_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t unsigned_value = 0;  // kind unsigned_integer
  std::int64_t signed_value = 0;     // kind negative_integer
  double float_value = 0.0;          // kind floating

  bool is_integer() const { return kind != Kind::floating; }
};

// The description of a floating-point value in messages: the shortest text
// that reads back to the same double, with ".0" on whole numbers and an
// exponent outside the range where plain digits are used ("1e16", "1.5e-7").
std::string format_json_float(double value);

class JsonReader {
 public:
  static constexpr int depth_budget = 128;

  // The reader only views the text, which must outlive it.
  explicit JsonReader(std::string_view text) : text_(text) {}
  explicit JsonReader(const char* text) : text_(text) {}
  JsonReader(std::string&&) = delete;  // a temporary would dangle

  std::string_view text() const { return text_; }
  // Index of the next unread byte.
  std::size_t offset() const { return index_; }

  // ---- lookahead --------------------------------------------------------
  // Skips whitespace and returns the next byte, or nullopt at the end.
  std::optional<char> peek_nonspace();
  std::optional<char> peek() const {
    if (index_ < text_.size()) return text_[index_];
    return std::nullopt;
  }
  // Consumes the next byte (which must exist).
  void eat() { ++index_; }

  // ---- positions --------------------------------------------------------
  JsonPosition position() const;       // after the last consumed byte
  JsonPosition peek_position() const;  // at the next byte
  // Where the byte at `offset` would be reported as the next byte.
  JsonPosition peek_position_at(std::size_t offset) const;
  JsonError error(std::string message) const;
  JsonError peek_error(std::string message) const;

  // ---- scalars ----------------------------------------------------------
  // Each expects its value's first byte next (as seen by peek_nonspace).
  // A string, with its escapes resolved.
  JsonStatus read_string(std::string& out);
  JsonResult<JsonNumber> read_number();
  JsonStatus read_null();
  JsonResult<bool> read_bool();

  // ---- arrays -----------------------------------------------------------
  // Expects '[' next: takes one level of the nesting budget and consumes it.
  JsonStatus begin_array();
  // Moves to the next element of the array; false at the closing bracket
  // (left unconsumed for end_array). `first` starts true for each array.
  JsonResult<bool> next_element(bool& first);
  // Consumes the closing bracket and gives the level back. A comma or any
  // other byte there is "trailing comma" / "trailing characters": this is how
  // an array with more elements than its reader takes is refused.
  JsonStatus end_array();

  // ---- objects ----------------------------------------------------------
  JsonStatus begin_object();
  // Reads the next key into `key`; false at the closing brace (left for
  // end_object). The colon is not consumed: read_colon does that, so that a
  // reader can refuse a key (a duplicate field) before its value.
  JsonResult<bool> next_key(bool& first, std::string& key);
  JsonStatus read_colon();
  JsonStatus end_object();
  // Closes a one-entry object, the object form of an enumeration: anything
  // but the closing brace after the entry is "expected value", placed after
  // the entry.
  JsonStatus end_variant_object();

  // ---- whole values -----------------------------------------------------
  // Skips one value of any kind after optional whitespace, checking that it
  // is well-formed: strings are decoded, numbers checked for form only, and
  // nested arrays and objects count against the nesting budget.
  JsonStatus skip_value();
  // The document is done: only whitespace may follow.
  JsonStatus finish();

 private:
  JsonStatus read_ident(std::string_view rest);
  JsonStatus read_escape(std::string& out);
  JsonResult<std::uint16_t> read_hex4();
  // Checks the form of a number and consumes it; sets the flags for read_number.
  JsonStatus scan_number(bool& negative, bool& integral);
  JsonStatus take_level();
  JsonPosition position_of(std::size_t index) const;

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = depth_budget;
  std::string scratch_;  // decoded strings and keys that skip_value drops
};

}  // namespace quarnel::common
