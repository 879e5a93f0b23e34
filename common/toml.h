// TOML 1.0 documents: our own parser, its document tree, and the error report.
//
// The tree keeps what typed reading and its error reports need and packaged
// parsers drop: entries in document order, the notation each table was
// written in (header, implicit parent, dotted keys, inline), and the byte
// span of every value that was written somewhere. Tables that exist only as
// parents of a header or of dotted keys, arrays of tables as a whole (their
// tables have the spans of their headers), and the root have no span.
//
// The parser refuses everything TOML 1.0 refuses, with its own messages; a key
// defined twice gives "duplicate key `k` in document root" or
// "duplicate key `k` in table `a.b`". Nesting (inline values, dotted keys and
// header paths together) is bounded so a hostile file cannot exhaust the
// stack, and a leading UTF-8 byte-order mark is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/read_error.h"

namespace quarnel::common::toml {

inline constexpr std::size_t kMaxDepth = 128;

enum class NodeKind : std::uint8_t {
  string,
  integer,
  floating,
  boolean,
  offset_datetime,
  local_datetime,
  local_date,
  local_time,
  array,            // inline array value
  array_of_tables,  // [[a]] headers
  table,            // [a] header (or an element of an array of tables)
  implicit_table,   // parent created by a header path, never itself declared
  dotted_table,     // created by dotted keys
  inline_table,     // { ... }
};

struct DateTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // offset_datetime only; Z is 0
};

struct Entry;

struct Node {
  NodeKind kind = NodeKind::table;
  std::size_t offset = kNoSpan;  // byte span in the document (after a BOM)
  std::size_t length = 0;

  std::string string;
  std::int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  DateTime datetime;
  std::vector<Node> elements;  // array, array_of_tables
  std::vector<Entry> entries;  // tables, document order

  static constexpr std::size_t kNoSpan = static_cast<std::size_t>(-1);

  bool has_span() const { return offset != kNoSpan; }
  bool is_table() const {
    return kind == NodeKind::table || kind == NodeKind::implicit_table || kind == NodeKind::dotted_table ||
           kind == NodeKind::inline_table;
  }
  bool is_array() const { return kind == NodeKind::array || kind == NodeKind::array_of_tables; }
  bool is_datetime() const {
    return kind == NodeKind::offset_datetime || kind == NodeKind::local_datetime || kind == NodeKind::local_date ||
           kind == NodeKind::local_time;
  }
  const Node* find(std::string_view key) const;

  // Parser bookkeeping.
  bool declared = false;  // a header or finished dotted keys defined it; no second definition
  bool frozen = false;    // inline table or inline array: closed to later additions
  std::uint32_t dotted_section = 0;  // the header section whose dotted keys last extended it
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  using KeyIndex = std::unordered_map<std::string, std::uint32_t, KeyHash, std::equal_to<>>;
  std::unique_ptr<KeyIndex> index;  // key -> position in entries, for large tables only
};

struct Entry {
  std::string key;
  std::size_t key_offset = 0;  // span of the key as written (last part of a dotted key)
  std::size_t key_length = 0;
  Node value;
};

class Document {
 public:
  const Node& root() const { return root_; }
  // The text the spans refer to (the input without a byte-order mark).
  std::string_view text() const { return text_; }
  // Line and column (in characters) of a byte offset.
  TextSpan span_of(std::size_t offset, std::size_t length) const;
  std::optional<TextSpan> span_of(const Node& node) const {
    if (!node.has_span()) return std::nullopt;
    return span_of(node.offset, node.length);
  }

 private:
  friend class Parser;
  Node root_;
  std::string text_;
  std::vector<std::size_t> line_starts_;
};

// Parses a whole document. A syntax error carries its place.
ReadResult<Document> parse(std::string_view text);

// The report of a read error against the document text: five lines with a
// caret run under the faulty span when the place is known, else the message
// and an "in `a.b`" line when the fault lies under a key. Every line ends
// with a line break.
std::string error_report(std::string_view text, const ReadError& error);

// "1979-05-27T07:32:00Z"-style canonical text of a date-time node (RFC 3339
// with the fraction kept to the written precision's nanoseconds trimmed).
std::string datetime_text(const Node& node);

}  // namespace quarnel::common::toml
