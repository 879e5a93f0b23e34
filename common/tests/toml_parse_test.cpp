// The TOML document tree: node kinds, spans, order, duplicate keys, limits.
#include "common/toml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quarnel::common::toml {
namespace {

const Node& at(const Node& table, std::string_view key) {
  const Node* n = table.find(key);
  EXPECT_NE(n, nullptr) << key;
  static const Node missing;
  return n ? *n : missing;
}

std::string_view span_text(const Document& doc, const Node& n) { return doc.text().substr(n.offset, n.length); }

TEST(TomlParse, NodeKindsFollowTheNotation) {
  auto doc = parse(
      "s = 'x'\ni = 1\nf = 1.5\nb = true\nodt = 1979-05-27T07:32:00Z\nldt = 1979-05-27T07:32:00\n"
      "ld = 1979-05-27\nlt = 07:32:00\narr = [1, 2]\nit = { k = 1 }\nd.k = 1\n"
      "[t]\n[p.c]\n[[aot]]\n");
  ASSERT_TRUE(doc) << doc.error().message;
  const Node& r = doc->root();
  EXPECT_EQ(at(r, "s").kind, NodeKind::string);
  EXPECT_EQ(at(r, "i").kind, NodeKind::integer);
  EXPECT_EQ(at(r, "f").kind, NodeKind::floating);
  EXPECT_EQ(at(r, "b").kind, NodeKind::boolean);
  EXPECT_EQ(at(r, "odt").kind, NodeKind::offset_datetime);
  EXPECT_EQ(at(r, "ldt").kind, NodeKind::local_datetime);
  EXPECT_EQ(at(r, "ld").kind, NodeKind::local_date);
  EXPECT_EQ(at(r, "lt").kind, NodeKind::local_time);
  EXPECT_EQ(at(r, "arr").kind, NodeKind::array);
  EXPECT_EQ(at(r, "it").kind, NodeKind::inline_table);
  EXPECT_EQ(at(r, "d").kind, NodeKind::dotted_table);
  EXPECT_EQ(at(r, "t").kind, NodeKind::table);
  EXPECT_EQ(at(r, "p").kind, NodeKind::implicit_table);
  EXPECT_EQ(at(at(r, "p"), "c").kind, NodeKind::table);
  EXPECT_EQ(at(r, "aot").kind, NodeKind::array_of_tables);
  EXPECT_EQ(at(r, "aot").elements().size(), 1u);
  EXPECT_EQ(at(r, "aot").elements()[0].kind, NodeKind::table);
}

TEST(TomlParse, NodesAreCompactAndOwnTheirTextAcrossMoves) {
  // A value costs one small node whatever it holds, so a document's tree
  // stays a small multiple of its text.
  static_assert(sizeof(Node) == 24);
  static_assert(sizeof(Entry) == 48);
  std::string text = "a = 'x'\nlong = \"" + std::string(20000, 'y') + "\"\n[[t]]\nk = 1\n[t.sub]\nq = 2\n[[t]]\nk = 3\n";
  for (int i = 0; i < 40; ++i) text += "key" + std::to_string(i) + " = \"v" + std::to_string(i) + "\"\n";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  text.assign(text.size(), '#');  // the tree keeps no view into the caller's text
  Document doc = std::move(*parsed);
  Document moved = std::move(doc);
  const Node& r = moved.root();
  EXPECT_EQ(at(r, "a").string(), "x");
  EXPECT_EQ(at(r, "long").string(), std::string(20000, 'y'));
  const auto tables = at(r, "t").elements();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(at(tables[0], "k").integer(), 1);
  EXPECT_EQ(at(at(tables[0], "sub"), "q").integer(), 2);
  const Node& last = tables[1];
  ASSERT_EQ(last.entries().size(), 41u);  // large enough for the key index
  EXPECT_EQ(at(last, "key39").string(), "v39");
  EXPECT_EQ(last.entries()[40].key, "key39");
  EXPECT_EQ(moved.span_of(at(last, "key39"))->line, 48u);
  // Payloads read as empty for nodes of another kind.
  EXPECT_EQ(at(r, "a").integer(), 0);
  EXPECT_TRUE(at(r, "a").entries().empty());
  EXPECT_TRUE(at(r, "a").elements().empty());
  EXPECT_EQ(at(r, "a").find("x"), nullptr);
}

TEST(TomlParse, SpansCoverTheValueAsWritten) {
  auto doc = parse("s = \"a\\tb\"  # c\nn = -1_000\n[t . u]\nx = [ 1,\n 2 ]\ny = {a=1}\nd.e = 1\n[[q]]\n");
  ASSERT_TRUE(doc);
  const Node& r = doc->root();
  EXPECT_EQ(span_text(*doc, at(r, "s")), "\"a\\tb\"");
  EXPECT_EQ(span_text(*doc, at(r, "n")), "-1_000");
  const Node& u = at(at(r, "t"), "u");
  EXPECT_EQ(span_text(*doc, u), "[t . u]");
  EXPECT_EQ(span_text(*doc, at(u, "x")), "[ 1,\n 2 ]");
  EXPECT_EQ(span_text(*doc, at(u, "y")), "{a=1}");
  EXPECT_EQ(span_text(*doc, at(r, "q").elements()[0]), "[[q]]");
  // Tables nobody wrote have no span: the implicit parent, dotted tables, an
  // array of tables as a whole, the root.
  EXPECT_FALSE(at(r, "t").has_span());
  EXPECT_FALSE(at(u, "d").has_span());
  EXPECT_FALSE(at(r, "q").has_span());
  EXPECT_FALSE(r.has_span());
  auto place = doc->span_of(at(u, "x"));
  ASSERT_TRUE(place);
  EXPECT_EQ(place->line, 4u);
  EXPECT_EQ(place->column, 5u);
}

TEST(TomlParse, ImplicitTableDeclaredLaterTakesTheHeaderSpan) {
  auto doc = parse("[a.b]\n[a]\nx = 1\n");
  ASSERT_TRUE(doc);
  const Node& a = at(doc->root(), "a");
  EXPECT_EQ(a.kind, NodeKind::table);
  EXPECT_EQ(span_text(*doc, a), "[a]");
  // Entries stay in the order they first appeared.
  ASSERT_EQ(a.entries().size(), 2u);
  EXPECT_EQ(a.entries()[0].key, "b");
  EXPECT_EQ(a.entries()[1].key, "x");
}

TEST(TomlParse, DocumentOrderIsKept) {
  std::string text;
  std::vector<std::string> keys;
  for (int i = 40; i > 0; --i) {
    keys.push_back("k" + std::to_string(i * 7 % 41));
    text += keys.back() + " = 1\n";
  }
  auto doc = parse(text);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->root().entries().size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(doc->root().entries()[i].key, keys[i]);
    EXPECT_NE(doc->root().find(keys[i]), nullptr);  // also through the index of large tables
  }
  EXPECT_EQ(doc->root().find("k0"), nullptr);
}

struct DupCase {
  const char* text;
  const char* message;
  std::uint32_t line, column;
};

class Duplicates : public ::testing::TestWithParam<DupCase> {};

TEST_P(Duplicates, ExactMessageAtTheSecondKey) {
  auto doc = parse(GetParam().text);
  ASSERT_FALSE(doc) << GetParam().text;
  EXPECT_EQ(doc.error().message, GetParam().message);
  ASSERT_TRUE(doc.error().place);
  EXPECT_EQ(doc.error().place->line, GetParam().line);
  EXPECT_EQ(doc.error().place->column, GetParam().column);
}

INSTANTIATE_TEST_SUITE_P(
    TomlParse, Duplicates,
    ::testing::Values(DupCase{"a = 1\na = 2\n", "duplicate key `a` in document root", 2, 1},
                      DupCase{"a = 1\n\"a\" = 2\n", "duplicate key `a` in document root", 2, 1},
                      DupCase{"[dns]\n[dns]\n", "duplicate key `dns` in document root", 2, 2},
                      DupCase{"[a.b]\nx = 1\n[a.b]\n", "duplicate key `b` in table `a`", 3, 4},
                      DupCase{"[a.b]\nx = 1\n y = 2\nx = 3\n", "duplicate key `x` in table `a.b`", 4, 1},
                      DupCase{"a.b = 1\na.b = 2\n", "duplicate key `b` in table `a`", 2, 3},
                      DupCase{"a = 1\na.b = 2\n", "duplicate key `a` in document root", 2, 1},
                      DupCase{"a = { b = 1, b = 2 }\n", "duplicate key `b` in table `a`", 1, 14},
                      DupCase{"t.a = { b = { c = 1, c = 2 } }\n", "duplicate key `c` in table `t.a.b`", 1, 22},
                      DupCase{"a = [{ b = 1, b = 2 }]\n", "duplicate key `b` in table `a`", 1, 15},
                      DupCase{"[[f]]\nx = 1\nx = 2\n", "duplicate key `x` in table `f`", 3, 1},
                      DupCase{"a = 1\n[a]\n", "duplicate key `a` in document root", 2, 2},
                      DupCase{"a = [1]\n[[a]]\n", "duplicate key `a` in document root", 2, 3},
                      DupCase{"[a]\n[[a]]\n", "duplicate key `a` in document root", 2, 3},
                      DupCase{"a = { b = 1 }\n[a.c]\n", "duplicate key `a` in document root", 2, 2}));

TEST(TomlParse, NestingIsBounded) {
  auto nested = [](std::size_t depth, char open, char close) {
    std::string text = "a = ";
    for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? "{ b = " : std::string(1, open);
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close == '}' ? " }" : std::string(1, close);
    return text + "\n";
  };
  EXPECT_TRUE(parse(nested(100, '[', ']')));
  EXPECT_TRUE(parse(nested(60, '{', '}')));
  for (std::size_t depth : {200u, 100000u}) {
    auto arrays = parse(nested(depth, '[', ']'));
    ASSERT_FALSE(arrays);
    EXPECT_EQ(arrays.error().message, "nesting deeper than 128 levels");
    EXPECT_FALSE(parse(nested(depth, '{', '}')));
  }
  std::string dotted, header = "[";
  for (int i = 0; i < 50000; ++i) {
    dotted += "k.";
    header += "k.";
  }
  EXPECT_FALSE(parse(dotted + "k = 1\n"));
  EXPECT_FALSE(parse(header + "k]\n"));
  // Limits add up: a header path plus dotted keys plus inline nesting.
  std::string deep_header = "[";
  for (int i = 0; i < 100; ++i) deep_header += "h.";
  deep_header += "h]\n";
  EXPECT_TRUE(parse(deep_header + "x = 1\n"));
  EXPECT_FALSE(parse(deep_header + "x = " + std::string(40, '[') + std::string(40, ']') + "\n"));
}

TEST(TomlParse, ByteOrderMarkOnlyAtTheStart) {
  auto doc = parse("\xEF\xBB\xBF" "a = 1\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->text(), "a = 1\n");
  EXPECT_FALSE(parse("a = 1\n\xEF\xBB\xBF" "b = 2\n"));
}

TEST(TomlParse, WideIntegersAreKeptOnlyWhenAsked) {
  struct Case {
    const char* written;
    IntegerRange range;
    std::uint64_t magnitude;
  } cases[] = {
      {"9223372036854775807", IntegerRange::fits, 9223372036854775807ull},
      {"-9223372036854775808", IntegerRange::fits, 9223372036854775808ull},
      {"9223372036854775808", IntegerRange::above, 9223372036854775808ull},
      {"+18_446_744_073_709_551_615", IntegerRange::above, 18446744073709551615ull},
      {"0xffffffffffffffff", IntegerRange::above, 18446744073709551615ull},
      {"0o1000000000000000000000", IntegerRange::above, 9223372036854775808ull},
      {"0b1000000000000000000000000000000000000000000000000000000000000000", IntegerRange::above,
       9223372036854775808ull},
      {"-9223372036854775809", IntegerRange::below, 9223372036854775809ull},
      {"-18446744073709551615", IntegerRange::below, 18446744073709551615ull},
      {"18446744073709551616", IntegerRange::beyond, 0},
      {"-18446744073709551616", IntegerRange::beyond, 0},
      {"0x1_0000_0000_0000_0000", IntegerRange::beyond, 0},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("a = ") + c.written + "\n";
    auto kept = parse(text, ParseOptions{.keep_wide_integers = true});
    ASSERT_TRUE(kept) << c.written << ": " << kept.error().message;
    const Node& a = at(kept->root(), "a");
    EXPECT_EQ(a.kind, NodeKind::integer) << c.written;
    EXPECT_EQ(a.integer_range(), c.range) << c.written;
    EXPECT_EQ(a.integer_magnitude(), c.magnitude) << c.written;
    EXPECT_EQ(span_text(*kept, a), c.written);
    // Only an i64 reads as one; the strict parse refuses everything else.
    EXPECT_EQ(a.integer() != 0, c.range == IntegerRange::fits) << c.written;
    auto strict = parse(text);
    EXPECT_EQ(strict.has_value(), c.range == IntegerRange::fits) << c.written;
    if (!strict) {
      EXPECT_EQ(strict.error().message, "integer out of range") << c.written;
    }
  }
  // A node reused for another value forgets the range.
  auto kept = parse("a = [18446744073709551616]\n", ParseOptions{.keep_wide_integers = true});
  ASSERT_TRUE(kept);
  Node moved = std::move(const_cast<Node&>(at(kept->root(), "a")).array_elements()[0]);
  EXPECT_EQ(moved.integer_range(), IntegerRange::beyond);
  moved.set_integer(-3);
  EXPECT_EQ(moved.integer_range(), IntegerRange::fits);
  EXPECT_EQ(moved.integer(), -3);
  EXPECT_EQ(moved.integer_magnitude(), 3u);
}

TEST(TomlParse, KeepingWideIntegersRefusesEveryOtherFault) {
  // Malformed numbers stay malformed however large.
  for (const char* text : {"a = 0x\n", "a = 01_8446744073709551616\n", "a = 18446744073709551616_\n",
                           "a = -0xffffffffffffffff\n", "a = 99999999999999999999.\n", "a = 9223372036854775808 x\n"}) {
    EXPECT_FALSE(parse(text, ParseOptions{.keep_wide_integers = true})) << text;
  }
  // A float is still a float.
  auto doc = parse("a = 18446744073709551616.5\n", ParseOptions{.keep_wide_integers = true});
  ASSERT_TRUE(doc);
  EXPECT_EQ(at(doc->root(), "a").kind, NodeKind::floating);
}

// ---- streaming one top-level array ------------------------------------------

// Writes down each element it is handed: its span's text, or for a table its
// keys (and the keys of tables under it), and the most elements the tree's
// array held at such a moment.
struct Recorder final : ElementSink {
  std::vector<std::string> seen;
  std::size_t fail_at = static_cast<std::size_t>(-1);
  std::size_t most_held = 0;
  static std::string keys_of(const Node& n) {
    std::string out;
    for (const auto& e : n.entries()) {
      out += std::string(e.key) + (e.value.kind == NodeKind::string ? "=" + std::string(e.value.string()) : "");
      if (e.value.is_table()) out += "(" + keys_of(e.value) + ")";
      out += ' ';
    }
    return out;
  }
  ReadStatus element(const Document& doc, const Node& element) override {
    if (const Node* list = doc.root().find("rules")) most_held = std::max(most_held, list->elements().size());
    if (seen.size() == fail_at) return read_fail(ReadError("refused by the reader", doc.span_of(element)));
    seen.push_back(element.is_table() ? keys_of(element) : std::string(doc.text().substr(element.offset, element.length)));
    return {};
  }
};

TEST(TomlStream, ElementsArriveInOrderEachOnceFinal) {
  struct Case {
    std::string text;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"rules = [1, 'two', [3, 4], {a = 'x'}]\n", {"1", "'two'", "[3, 4]", "a=x "}},
      {"rules = [ # c\n  \"\"\"a\n],\"\"\", # c\n\n  2,\n]\n", {"\"\"\"a\n],\"\"\"", "2"}},
      {"[[rules]]\na = 'x'\n[[rules]]\nb = 'y'\n", {"a=x ", "b=y "}},
      // A header may reach into the last table past another one, and dotted
      // keys and sub-tables travel with their table.
      {"[[rules]]\na = 1\n[[rules]]\nb.c = 'z'\n[other]\nx = 1\n[rules.sub]\nd = 'w'\n[[rules.list]]\n",
       {"a ", "b(c=z ) sub(d=w ) list "}},
      {"[[rules]]\ns = '''\n[[rules]]\n'''\n", {"s=[[rules]]\n "}},
      // Not the streamed array: under another table, or not an array.
      {"[t]\nrules = [1]\n", {}},
      {"rules = 1\n", {}},
      {"rules = []\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Recorder sink;
    auto doc = parse(c.text, ParseOptions{.stream_key = "rules", .sink = &sink});
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(sink.seen, c.seen);
    EXPECT_LE(sink.most_held, 1u);  // the tables' array keeps only the open one
    // The array stays in the tree, emptied, with its span as written.
    if (const Node* list = doc->root().find("rules"); list && list->is_array() && !c.seen.empty()) {
      EXPECT_TRUE(list->elements().empty());
      if (list->kind == NodeKind::array) {
        EXPECT_EQ(span_text(*doc, *list).front(), '[');
      }
    }
  }
  // Without a sink the same option keeps everything in the tree.
  auto whole = parse("rules = [1]\n", ParseOptions{.stream_key = "rules"});
  ASSERT_TRUE(whole);
  EXPECT_EQ(at(whole->root(), "rules").elements().size(), 1u);
}

// Dropping the other keys' inline values changes what the tree holds, never
// whether or where a document is refused.
TEST(TomlStream, DroppedValuesAreCheckedAsAlwaysAndLeftEmpty) {
  const std::string kept = "rules = [{a = 'x'}, [1]]\n";
  const std::vector<std::string> documents = {
      kept + "x = [[1, 2], [], {b = 'y'}, [[3]]]\ny = {c = [1, {d = 2}], e.f = 'z'}\nz = 'scalar'\n[t]\nu = [1]\n",
      kept + "x = [[1], [1]\n",                // unclosed
      kept + "x = [{a = 1, a = 2}]\n",         // duplicate inside a dropped table
      kept + "x = {a = [1, !]}\n",             // fault inside a dropped array
      kept + "x = {}\n[x]\n",                  // an inline table cannot be reopened
      kept + "x = {a = {}}\n[x.a.b]\n",
      kept + "x = [1]\n[[x]]\n",               // nor an inline array
      kept + "x = {a.b = 1, a.c = 2, a = 3}\n",  // dotted keys inside one inline table
      kept + "x = [1]\nx = [2]\n",             // the key itself is still known
      kept + "[t]\nx = [{a = '''\n''' }]\ny = 1\ny = 2\n",
  };
  for (const auto& text : documents) {
    SCOPED_TRACE(text);
    Recorder full_sink, drop_sink;
    auto full = parse(text, ParseOptions{.stream_key = "rules", .sink = &full_sink});
    auto dropped = parse(text, ParseOptions{.stream_key = "rules", .sink = &drop_sink, .drop_unstreamed = true});
    ASSERT_EQ(full.has_value(), dropped.has_value());
    EXPECT_EQ(drop_sink.seen, full_sink.seen) << "the streamed list is untouched";
    if (!full) {
      EXPECT_EQ(dropped.error().message, full.error().message);
      EXPECT_EQ(dropped.error().place, full.error().place);
      continue;
    }
    // Kinds, spans and scalars stay; inline containers are empty.
    for (const auto* key : {"x", "y", "z"}) {
      const Node* before = full->root().find(key);
      const Node* after = dropped->root().find(key);
      ASSERT_NE(before, nullptr) << key;
      ASSERT_NE(after, nullptr) << key;
      EXPECT_EQ(after->kind, before->kind) << key;
      EXPECT_EQ(span_text(*dropped, *after), span_text(*full, *before)) << key;
      EXPECT_TRUE(after->elements().empty() && after->entries().empty()) << key;
    }
    EXPECT_EQ(at(dropped->root(), "z").string(), "scalar");
    EXPECT_EQ(at(at(dropped->root(), "t"), "u").kind, NodeKind::array);
    EXPECT_EQ(drop_sink.seen, (std::vector<std::string>{"a=x ", "[1]"}));
  }
  // Without a sink nothing is dropped.
  auto whole = parse("x = [1]\n", ParseOptions{.drop_unstreamed = true});
  ASSERT_TRUE(whole);
  EXPECT_EQ(at(whole->root(), "x").elements().size(), 1u);
}

TEST(TomlStream, ErrorsAreTheParsersOrTheSinks) {
  struct Case {
    std::string text;
    std::size_t fail_at;
    std::string message;
    std::uint32_t line, column;
    std::size_t seen;  // elements handed over before the error
  };
  constexpr std::size_t kNever = 9;
  const Case cases[] = {
      // The sink's error ends the parse where it was given: later faults
      // are never reached.
      {"rules = [1, 2, 3, !]\n", 1, "refused by the reader", 1, 13, 1},
      {"[[rules]]\na = 1\n[[rules]]\nb = 2\n[[rules]]\n", 1, "refused by the reader", 3, 1, 1},
      {"[[rules]]\na = 1\n", 0, "refused by the reader", 1, 1, 0},
      // The parser's own, as without a sink.
      {"rules = [1, 2, !]\n", kNever, "expected a value, found `!`", 1, 16, 2},
      {"rules = [1]\nrules = [2]\n", kNever, "duplicate key `rules` in document root", 2, 1, 1},
      {"rules = [1]\n[[rules]]\n", kNever, "duplicate key `rules` in document root", 2, 3, 1},
      {"[[rules]]\na = 1\n[rules]\n", kNever, "duplicate key `rules` in document root", 3, 2, 0},
      {"[[rules]]\na = 1\na = 2\n", kNever, "duplicate key `a` in table `rules`", 3, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Recorder sink;
    sink.fail_at = c.fail_at;
    auto doc = parse(c.text, ParseOptions{.stream_key = "rules", .sink = &sink});
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, c.message);
    ASSERT_TRUE(doc.error().place);
    EXPECT_EQ(doc.error().place->line, c.line);
    EXPECT_EQ(doc.error().place->column, c.column);
    EXPECT_EQ(sink.seen.size(), c.seen);
    if (c.fail_at == kNever) {
      auto tree = parse(c.text);
      ASSERT_FALSE(tree);
      EXPECT_EQ(tree.error().message, doc.error().message);
      EXPECT_EQ(tree.error().place, doc.error().place);
    }
  }
}

TEST(TomlStream, BorrowedTextIsTheCallersAfterTheMark) {
  const std::string text = "\xEF\xBB\xBFk = 'v'\n";
  auto borrowed = parse(text, ParseOptions{.borrow_text = true});
  ASSERT_TRUE(borrowed);
  EXPECT_EQ(borrowed->text().data(), text.data() + 3);
  EXPECT_EQ(borrowed->text(), "k = 'v'\n");
  auto copied = parse(text);
  ASSERT_TRUE(copied);
  EXPECT_NE(copied->text().data(), text.data() + 3);
  // A moved document keeps a text that is its own.
  Document moved = std::move(*copied);
  EXPECT_EQ(moved.text(), "k = 'v'\n");
  EXPECT_EQ(at(moved.root(), "k").string(), "v");
}

struct SyntaxCase {
  const char* text;
  const char* message;
  std::uint32_t line, column;
};

class Syntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(Syntax, MessageAndPlace) {
  auto doc = parse(GetParam().text);
  ASSERT_FALSE(doc) << GetParam().text;
  EXPECT_EQ(doc.error().message, GetParam().message);
  ASSERT_TRUE(doc.error().place);
  EXPECT_EQ(doc.error().place->line, GetParam().line);
  EXPECT_EQ(doc.error().place->column, GetParam().column);
}

INSTANTIATE_TEST_SUITE_P(
    TomlParse, Syntax,
    ::testing::Values(SyntaxCase{"a = \xFF\n", "invalid UTF-8", 1, 5},
                      SyntaxCase{"a = 1\nb =\n", "expected a value, found a line break", 2, 4},
                      SyntaxCase{"a = 1 b = 2\n", "expected a line break, found `b`", 1, 7},
                      SyntaxCase{"\xC3\xA9 = 1\n", "expected a key, found `\xC3\xA9`", 1, 1},
                      SyntaxCase{"a = \"x\\q\"\n", "invalid escape sequence", 1, 7},
                      SyntaxCase{"a = 0x8000000000000000\n", "integer out of range", 1, 5},
                      SyntaxCase{"a = 012\n", "leading zeros are not allowed", 1, 5},
                      SyntaxCase{"a = 2001-02-29\n", "date out of range", 1, 5},
                      SyntaxCase{"a = { b = 1, }\n", "trailing comma in an inline table", 1, 14},
                      SyntaxCase{"a = [1 2]\n", "expected `,` or `]` in the array, found `2`", 1, 8},
                      SyntaxCase{"a = \"abc\n", "unterminated string", 1, 5},
                      SyntaxCase{"a = 1\rb = 2\n", "expected a line break, found a carriage return without a line feed", 1, 6},
                      SyntaxCase{"# \x01\n", "control character in comment", 1, 3}));

}  // namespace
}  // namespace quarnel::common::toml
