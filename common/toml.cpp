#include "common/toml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "common/utf8.h"

namespace quarnel::common::toml {

namespace {

constexpr std::size_t kIndexFrom = 16;  // tables this large get a hash index

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}

// Digits with single underscores between them ("1_000"), none at either end.
bool valid_digit_run(std::string_view s, bool (*digit)(char)) {
  if (s.empty() || !digit(s.front()) || !digit(s.back())) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!digit(s[i + 1]) || !digit(s[i - 1])) return false;
    } else if (!digit(s[i])) {
      return false;
    }
  }
  return true;
}

std::string strip_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

std::string join_path(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& k : path) {
    if (!out.empty()) out += '.';
    out += k;
  }
  return out;
}

struct KeyPart {
  std::string key;
  std::size_t offset;
  std::size_t length;
};

}  // namespace

void Node::release() noexcept {
  if (is_datetime()) {
    delete u_.datetime;
  } else if (is_array()) {
    delete u_.elements;
  } else if (is_table()) {
    delete u_.table;
  }
  kind = NodeKind::boolean;
  range_ = IntegerRange::fits;
  u_.integer = 0;
  size_ = 0;
}

void Node::take(Node& other) noexcept {
  kind = other.kind;
  range_ = other.range_;
  declared = other.declared;
  frozen = other.frozen;
  offset = other.offset;
  length = other.length;
  size_ = other.size_;
  u_ = other.u_;
  // The payload moved: the other node no longer owns it.
  other.kind = NodeKind::boolean;
  other.range_ = IntegerRange::fits;
  other.u_.integer = 0;
  other.size_ = 0;
}

std::span<const Node> Node::elements() const {
  if (!is_array()) return {};
  return *u_.elements;
}

std::span<const Entry> Node::entries() const {
  if (!is_table()) return {};
  return u_.table->entries;
}

const Node* Node::find(std::string_view key) const {
  if (!is_table()) return nullptr;
  const Table& t = *u_.table;
  if (t.index) {
    auto it = t.index->find(key);
    return it == t.index->end() ? nullptr : &t.entries[it->second].value;
  }
  for (const auto& e : t.entries)
    if (e.key == key) return &e.value;
  return nullptr;
}

void Node::set_string(std::string_view text) {
  release();
  kind = NodeKind::string;
  u_.text = text.data();
  size_ = static_cast<std::uint32_t>(text.size());
}

void Node::set_integer(std::int64_t v) {
  release();
  kind = NodeKind::integer;
  u_.integer = v;
}

void Node::set_wide_integer(IntegerRange range, std::uint64_t magnitude) {
  release();
  kind = NodeKind::integer;
  range_ = range;
  u_.magnitude = range == IntegerRange::beyond ? 0 : magnitude;
}

std::uint64_t Node::integer_magnitude() const {
  if (kind != NodeKind::integer) return 0;
  switch (range_) {
    case IntegerRange::fits:
      return u_.integer < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(u_.integer)
                            : static_cast<std::uint64_t>(u_.integer);
    case IntegerRange::above:
    case IntegerRange::below: return u_.magnitude;
    case IntegerRange::beyond: break;
  }
  return 0;
}

void Node::set_floating(double v) {
  release();
  kind = NodeKind::floating;
  u_.floating = v;
}

void Node::set_boolean(bool v) {
  release();
  kind = NodeKind::boolean;
  u_.boolean = v;
}

void Node::set_datetime(NodeKind datetime_kind, const DateTime& v) {
  release();
  u_.datetime = new DateTime(v);
  kind = datetime_kind;
}

void Node::make_array(NodeKind array_kind) {
  if (!is_array()) {
    release();
    u_.elements = new std::vector<Node>();
  }
  kind = array_kind;
}

void Node::make_table(NodeKind table_kind) {
  if (!is_table()) {
    release();
    u_.table = new Table();
  }
  kind = table_kind;
}

std::string_view TextArena::store(std::string_view text) {
  constexpr std::size_t kBlock = 64 * 1024;
  if (text.empty()) return {};
  if (text.size() > kBlock / 4) {
    // A long string takes a block of its own; the current block stays open.
    auto& block = blocks_.emplace_back(std::make_unique<char[]>(text.size()));
    std::memcpy(block.get(), text.data(), text.size());
    return {block.get(), text.size()};
  }
  if (capacity_ - used_ < text.size()) {
    blocks_.push_back(std::make_unique<char[]>(kBlock));
    current_ = blocks_.back().get();
    if (blocks_.size() == 1) first_shared_ = current_;
    used_ = 0;
    capacity_ = kBlock;
  }
  char* at = current_ + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return {at, text.size()};
}

void TextArena::reset() {
  // The first block is a shared one unless it holds a long string alone; it
  // is kept so that a reader resetting after every element does not
  // allocate a block each time.
  constexpr std::size_t kBlock = 64 * 1024;
  std::unique_ptr<char[]> keep;
  if (!blocks_.empty() && blocks_.front().get() == first_shared_) keep = std::move(blocks_.front());
  blocks_.clear();
  current_ = nullptr;
  used_ = 0;
  capacity_ = 0;
  first_shared_ = nullptr;
  if (keep) {
    current_ = keep.get();
    first_shared_ = current_;
    capacity_ = kBlock;
    blocks_.push_back(std::move(keep));
  }
}

TextSpan Document::span_of(std::size_t offset, std::size_t length) const {
  // Only error reports ask, so the lines are counted here rather than kept.
  const std::size_t end = std::min(offset, text_.size());
  const char* base = text_.data();
  std::size_t line = 1;
  std::size_t start = 0;
  for (const char* p = base; (p = static_cast<const char*>(std::memchr(p, '\n', end - static_cast<std::size_t>(p - base)))) != nullptr; ++p) {
    ++line;
    start = static_cast<std::size_t>(p - base) + 1;
  }
  std::uint32_t column = 1;
  for (std::size_t i = start; i < offset && i < text_.size(); ++i)
    if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
  return TextSpan{offset, length, static_cast<std::uint32_t>(line), column};
}

class Parser {
 public:
  Parser(std::string_view input, ParseOptions options) : options_(options) {
    if (input.substr(0, 3) == "\xEF\xBB\xBF") input.remove_prefix(3);
    if (options.borrow_text) {
      doc_.text_ = input;
    } else {
      doc_.owned_ = std::make_unique_for_overwrite<char[]>(input.size());
      if (!input.empty()) std::memcpy(doc_.owned_.get(), input.data(), input.size());
      doc_.text_ = std::string_view(doc_.owned_.get(), input.size());
    }
    s_ = doc_.text_;
    doc_.root_.make_table(NodeKind::table);
    doc_.root_.declared = true;
  }

  ReadResult<Document> run() {
    // Spans are 32-bit offsets.
    if (s_.size() >= Node::kNoSpan) return read_fail(ReadError("document too large (4 GiB or more)"));
    if (auto valid = valid_utf8_prefix(s_); valid != s_.size()) {
      fail(valid, "invalid UTF-8");
      return read_fail(std::move(*error_));
    }
    if (!parse_document()) return read_fail(std::move(*error_));
    return std::move(doc_);
  }

 private:
  ParseOptions options_;
  std::string_view s_;
  std::size_t p_ = 0;
  Document doc_;
  std::optional<ReadError> error_;
  std::uint32_t section_ = 1;  // counts table headers; dotted keys belong to one section
  std::string scratch_;        // a string value being decoded
  // Streaming (ParseOptions::sink): the next array parsed is the streamed
  // inline one; while in_element_, texts go to the element's own arena,
  // which is emptied once the element has been handed over.
  bool stream_array_ = false;
  bool in_element_ = false;
  TextArena element_arena_;

  // Dropping (ParseOptions::drop_unstreamed): while dropping_ > 0 the value
  // being parsed is not kept; its texts go to their own arena, emptied when
  // the outermost dropped value ends.
  int dropping_ = 0;
  TextArena dropped_arena_;

  TextArena& arena() { return dropping_ > 0 ? dropped_arena_ : in_element_ ? element_arena_ : doc_.arena_; }

  bool drops(const std::vector<std::string>& path) const {
    return options_.drop_unstreamed && options_.sink && (path.empty() || path[0] != options_.stream_key);
  }
  struct DropScope {
    Parser& parser;
    bool active;
    DropScope(Parser& p, bool on) : parser(p), active(on) {
      if (active) ++parser.dropping_;
    }
    ~DropScope() {
      if (active && --parser.dropping_ == 0) parser.dropped_arena_.reset();
    }
    DropScope(const DropScope&) = delete;
    DropScope& operator=(const DropScope&) = delete;
  };

  // Hands a finished element to the sink; its texts go when it does.
  bool emit(Node& element) {
    auto st = options_.sink->element(doc_, element);
    element = Node();
    element_arena_.reset();
    if (!st) {
      if (!error_) error_ = std::move(st.error());
      return false;
    }
    return true;
  }

  // The streamed `[[key]]` array, once its first header has been read.
  Node* streamed_tables() {
    if (!options_.sink) return nullptr;
    Node* n = find_child(doc_.root_, options_.stream_key);
    return n && n->kind == NodeKind::array_of_tables ? n : nullptr;
  }

  // At the end of the document the last `[[key]]` table is final.
  bool flush_streamed_tables() {
    Node* tables = streamed_tables();
    if (!tables || tables->array_elements().empty()) return true;
    in_element_ = false;
    bool ok = emit(tables->array_elements().back());
    tables->array_elements().clear();
    return ok;
  }

  // ---- errors and low-level scanning ----

  bool fail(std::size_t offset, std::string message, std::size_t length = 1) {
    if (!error_) {
      if (offset > s_.size()) offset = s_.size();
      if (offset + length > s_.size()) length = s_.size() - offset;
      error_ = ReadError(std::move(message), doc_.span_of(offset, length));
    }
    return false;
  }
  bool fail_here(std::string message) { return fail(p_, std::move(message)); }

  bool eof() const { return p_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return p_ + ahead < s_.size() ? s_[p_ + ahead] : '\0'; }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }

  void skip_ws() {
    while (!eof() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }

  std::string describe_char(std::size_t at) const {
    if (at >= s_.size()) return "end of input";
    char c = s_[at];
    if (c == '\n' || (c == '\r' && at + 1 < s_.size() && s_[at + 1] == '\n')) return "a line break";
    if (c == '\r') return "a carriage return without a line feed";
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return fmt::format("control character U+{:04X}", u);
    std::size_t len = u < 0x80 ? 1 : (u >> 5) == 6 ? 2 : (u >> 4) == 14 ? 3 : 4;
    return fmt::format("`{}`", s_.substr(at, len));
  }

  bool unexpected(std::string_view wanted) {
    return fail_here(fmt::format("expected {}, found {}", wanted, describe_char(p_)));
  }

  // A comment runs to the end of the line; control characters other than tab
  // are not allowed in it.
  bool skip_comment() {
    if (peek() != '#') return true;
    ++p_;
    while (!eof() && !at_newline()) {
      auto u = static_cast<unsigned char>(s_[p_]);
      if ((u < 0x20 && u != '\t') || u == 0x7F) return fail_here("control character in comment");
      ++p_;
    }
    return true;
  }

  bool skip_newline() {
    if (peek() == '\n') {
      ++p_;
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      p_ += 2;
      return true;
    }
    return false;
  }

  // Whitespace, comments and line breaks (inside arrays).
  bool skip_ws_comments_newlines() {
    for (;;) {
      skip_ws();
      if (peek() == '#') {
        if (!skip_comment()) return false;
      } else if (!skip_newline()) {
        return true;
      }
    }
  }

  // After a value or header: blanks, an optional comment, then a line break or the end.
  bool end_of_line() {
    skip_ws();
    if (!skip_comment()) return false;
    if (eof()) return true;
    if (skip_newline()) return true;
    return unexpected("a line break");
  }

  // ---- document ----

  static Node make_array_of_tables() {
    Node n;
    n.make_array(NodeKind::array_of_tables);
    return n;
  }

  bool parse_document() {
    Node* table = &doc_.root_;
    std::vector<std::string> path;
    while (!eof()) {
      skip_ws();
      if (eof()) break;
      char c = peek();
      if (c == '#') {
        if (!end_of_line()) return false;
      } else if (skip_newline()) {
        // blank line
      } else if (c == '[') {
        if (!parse_header(table, path)) return false;
        if (!end_of_line()) return false;
      } else {
        if (!parse_keyval(*table, path, path.size())) return false;
        if (!end_of_line()) return false;
      }
    }
    return flush_streamed_tables();
  }

  bool parse_key(std::vector<KeyPart>& parts, std::size_t depth) {
    for (;;) {
      skip_ws();
      if (depth + parts.size() >= kMaxDepth) return fail_here(fmt::format("nesting deeper than {} levels", kMaxDepth));
      std::size_t start = p_;
      std::string key;
      char c = peek();
      if (c == '"') {
        if (peek(1) == '"' && peek(2) == '"') return fail_here("a key cannot be a multi-line string");
        if (!parse_basic_string(key)) return false;
      } else if (c == '\'') {
        if (peek(1) == '\'' && peek(2) == '\'') return fail_here("a key cannot be a multi-line string");
        if (!parse_literal_string(key)) return false;
      } else if (is_bare_key_char(c)) {
        while (!eof() && is_bare_key_char(s_[p_])) ++p_;
        key = std::string(s_.substr(start, p_ - start));
      } else {
        return unexpected("a key");
      }
      parts.push_back(KeyPart{std::move(key), start, p_ - start});
      skip_ws();
      if (peek() != '.') return true;
      ++p_;
    }
  }

  Node* find_child(Node& table, std::string_view key) { return const_cast<Node*>(table.find(key)); }

  Node* add_child(Node& node, const KeyPart& part, Node value) {
    Node::Table& table = node.table();
    auto pos = static_cast<std::uint32_t>(table.entries.size());
    const std::string_view key = arena().store(part.key);
    table.entries.push_back(Entry{key, static_cast<std::uint32_t>(part.offset), static_cast<std::uint32_t>(part.length),
                                  std::move(value)});
    if (table.entries.size() == kIndexFrom) {
      table.index = std::make_unique<Node::KeyIndex>();
      for (std::uint32_t i = 0; i < table.entries.size(); ++i) table.index->emplace(table.entries[i].key, i);
    } else if (table.entries.size() > kIndexFrom) {
      table.index->emplace(key, pos);
    }
    return &table.entries.back().value;
  }

  // Gives back the room the vectors of a finished subtree kept for growth.
  // Only the last table of an array of tables can be extended by a later
  // header, so once the next one starts, the one before is final: a file of
  // many such tables (rules.toml) then holds no slack per table.
  static void trim(Node& node) {
    if (node.is_table()) {
      auto& entries = node.table().entries;
      if (entries.capacity() > entries.size()) entries.shrink_to_fit();
      for (auto& e : entries) trim(e.value);
    } else if (node.kind == NodeKind::array_of_tables) {
      for (auto& element : node.array_elements()) trim(element);
    }
  }

  bool duplicate(const KeyPart& part, const std::vector<std::string>& path) {
    if (path.empty()) return fail(part.offset, fmt::format("duplicate key `{}` in document root", part.key), part.length);
    return fail(part.offset, fmt::format("duplicate key `{}` in table `{}`", part.key, join_path(path)), part.length);
  }

  static Node make_table(NodeKind kind) {
    Node n;
    n.make_table(kind);
    return n;
  }

  // key = value, inserted into `table` (whose key path is `path`).
  bool parse_keyval(Node& table, const std::vector<std::string>& path, std::size_t depth) {
    std::vector<KeyPart> parts;
    if (!parse_key(parts, depth)) return false;
    if (peek() != '=') return unexpected("`=` after the key");
    ++p_;
    skip_ws();
    Node value;
    std::vector<std::string> value_path = path;
    for (const auto& part : parts) value_path.push_back(part.key);
    stream_array_ = options_.sink && &table == &doc_.root_ && parts.size() == 1 &&
                    parts[0].key == options_.stream_key && peek() == '[' && !find_child(table, parts[0].key);
    if (!parse_value(value, value_path, depth + parts.size())) return false;
    return insert_dotted(table, path, parts, std::move(value));
  }

  bool insert_dotted(Node& table, const std::vector<std::string>& table_path, const std::vector<KeyPart>& parts,
                     Node value) {
    Node* t = &table;
    std::vector<std::string> path = table_path;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Node* child = find_child(*t, parts[i].key);
      if (!child) {
        child = add_child(*t, parts[i], make_table(NodeKind::dotted_table));
      } else if (!(child->is_table() && child->kind != NodeKind::inline_table && !child->frozen && !child->declared &&
                   (child->table().dotted_section == 0 || child->table().dotted_section == section_))) {
        return duplicate(parts[i], path);
      }
      child->table().dotted_section = section_;
      path.push_back(parts[i].key);
      t = child;
    }
    if (find_child(*t, parts.back().key)) return duplicate(parts.back(), path);
    add_child(*t, parts.back(), std::move(value));
    return true;
  }

  // [a.b] or [[a.b]]; moves `table` and `path` to the new current table.
  bool parse_header(Node*& table, std::vector<std::string>& path) {
    std::size_t start = p_;
    bool array = peek(1) == '[';
    p_ += array ? 2 : 1;
    std::vector<KeyPart> parts;
    if (!parse_key(parts, 0)) return false;
    if (peek() != ']') return unexpected("`]` after the table name");
    ++p_;
    if (array) {
      if (peek() != ']') return unexpected("`]]` after the table name");
      ++p_;
    }
    std::size_t length = p_ - start;
    ++section_;

    // Under a `[[key]]` array that streams, a header leads into its last table.
    in_element_ = parts[0].key == options_.stream_key && streamed_tables() != nullptr;
    Node* t = &doc_.root_;
    path.clear();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Node* child = find_child(*t, parts[i].key);
      if (!child) {
        child = add_child(*t, parts[i], make_table(NodeKind::implicit_table));
      } else if (child->kind == NodeKind::array_of_tables) {
        child = &child->array_elements().back();
      } else if (!child->is_table() || child->frozen || child->kind == NodeKind::inline_table) {
        return duplicate(parts[i], path);
      }
      path.push_back(parts[i].key);
      t = child;
    }
    const KeyPart& last = parts.back();
    Node* existing = find_child(*t, last.key);
    Node* target;
    if (array) {
      if (!existing) {
        // The array as a whole is written nowhere (its headers are spread
        // over the document), so only its tables have spans.
        existing = add_child(*t, last, make_array_of_tables());
      } else if (existing->kind != NodeKind::array_of_tables) {
        return duplicate(last, path);
      }
      const bool streamed = options_.sink && t == &doc_.root_ && last.key == options_.stream_key;
      if (!existing->array_elements().empty()) {
        if (streamed) {
          // The table before is final: a later header can only reach the last.
          in_element_ = false;
          if (!emit(existing->array_elements().back())) return false;
          existing->array_elements().clear();
        } else {
          trim(existing->array_elements().back());
        }
      }
      in_element_ = streamed;
      existing->array_elements().push_back(make_table(NodeKind::table));
      target = &existing->array_elements().back();
    } else {
      if (!existing) {
        target = add_child(*t, last, make_table(NodeKind::table));
      } else if (existing->kind == NodeKind::implicit_table && !existing->declared &&
                 existing->table().dotted_section == 0) {
        target = existing;
        target->make_table(NodeKind::table);
      } else {
        return duplicate(last, path);
      }
    }
    target->declared = true;
    target->offset = static_cast<std::uint32_t>(start);
    target->length = static_cast<std::uint32_t>(length);
    path.push_back(last.key);
    table = target;
    return true;
  }

  // ---- values ----

  bool parse_value(Node& out, const std::vector<std::string>& path, std::size_t depth) {
    if (depth >= kMaxDepth) return fail_here(fmt::format("nesting deeper than {} levels", kMaxDepth));
    std::size_t start = p_;
    char c = peek();
    bool ok;
    if (c == '"' || c == '\'') {
      // Decoded into one scratch buffer, then kept in the document's arena.
      std::string& text = scratch_;
      text.clear();
      if (c == '"')
        ok = (peek(1) == '"' && peek(2) == '"') ? parse_ml_basic_string(text) : parse_basic_string(text);
      else
        ok = (peek(1) == '\'' && peek(2) == '\'') ? parse_ml_literal_string(text) : parse_literal_string(text);
      if (ok) out.set_string(arena().store(text));
    } else if (c == '[') {
      DropScope scope(*this, !stream_array_ && drops(path));
      ok = parse_array(out, path, depth);
    } else if (c == '{') {
      DropScope scope(*this, drops(path));
      ok = parse_inline_table(out, path, depth);
    } else if (s_.substr(p_, 4) == "true") {
      out.set_boolean(true);
      p_ += 4;
      ok = true;
    } else if (s_.substr(p_, 5) == "false") {
      out.set_boolean(false);
      p_ += 5;
      ok = true;
    } else if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') {
      ok = parse_number_or_datetime(out);
    } else {
      return unexpected("a value");
    }
    if (!ok) return false;
    out.offset = static_cast<std::uint32_t>(start);
    out.length = static_cast<std::uint32_t>(p_ - start);
    return true;
  }

  bool parse_array(Node& out, const std::vector<std::string>& path, std::size_t depth) {
    const bool streamed = std::exchange(stream_array_, false);
    out.make_array(NodeKind::array);
    out.frozen = true;
    std::vector<Node>& elements = out.array_elements();  // on the heap: stays put while elements are added
    ++p_;  // [
    for (;;) {
      if (!skip_ws_comments_newlines()) return false;
      if (peek() == ']') break;
      if (streamed) {
        Node element;
        in_element_ = true;
        const bool parsed = parse_value(element, path, depth + 1);
        in_element_ = false;
        if (!parsed || !emit(element)) return false;
      } else if (dropping_ > 0) {
        Node dropped;
        if (!parse_value(dropped, path, depth + 1)) return false;
      } else {
        elements.emplace_back();
        if (!parse_value(elements.back(), path, depth + 1)) return false;
      }
      if (!skip_ws_comments_newlines()) return false;
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == ']') break;
      return unexpected("`,` or `]` in the array");
    }
    ++p_;  // ]
    return true;
  }

  bool parse_inline_table(Node& out, const std::vector<std::string>& path, std::size_t depth) {
    out.make_table(NodeKind::inline_table);
    ++p_;  // {
    skip_ws();
    if (peek() == '}') {
      ++p_;
      out.frozen = true;
      return true;
    }
    for (;;) {
      if (!parse_keyval(out, path, depth + 1)) return false;
      skip_ws();
      if (peek() == ',') {
        ++p_;
        skip_ws();
        if (peek() == '}') return fail_here("trailing comma in an inline table");
        continue;
      }
      if (peek() == '}') break;
      return unexpected("`,` or `}` in the inline table");
    }
    ++p_;  // }
    if (dropping_ > 0) {
      out.table().entries.clear();
      out.table().entries.shrink_to_fit();
      out.table().index.reset();
    }
    out.frozen = true;
    return true;
  }

  // ---- strings ----

  bool control_char_at(std::size_t at, bool multiline) const {
    auto u = static_cast<unsigned char>(s_[at]);
    if (u == '\t') return false;
    if (multiline && (u == '\n' || (u == '\r' && at + 1 < s_.size() && s_[at + 1] == '\n'))) return false;
    return u < 0x20 || u == 0x7F;
  }

  bool parse_escape(std::string& out) {
    // at the backslash
    std::size_t at = p_;
    ++p_;
    char c = peek();
    switch (c) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U': {
        std::size_t n = c == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (std::size_t k = 1; k <= n; ++k) {
          char h = peek(k);
          if (!is_hex(h)) return fail(at, "invalid unicode escape", 2);
          cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
          return fail(at, "unicode escape is not a scalar value", n + 2);
        append_utf8(out, cp);
        p_ += n;
        break;
      }
      default:
        return fail(at, "invalid escape sequence", 2);
    }
    ++p_;
    return true;
  }

  bool parse_basic_string(std::string& out) {
    std::size_t start = p_;
    ++p_;
    for (;;) {
      if (eof() || at_newline() || (peek() == '\r')) {
        if (!eof() && peek() == '\r' && peek(1) != '\n') return fail_here("control character in string");
        return fail(start, "unterminated string", p_ - start);
      }
      char c = peek();
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!parse_escape(out)) return false;
        continue;
      }
      if (control_char_at(p_, false)) return fail_here("control character in string");
      out += c;
      ++p_;
    }
  }

  bool parse_literal_string(std::string& out) {
    std::size_t start = p_;
    ++p_;
    for (;;) {
      if (eof() || at_newline()) return fail(start, "unterminated string", p_ - start);
      char c = peek();
      if (c == '\'') {
        ++p_;
        return true;
      }
      if (control_char_at(p_, false)) return fail_here("control character in string");
      out += c;
      ++p_;
    }
  }

  // Shared by both multi-line forms: a line break right after the opening
  // delimiter is dropped, and up to two quotes may stand before the closing
  // delimiter as content.
  bool parse_multiline(std::string& out, char quote, bool escapes) {
    std::size_t start = p_;
    p_ += 3;
    skip_newline();
    for (;;) {
      if (eof()) return fail(start, "unterminated multi-line string", 3);
      char c = peek();
      if (c == quote && peek(1) == quote && peek(2) == quote) {
        std::size_t run = 3;
        while (peek(run) == quote) ++run;
        if (run > 5) return fail(p_ + 5, "too many quotes at the end of a multi-line string");
        out.append(run - 3, quote);
        p_ += run;
        return true;
      }
      if (escapes && c == '\\') {
        // A backslash ending a line trims the line break and all blanks and
        // line breaks after it.
        std::size_t q = p_ + 1;
        while (q < s_.size() && (s_[q] == ' ' || s_[q] == '\t')) ++q;
        if (q < s_.size() && (s_[q] == '\n' || (s_[q] == '\r' && q + 1 < s_.size() && s_[q + 1] == '\n'))) {
          p_ = q;
          for (;;) {
            if (skip_newline()) continue;
            if (peek() == ' ' || peek() == '\t') {
              ++p_;
              continue;
            }
            break;
          }
          continue;
        }
        if (!parse_escape(out)) return false;
        continue;
      }
      if (skip_newline()) {
        out += '\n';  // CRLF in the text reads as a plain line break
        continue;
      }
      if (control_char_at(p_, true)) return fail_here("control character in string");
      out += c;
      ++p_;
    }
  }

  bool parse_ml_basic_string(std::string& out) { return parse_multiline(out, '"', true); }
  bool parse_ml_literal_string(std::string& out) { return parse_multiline(out, '\'', false); }

  // ---- numbers and date-times ----

  bool digits_at(std::size_t at, std::size_t n) const {
    for (std::size_t k = 0; k < n; ++k)
      if (at + k >= s_.size() || !is_digit(s_[at + k])) return false;
    return true;
  }
  int number_at(std::size_t at, std::size_t n) const {
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) v = v * 10 + (s_[at + k] - '0');
    return v;
  }

  bool parse_number_or_datetime(Node& out) {
    if (digits_at(p_, 4) && peek(4) == '-') return parse_datetime(out);
    if (digits_at(p_, 2) && peek(2) == ':') return parse_datetime(out);
    return parse_number(out);
  }

  bool parse_time(DateTime& dt) {
    std::size_t at = p_;
    if (!digits_at(at, 2) || s_.substr(at + 2, 1) != ":" || !digits_at(at + 3, 2) || s_.substr(at + 5, 1) != ":" ||
        !digits_at(at + 6, 2))
      return fail(at, "invalid time, expected HH:MM:SS");
    dt.hour = number_at(at, 2);
    dt.minute = number_at(at + 3, 2);
    dt.second = number_at(at + 6, 2);
    if (dt.hour > 23 || dt.minute > 59 || dt.second > 59) return fail(at, "time out of range", 8);
    p_ = at + 8;
    if (peek() == '.') {
      ++p_;
      if (!is_digit(peek())) return unexpected("digits after the decimal point of the seconds");
      std::uint32_t nanos = 0;
      std::size_t count = 0;
      while (is_digit(peek())) {
        if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(peek() - '0');
        ++count;
        ++p_;
      }
      for (; count < 9; ++count) nanos *= 10;
      dt.nanosecond = nanos;
    }
    return true;
  }

  bool parse_datetime(Node& out) {
    DateTime dt;
    std::size_t start = p_;
    if (peek(2) == ':') {
      if (!parse_time(dt)) return false;
      out.set_datetime(NodeKind::local_time, dt);
      return true;
    }
    if (!digits_at(p_, 4) || peek(4) != '-' || !digits_at(p_ + 5, 2) || peek(7) != '-' || !digits_at(p_ + 8, 2))
      return fail(start, "invalid date, expected YYYY-MM-DD");
    dt.year = number_at(p_, 4);
    dt.month = number_at(p_ + 5, 2);
    dt.day = number_at(p_ + 8, 2);
    if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month))
      return fail(start, "date out of range", 10);
    p_ += 10;
    char sep = peek();
    bool has_time = sep == 'T' || sep == 't' || (sep == ' ' && digits_at(p_ + 1, 2) && peek(3) == ':');
    if (!has_time) {
      out.set_datetime(NodeKind::local_date, dt);
      return true;
    }
    ++p_;
    if (!parse_time(dt)) return false;
    char z = peek();
    NodeKind kind = NodeKind::local_datetime;
    if (z == 'Z' || z == 'z') {
      ++p_;
      kind = NodeKind::offset_datetime;
    } else if (z == '+' || z == '-') {
      std::size_t at = p_;
      if (!digits_at(at + 1, 2) || s_.substr(at + 3, 1) != ":" || !digits_at(at + 4, 2))
        return fail(at, "invalid time offset, expected +HH:MM");
      int h = number_at(at + 1, 2), m = number_at(at + 4, 2);
      if (h > 23 || m > 59) return fail(at, "time offset out of range", 6);
      dt.offset_minutes = (z == '-' ? -1 : 1) * (h * 60 + m);
      p_ = at + 6;
      kind = NodeKind::offset_datetime;
    }
    out.set_datetime(kind, dt);
    return true;
  }

  // An integer from its digits (no sign, no underscores) in `base`: an i64,
  // or outside that range refused, or kept when the options say so.
  bool set_integer_digits(Node& out, std::size_t start, std::size_t length, std::string_view digits, int base,
                          bool negative) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (r.ec == std::errc() && r.ptr != digits.data() + digits.size()) return fail(start, "invalid number", length);
    IntegerRange range = IntegerRange::fits;
    if (r.ec != std::errc())
      range = IntegerRange::beyond;
    else if (!negative && magnitude > kMax)
      range = IntegerRange::above;
    else if (negative && magnitude > kMax + 1)
      range = IntegerRange::below;
    if (range == IntegerRange::fits) {
      out.set_integer(negative ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude)
                               : static_cast<std::int64_t>(magnitude));
      return true;
    }
    if (!options_.keep_wide_integers) return fail(start, "integer out of range", length);
    out.set_wide_integer(range, magnitude);
    return true;
  }

  bool parse_number(Node& out) {
    std::size_t start = p_;
    while (!eof()) {
      char c = s_[p_];
      if (is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '+' ||
          c == '-')
        ++p_;
      else
        break;
    }
    std::string_view tok = s_.substr(start, p_ - start);
    auto bad = [&] { return fail(start, fmt::format("invalid number `{}`", tok), tok.size()); };
    if (tok.empty()) return unexpected("a value");
    bool negative = tok[0] == '-';
    std::string_view body = (tok[0] == '+' || tok[0] == '-') ? tok.substr(1) : tok;

    if (body == "inf" || body == "nan") {
      const double v = body == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      out.set_floating(negative ? -v : v);
      return true;
    }
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (body.size() != tok.size()) return bad();  // no sign on prefixed integers
      int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      std::string_view digits = body.substr(2);
      bool (*digit)(char) = base == 16 ? is_hex : base == 8 ? +[](char c) { return c >= '0' && c <= '7'; }
                                                             : +[](char c) { return c == '0' || c == '1'; };
      if (!valid_digit_run(digits, digit)) return bad();
      std::string clean = strip_underscores(digits);
      return set_integer_digits(out, start, tok.size(), clean, base, false);
    }

    // Decimal integer or float: int-part [. digits] [e[+-]digits]
    std::size_t dot = body.find('.');
    std::size_t exp = body.find_first_of("eE");
    std::string_view int_part = body.substr(0, std::min(dot, exp));
    if (!valid_digit_run(int_part, is_digit)) return bad();
    if (int_part.size() > 1 && int_part[0] == '0') return fail(start, "leading zeros are not allowed", tok.size());
    if (dot == std::string_view::npos && exp == std::string_view::npos) {
      return set_integer_digits(out, start, tok.size(), strip_underscores(body), 10, negative);
    }
    if (dot != std::string_view::npos) {
      if (exp != std::string_view::npos && exp < dot) return bad();
      std::string_view frac = body.substr(dot + 1, exp == std::string_view::npos ? std::string_view::npos : exp - dot - 1);
      if (!valid_digit_run(frac, is_digit)) return bad();
    }
    if (exp != std::string_view::npos) {
      std::string_view e = body.substr(exp + 1);
      if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
      if (!valid_digit_run(e, is_digit)) return bad();
    }
    std::string clean = strip_underscores(tok[0] == '+' ? tok.substr(1) : tok);
    double v = 0;
    auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large becomes infinity, too small zero, as a double reads it.
      std::size_t e = clean.find_first_of("eE");
      bool huge = e != std::string::npos && clean[e + 1] != '-';
      v = huge ? std::numeric_limits<double>::infinity() : 0.0;
      if (negative) v = -v;
    } else if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) {
      return bad();
    }
    out.set_floating(v);
    return true;
  }
};

ReadResult<Document> parse(std::string_view text, ParseOptions options) { return Parser(text, options).run(); }

std::string error_report(std::string_view text, const ReadError& error, std::span<const ByteRange> hidden) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const std::string message = escape_control_bytes(error.message);
  std::string out;
  if (!error.place) {
    out = message + "\n";
    if (!error.keys.empty()) out += "in `" + escape_control_bytes(error.key_path()) + "`\n";
    return out;
  }
  std::size_t offset = std::min(error.place->offset, text.size());
  std::size_t nl = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line_end = text.find('\n', offset);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view line = text.substr(line_start, line_end - line_start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t line_no = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;

  // A bounded window of the line around the fault, so that a long line (a
  // one-line file of megabytes) gives a report of a few hundred bytes.
  const std::size_t fault = std::min(offset - line_start, line.size());
  std::size_t from = fault;
  for (std::size_t n = 0; from > 0 && n < kReportContextBefore; ++n) {
    --from;
    while (from > 0 && (static_cast<unsigned char>(line[from]) & 0xC0) == 0x80) --from;
  }
  std::size_t to = fault;
  for (std::size_t n = 0; to < line.size() && n < kReportContextAfter; ++n) to += escape_unit_at(line, to).length;
  to = std::min(to, line.size());
  const auto is_hidden = [&](std::size_t at) {
    const std::size_t doc_offset = line_start + at;
    for (const auto& r : hidden)
      if (doc_offset >= r.offset && doc_offset - r.offset < r.length) return true;
    return false;
  };
  const std::size_t fault_end = std::min(to, fault + std::min(error.place->length, line.size()));
  std::string quoted;
  std::size_t caret_column = 1;  // spaces after the gutter's bar
  std::size_t carets = 0;
  if (from > 0) {
    quoted += kReportCut;
    caret_column += kReportCut.size();
  }
  for (std::size_t i = from; i < to;) {
    const EscapedUnit unit = escape_unit_at(line, i);
    std::size_t shown;  // characters on screen
    std::size_t run;    // carets under it: bytes as written, or the escape's width
    if (is_hidden(i)) {
      // One star per character keeps the columns and carets in line.
      quoted += '*';
      shown = 1;
      run = unit.length;
    } else if (unit.escape_length != 0) {
      quoted += unit.escape();
      shown = run = unit.escape_length;
    } else {
      quoted.append(line.substr(i, unit.length));
      shown = 1;
      run = unit.length;
    }
    if (i < fault) caret_column += shown;
    if (i >= fault && i < fault_end) carets += run;
    i += unit.length;
  }
  if (to < line.size()) quoted += kReportCut;
  carets = std::max<std::size_t>(1, carets);
  std::string gutter(std::to_string(line_no).size() + 1, ' ');
  out += fmt::format("TOML parse error at line {}, column {}\n", line_no, column);
  out += gutter + "|\n";
  out += fmt::format("{} | {}\n", line_no, quoted);
  out += gutter + "|" + std::string(caret_column, ' ') + std::string(carets, '^') + "\n";
  out += message + "\n";
  return out;
}

std::string datetime_text(const Node& node) {
  const DateTime d = node.datetime();
  std::string out;
  if (node.kind != NodeKind::local_time) out += fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  if (node.kind == NodeKind::local_date) return out;
  if (node.kind != NodeKind::local_time) out += 'T';
  out += fmt::format("{:02}:{:02}:{:02}", d.hour, d.minute, d.second);
  if (d.nanosecond) {
    std::string frac = fmt::format("{:09}", d.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  if (node.kind == NodeKind::offset_datetime) {
    if (d.offset_minutes == 0) {
      out += 'Z';
    } else {
      int m = d.offset_minutes < 0 ? -d.offset_minutes : d.offset_minutes;
      out += fmt::format("{}{:02}:{:02}", d.offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
    }
  }
  return out;
}

}  // namespace quarnel::common::toml
