// The error of a typed read: one message, where in the text it happened, and
// the keys that lead to the faulty value.
//
// Every reader of outside text (TOML, JSON) reports a fault as one ReadError.
// The message is fixed by the reading scheme; the place and the key path are
// filled in by the format's source as the error unwinds, because only the
// format knows where a value stood. The first error ends a read, so there is
// never a list of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::common {

// A run of bytes in a document. Line and column count from 1; the column
// counts characters (UTF-8 code points), the length counts bytes.
struct TextSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool operator==(const TextSpan&) const = default;
};

struct ReadError {
  std::string message;
  std::optional<TextSpan> place;  // unset when the reader has no place for the fault
  std::vector<std::string> keys;  // from the top of the document down to the faulty value

  ReadError() = default;
  explicit ReadError(std::string msg, std::optional<TextSpan> where = std::nullopt)
      : message(std::move(msg)), place(where) {}

  // The record field whose value is at fault, in table or positional form
  // (positions add no key to `keys`): the innermost one. Lets a caller treat
  // a fault in a secret field as secret whatever form the document used.
  std::optional<std::string> field;

  // Called while unwinding from an inner value to its container.
  void add_outer_key(std::string_view key) { keys.insert(keys.begin(), std::string(key)); }
  // Called while unwinding from a field's value; the innermost field stays.
  void note_field(std::string_view key) {
    if (!field) field = std::string(key);
  }
  // "a.b.c"; empty when the fault lies in no key.
  std::string key_path() const;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

inline std::unexpected<ReadError> read_fail(ReadError e) { return std::unexpected<ReadError>(std::move(e)); }

}  // namespace quarnel::common
