// Typed reading of JSON: the ValueSource over the streaming JSON cursor, and
// the entry points that read a document as a declared record.
//
// A record declared once for the typed-reading scheme (common/typed_read.h)
// reads from JSON through this source exactly as from TOML, with the JSON
// forms on top: null leaves an optional field unset; a key given twice is
// refused before its second value is read; a positional array may not hold
// more elements than the record has fields ("trailing characters"); an
// enumeration is a name or a one-key object whose value is null.
//
// The source is streaming, so each value is consumed as it is read, and an
// error is placed where the cursor stands when the fault is found, the way
// serde_json places it: after a scalar that has the wrong type or range,
// before an array or object of the wrong type, after the closing brace or
// bracket for a missing field or a short array, after the key (and the
// whitespace behind it) for a duplicate field. A syntax fault met while
// looking at a value wins over whatever the record reader would have said.
//
// Errors are ReadErrors whose place holds the JSON line (from 1) and column
// (bytes from the start of the line, 0 before its first byte) in `line` and
// `column`, the byte offset in `offset`, and length 0. `json_error_text`
// gives the message with its " at line L column C" suffix.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/json_reader.h"
#include "common/result.h"
#include "common/typed_read.h"

namespace quarnel::common {

ReadError to_read_error(const JsonError& error);
// A reader's failure as the typed-reading error a decoder returns.
inline std::unexpected<ReadError> json_read_fail(const JsonError& error) { return read_fail(to_read_error(error)); }
// "<message> at line L column C" (the message alone for an error without a place).
std::string json_error_text(const ReadError& error);

class JsonValueSource final : public ValueSource {
 public:
  // The value the reader stands at (whitespace may come first).
  explicit JsonValueSource(JsonReader& reader) : r_(reader) {}

  // The value of an object member whose key the reader has just read: the
  // colon comes first.
  static JsonValueSource member_value(JsonReader& reader) {
    JsonValueSource v(reader);
    v.need_colon_ = true;
    return v;
  }

  // True once the value has been read or skipped whole (or failed).
  bool consumed() const { return consumed_; }

  ValueKind kind() override;
  std::string describe() override;
  ReadError error(std::string message) override;
  void locate(ReadError& e) override;
  ReadResult<std::string> take_string() override;
  ReadResult<Integer> take_integer() override;
  ReadResult<double> take_float() override;
  ReadResult<bool> take_bool() override;
  ReadStatus take_null() override;
  ReadStatus skip() override;
  ReadStatus read_entries(EntryVisitor& visitor) override;
  ReadStatus read_elements(ElementVisitor& visitor) override;
  ReadResult<std::size_t> read_variant(std::span<const std::string_view> names,
                                       std::optional<std::size_t> unknown) override;

 private:
  // Reads the colon of a member value, once.
  bool prepare();
  // Records a syntax fault; every later call on this value reports it.
  ValueKind fail_with(const JsonError& e);
    ReadError wrong_kind(std::string_view expected);

  JsonReader& r_;
  bool need_colon_ = false;
  bool consumed_ = false;
  std::optional<ValueKind> kind_;
  std::size_t start_ = 0;  // offset of the value's first byte, once looked at
  JsonNumber number_;
  std::optional<ReadError> pending_;
};

// Reads the value the reader stands at as T. Nothing is checked after it.
template <typename T>
ReadResult<T> read_json_value(JsonReader& reader) {
  JsonValueSource source(reader);
  T out{};
  auto st = read_value_as(source, out);
  if (!st) return read_fail(std::move(st.error()));
  return out;
}

// Reads a whole document as T: one value, then nothing but whitespace.
template <typename T>
ReadResult<T> read_json_record(std::string_view text) {
  JsonReader reader(text);
  auto out = read_json_value<T>(reader);
  if (!out) return out;
  if (auto st = reader.finish(); !st) return json_read_fail(st.error());
  return out;
}

// As read_json_record, with the error turned into its text.
template <typename T>
Result<T> read_json(std::string_view text) {
  auto r = read_json_record<T>(text);
  if (!r) return fail(json_error_text(r.error()));
  return std::move(*r);
}

}  // namespace quarnel::common
