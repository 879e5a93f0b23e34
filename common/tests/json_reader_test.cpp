#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "common/testing/project_file.h"

namespace quarnel::common {
namespace {

// Reads one whole document as a value of any kind.
JsonStatus read_document(std::string_view text) {
  JsonReader r(text);
  if (auto st = r.skip_value(); !st) return st;
  return r.finish();
}

std::string error_text(std::string_view doc) {
  auto st = read_document(doc);
  return st ? std::string("ok") : st.error().text();
}

TEST(JsonReader, SyntaxErrorsCarryTheirTextAndPlace) {
  struct Case { std::string doc; std::string expected; };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,  ]", "trailing comma at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[*]", "expected value at line 1 column 2"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},      // overlong '/'
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
      {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
      {"\"\xE2\x82\\n\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {".5", "expected value at line 1 column 1"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"[1]\x0B", "trailing characters at line 1 column 4"},  // vertical tab is no whitespace
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.doc), c.expected) << c.doc;
}

TEST(JsonReader, WellFormedDocumentsRead) {
  for (const char* doc : {"[]", " {} ", "\t\r\n[1, -2.5e3, \"x\", true, false, null, {\"a\": [{}]}]\n",
                          "\"\\u0000\"", "1e400", "-0", "{\"a\":1,\"a\":2}"}) {
    EXPECT_TRUE(read_document(doc)) << doc;
  }
}

TEST(JsonReader, NestingStopsAtTheBudget) {
  const auto nested = [](int levels, char open, std::string_view inner, char close) {
    std::string s;
    for (int i = 0; i < levels; ++i) {
      s += open;
      if (open == '{') s += "\"k\":";
    }
    s += inner;
    for (int i = 0; i < levels; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(read_document(nested(127, '[', "", ']')));
  EXPECT_EQ(error_text(nested(128, '[', "", ']')), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(read_document(nested(127, '{', "1", '}')));
  // The 128th brace stands after 127 braces and 127 `"k":` keys.
  EXPECT_EQ(error_text(nested(128, '{', "1", '}')), "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
  // Levels are given back when a container closes: many siblings never add up.
  std::string wide = "[";
  for (int i = 0; i < 500; ++i) wide += (i ? ",[[]]" : "[[]]");
  EXPECT_TRUE(read_document(wide + "]"));
  // A very deep document fails fast instead of exhausting the stack.
  EXPECT_FALSE(read_document(std::string(100000, '[')));
}

TEST(JsonReader, NumbersSplitIntoIntegersAndFloats) {
  using Kind = JsonNumber::Kind;
  struct Case { const char* text; Kind kind; std::uint64_t u; std::int64_t i; double f; };
  const Case cases[] = {
      {"0", Kind::unsigned_integer, 0, 0, 0},
      {"42", Kind::unsigned_integer, 42, 0, 0},
      {"18446744073709551615", Kind::unsigned_integer, std::numeric_limits<std::uint64_t>::max(), 0, 0},
      {"18446744073709551616", Kind::floating, 0, 0, 18446744073709551616.0},
      {"-1", Kind::negative_integer, 0, -1, 0},
      {"-9223372036854775808", Kind::negative_integer, 0, std::numeric_limits<std::int64_t>::min(), 0},
      {"-9223372036854775809", Kind::floating, 0, 0, -9223372036854775809.0},
      {"1.0", Kind::floating, 0, 0, 1.0},
      {"1e2", Kind::floating, 0, 0, 100.0},
      {"-2.5E-3", Kind::floating, 0, 0, -0.0025},
      {"1e-400", Kind::floating, 0, 0, 0.0},
      {"0.1", Kind::floating, 0, 0, 0.1},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    auto n = r.read_number();
    ASSERT_TRUE(n) << c.text << ": " << n.error().text();
    EXPECT_EQ(n->kind, c.kind) << c.text;
    switch (c.kind) {
      case Kind::unsigned_integer: EXPECT_EQ(n->unsigned_value, c.u) << c.text; break;
      case Kind::negative_integer: EXPECT_EQ(n->signed_value, c.i) << c.text; break;
      case Kind::floating: EXPECT_EQ(n->float_value, c.f) << c.text; break;
    }
    EXPECT_EQ(r.offset(), std::string_view(c.text).size());
  }
  // -0 is no integer: it reads as the floating-point negative zero.
  JsonReader neg_zero("-0");
  auto z = neg_zero.read_number();
  ASSERT_TRUE(z);
  EXPECT_EQ(z->kind, Kind::floating);
  EXPECT_TRUE(std::signbit(z->float_value));

  for (const char* big : {"1e400", "-1e400", "1e309", "0.0001e313"}) {
    JsonReader r(big);
    auto n = r.read_number();
    ASSERT_FALSE(n) << big;
    EXPECT_EQ(n.error().message, "number out of range");
    EXPECT_EQ(n.error().position.column, std::string_view(big).size());
  }
  const std::string long_integer = "1" + std::string(400, '0');
  JsonReader r(long_integer);
  ASSERT_FALSE(r.read_number());
}

TEST(JsonReader, FloatDescriptionsAreShortestRoundTrip) {
  struct Case { double value; const char* text; };
  const Case cases[] = {
      {1.0, "1.0"}, {2.0, "2.0"}, {0.1, "0.1"}, {0.3, "0.3"}, {123.456, "123.456"},
      {-0.0, "-0.0"}, {0.0, "0.0"}, {-1.5, "-1.5"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e16, "1.5e16"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {1e-5, "0.00001"}, {1.25e-5, "0.0000125"}, {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_float(c.value), c.text) << c.text;
}

TEST(JsonReader, StringsDecodeEscapesAndUtf8) {
  struct Case { std::string doc; std::string value; };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\uD834\uDD1E")", "\xF0\x9D\x84\x9E"},
      {std::string("\"a\\u0000b\""), std::string("a\0b", 3)},
      {"\"\xE6\x97\xA5\xF0\x9F\x98\x80\x7F\"", "\xE6\x97\xA5\xF0\x9F\x98\x80\x7F"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.doc);
    ASSERT_EQ(r.peek_nonspace(), '"');
    std::string out;
    auto st = r.read_string(out);
    ASSERT_TRUE(st) << c.doc << ": " << st.error().text();
    EXPECT_EQ(out, c.value) << c.doc;
    EXPECT_TRUE(r.finish());
  }
}

TEST(JsonReader, ObjectWalkLeavesColonForTheCaller) {
  JsonReader r(R"( { "a" : 1 , "b\u0063" : [true] } )");
  ASSERT_EQ(r.peek_nonspace(), '{');
  ASSERT_TRUE(r.begin_object());
  bool first = true;
  std::string key;
  auto more = r.next_key(first, key);
  ASSERT_TRUE(more && *more);
  EXPECT_EQ(key, "a");
  // A reader refusing this key places its error right after the key.
  EXPECT_EQ(r.position(), (JsonPosition{1, 6, 6}));
  ASSERT_TRUE(r.read_colon());
  ASSERT_EQ(r.peek_nonspace(), '1');
  auto n = r.read_number();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->unsigned_value, 1u);
  more = r.next_key(first, key);
  ASSERT_TRUE(more && *more);
  EXPECT_EQ(key, "bc");
  ASSERT_TRUE(r.read_colon());
  ASSERT_TRUE(r.skip_value());
  more = r.next_key(first, key);
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  ASSERT_TRUE(r.end_object());
  EXPECT_TRUE(r.finish());
}

TEST(JsonReader, ArrayWithMoreElementsThanTaken) {
  // A reader that takes one element and then closes the array.
  const auto take_one = [](std::string_view doc) -> std::string {
    JsonReader r(doc);
    r.peek_nonspace();
    if (auto st = r.begin_array(); !st) return st.error().text();
    bool first = true;
    auto more = r.next_element(first);
    if (!more) return more.error().text();
    if (*more)
      if (auto st = r.skip_value(); !st) return st.error().text();
    if (auto st = r.end_array(); !st) return st.error().text();
    return "ok";
  };
  EXPECT_EQ(take_one("[1]"), "ok");
  EXPECT_EQ(take_one("[]"), "ok");
  EXPECT_EQ(take_one("[1, 2]"), "trailing characters at line 1 column 5");
  EXPECT_EQ(take_one("[1 ,]"), "trailing comma at line 1 column 5");
  EXPECT_EQ(take_one("[1 x]"), "trailing characters at line 1 column 4");
  EXPECT_EQ(take_one("[1"), "EOF while parsing a list at line 1 column 2");
}

// JSONTestSuite: y_ files must read, n_ files must be refused, i_ files may go
// either way but must neither crash nor hang.
TEST(JsonReader, JsonTestSuite) {
  const std::filesystem::path dir = testing::project_file("common/tests/data/json-test-suite/test_parsing");
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int accepted = 0, refused = 0, either = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto st = read_document(doc);
    if (name.starts_with("y_")) {
      EXPECT_TRUE(st) << name << ": " << st.error().text();
      ++accepted;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(st) << name;
      ++refused;
    } else {
      ++either;
    }
  }
  EXPECT_GT(accepted, 90);
  EXPECT_GT(refused, 180);
  EXPECT_GT(either, 20);
}

}  // namespace
}  // namespace quarnel::common
