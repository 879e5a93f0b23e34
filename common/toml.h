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
// "duplicate key `k` in table `a.b`". One refusal can be left to the reader
// (ParseOptions): an integer outside the signed 64-bit range is then kept in
// the tree, so that a reader which takes unsigned 64-bit values can have it
// and one which reads it as TOML's signed integer refuses it at its place,
// instead of one such value making the whole document unreadable. Nesting (inline values, dotted keys and
// header paths together) is bounded so a hostile file cannot exhaust the
// stack, and a leading UTF-8 byte-order mark is skipped.
//
// A large list need not be held whole: the elements of one top-level array
// (`key = [ ... ]` or `[[key]]` tables) can be handed to an ElementSink one by
// one as each is finished and freed before the next is parsed, so a reader
// builds its records while the document is read and the tree never holds
// more than one element. The array stays in the tree, empty, so every other
// check (a key defined twice, a header into the last table) is unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

// Where an integer stands against the signed 64-bit range TOML allows. Only a
// document parsed with ParseOptions::keep_wide_integers holds the last three.
enum class IntegerRange : std::uint8_t {
  fits,    // an i64: integer() is the value
  above,   // above 2^63 - 1, at most 2^64 - 1: integer_magnitude() is the value
  below,   // below -2^63, magnitude at most 2^64 - 1: -integer_magnitude() is the value
  beyond,  // magnitude above 2^64 - 1: only its written text (the span) holds it
};

// One value of the tree, 24 bytes whatever it holds: the kind, the span, and
// one word of payload (a number, or a pointer to the string's bytes in the
// document's arena, to a date-time, to the elements of an array, or to the
// entries of a table). Big documents are mostly scalars, so a value costs
// little more than the text it was written as. Spans are 32-bit offsets:
// parse() refuses a document of 4 GiB or more.
class Node {
  IntegerRange range_ = IntegerRange::fits;  // integer nodes only; first, so that it takes no room

 public:
  using KeyHash = std::hash<std::string_view>;
  using KeyIndex = std::unordered_map<std::string_view, std::uint32_t, KeyHash>;
  // The children of a table, with its parser bookkeeping.
  struct Table {
    std::vector<Entry> entries;          // document order
    std::unique_ptr<KeyIndex> index;     // key -> position in entries, for large tables only
    std::uint32_t dotted_section = 0;    // the header section whose dotted keys last extended it
  };

  static constexpr std::uint32_t kNoSpan = static_cast<std::uint32_t>(-1);

  NodeKind kind = NodeKind::boolean;  // set with the payload by the setters below
  // Parser bookkeeping.
  bool declared = false;  // a header or finished dotted keys defined it; no second definition
  bool frozen = false;    // inline table or inline array: closed to later additions
  std::uint32_t offset = kNoSpan;  // byte span in the document (after a BOM)
  std::uint32_t length = 0;

  Node() = default;
  Node(Node&& other) noexcept { take(other); }
  Node& operator=(Node&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() { release(); }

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

  // The payload; each reads as empty or zero for a node of another kind.
  std::string_view string() const { return kind == NodeKind::string ? std::string_view(u_.text, size_) : std::string_view(); }
  // An integer outside the i64 range reads as 0 here: a reader that can
  // meet one (ParseOptions::keep_wide_integers) checks integer_range() first.
  std::int64_t integer() const { return kind == NodeKind::integer && range_ == IntegerRange::fits ? u_.integer : 0; }
  IntegerRange integer_range() const { return kind == NodeKind::integer ? range_ : IntegerRange::fits; }
  // The integer's absolute value, for every range but `beyond` (0 there).
  std::uint64_t integer_magnitude() const;
  double floating() const { return kind == NodeKind::floating ? u_.floating : 0; }
  bool boolean() const { return kind == NodeKind::boolean && u_.boolean; }
  DateTime datetime() const { return is_datetime() ? *u_.datetime : DateTime{}; }
  std::span<const Node> elements() const;
  std::span<const Entry> entries() const;
  const Node* find(std::string_view key) const;

  // Setters; `text` must outlive the node (the document's arena).
  void set_string(std::string_view text);
  void set_integer(std::int64_t v);
  // An integer outside the i64 range: `above` or `below` with its magnitude,
  // or `beyond` (the magnitude is ignored).
  void set_wide_integer(IntegerRange range, std::uint64_t magnitude);
  void set_floating(double v);
  void set_boolean(bool v);
  void set_datetime(NodeKind datetime_kind, const DateTime& v);
  // An empty array or table of the given kind; a table node given another
  // table kind keeps its entries.
  void make_array(NodeKind array_kind);
  void make_table(NodeKind table_kind);
  std::vector<Node>& array_elements() { return *u_.elements; }  // array kinds only
  Table& table() { return *u_.table; }                           // table kinds only
  const Table& table() const { return *u_.table; }

 private:
  void release() noexcept;
  void take(Node& other) noexcept;

  std::uint32_t size_ = 0;  // length of a string
  union Payload {
    std::int64_t integer;
    std::uint64_t magnitude;  // a wide integer's
    double floating;
    bool boolean;
    const char* text;
    DateTime* datetime;
    std::vector<Node>* elements;
    Table* table;
  } u_{.integer = 0};
};

struct Entry {
  std::string_view key;          // in the document's arena
  std::uint32_t key_offset = 0;  // span of the key as written (last part of a dotted key)
  std::uint32_t key_length = 0;
  Node value;
};

// Stable storage for the decoded strings and keys of a document: blocks that
// never move, so views into them stay valid when the document is moved.
class TextArena {
 public:
  std::string_view store(std::string_view text);
  // Forgets every stored text (their views dangle); keeps one block for reuse.
  void reset();

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* current_ = nullptr;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  const char* first_shared_ = nullptr;  // blocks_[0] when it is a shared block
};

class Document {
 public:
  const Node& root() const { return root_; }
  // The text the spans refer to (the input without a byte-order mark).
  std::string_view text() const { return text_; }
  // Line and column (in characters) of a byte offset. Counted from the text
  // when asked (for error reports only), so the tree keeps no line table.
  TextSpan span_of(std::size_t offset, std::size_t length) const;
  std::optional<TextSpan> span_of(const Node& node) const {
    if (!node.has_span()) return std::nullopt;
    return span_of(node.offset, node.length);
  }

 private:
  friend class Parser;
  Node root_;
  std::unique_ptr<char[]> owned_;  // the text, unless the caller's is borrowed
  std::string_view text_;
  TextArena arena_;
};

// Receives the elements of the streamed array (ParseOptions::stream_key) in
// order, each once it is final: an inline array's element when it closes, a
// `[[key]]` table when the next `[[key]]` header starts or the document ends
// (until then a `[key.sub]` header may still extend it). The element and the
// texts it points to are freed when element() returns. An error ends the
// parse and is its result, as given.
class ElementSink {
 public:
  virtual ReadStatus element(const Document& doc, const Node& element) = 0;

 protected:
  ~ElementSink() = default;
};

struct ParseOptions {
  // Keep an integer outside the i64 range in the tree (see IntegerRange)
  // instead of refusing the document; whoever reads the value refuses it if
  // it cannot hold it. Typed reading (toml_read.h) parses this way.
  bool keep_wide_integers = false;
  // The document refers to the caller's text instead of a copy of its own:
  // the text must outlive the document.
  bool borrow_text = false;
  // With a sink: the elements of the array under this top-level key go to
  // the sink instead of the tree. Only the array's first definition streams
  // (a second one is refused as a duplicate key, as always); a `key` that is
  // not an array, or is written with dotted keys or a `[key]` header, stays
  // in the tree whole.
  std::string_view stream_key{};
  ElementSink* sink = nullptr;
  // With a sink: the inline arrays and inline tables under every other key
  // are checked as always and then left in the tree empty (their kind, span
  // and closure kept, which is all a later line can meet: nothing can be
  // added to them), so a reader that wants only the streamed list never
  // holds a tree of values it ignores. Scalars written directly under a key
  // or a table header stay.
  bool drop_unstreamed = false;
};

// Parses a whole document. A syntax error carries its place.
ReadResult<Document> parse(std::string_view text, ParseOptions options = {});

// A byte range of the document (offsets after a byte-order mark).
struct ByteRange {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// How much of the faulty line a report quotes: characters before the fault
// and from it on; a line cut short shows "..." where it was cut.
inline constexpr std::size_t kReportContextBefore = 60;
inline constexpr std::size_t kReportContextAfter = 60;
inline constexpr std::string_view kReportCut = "...";

// The report of a read error against the document text: five lines with a
// caret run under the faulty span when the place is known, else the message
// and an "in `a.b`" line when the fault lies under a key. Every line ends
// with a line break. The quoted line is a bounded window around the fault
// (its real line and column in the first line); its control characters and
// bytes that are not UTF-8 are escaped (common/utf8.h), as in the message,
// with the carets still under the fault; characters inside `hidden` (a
// secret's value) are shown as one star each.
std::string error_report(std::string_view text, const ReadError& error, std::span<const ByteRange> hidden = {});

// "1979-05-27T07:32:00Z"-style canonical text of a date-time node (RFC 3339
// with the fraction kept to the written precision's nanoseconds trimmed).
std::string datetime_text(const Node& node);

}  // namespace quarnel::common::toml
