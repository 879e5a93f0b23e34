#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel::common {
namespace {

TEST(Utf8, ValidationRefusesOverlongsSurrogatesAndOutOfRange) {
  struct Case { std::string_view bytes; bool valid; };
  for (const Case& c : {Case{"", true}, Case{"plain", true}, Case{"\xC3\xA9", true}, Case{"\xE2\x82\xAC", true},
                        Case{"\xF0\x9F\x98\x80", true}, Case{"\xC0\xAF", false}, Case{"\xE0\x80\xAF", false},
                        Case{"\xED\xA0\x80", false}, Case{"\xF4\x90\x80\x80", false}, Case{"\xC3", false},
                        Case{"\x80", false}, Case{"\xFF", false}, Case{"a\xE2\x82", false}}) {
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(std::string(c.bytes));
  }
  EXPECT_EQ(valid_utf8_prefix("ab\xC3\xA9\xFFz"), 4u);
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  // Unicode's own example: one U+FFFD per maximal subpart.
  EXPECT_EQ(utf8_lossy("a\xF1\x80\x80" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "A");
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(Utf8, ErrorTextNamesTheInvalidOrIncompleteSequence) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", ""},
      {"ab\xFF" "cd", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(utf8_error_text(bytes), text) << text;
}

TEST(Utf8, AppendsEachEncodingLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\u007F', U'\u0080', U'\u07FF', U'\u0800', U'\uFFFF',
                      U'\U00010000', U'\U0010FFFF'}) {
    append_utf8(out, cp);
  }
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"
                 "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
  EXPECT_TRUE(valid_utf8(out));
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Case { std::string_view in, both, start; };
  for (const Case& c : {Case{"", "", ""}, Case{" \t\r\n", "", ""}, Case{"  a b  ", "a b", "a b  "},
                        Case{"\xC2\xA0x\xE2\x80\x83", "x", "x\xE2\x80\x83"},
                        Case{"\xE3\x80\x80\xE3\x81\x82", "\xE3\x81\x82", "\xE3\x81\x82"},
                        // U+200B ZERO WIDTH SPACE is not White_Space.
                        Case{"\xE2\x80\x8Bz", "\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},
                        // A stray continuation byte stops trimming without being read past.
                        Case{"a \x80 ", "a \x80", "a \x80 "}}) {
    EXPECT_EQ(trim_unicode_space(c.in), c.both) << ::testing::PrintToString(std::string(c.in));
    EXPECT_EQ(trim_unicode_space_start(c.in), c.start) << ::testing::PrintToString(std::string(c.in));
  }
}

TEST(Utf8, SplitsAtUnicodeWhiteSpaceRuns) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_unicode_space(""), Words{});
  EXPECT_EQ(split_unicode_space(" \t\n "), Words{});
  EXPECT_EQ(split_unicode_space("a"), Words{"a"});
  EXPECT_EQ(split_unicode_space("  1.2.3.4  ::1 "), (Words{"1.2.3.4", "::1"}));
  // NO-BREAK SPACE and IDEOGRAPHIC SPACE split; ZERO WIDTH SPACE does not.
  EXPECT_EQ(split_unicode_space("a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\x8B" "d"),
            (Words{"a", "b", "c\xE2\x80\x8B" "d"}));
  // An invalid byte stays inside its word.
  EXPECT_EQ(split_unicode_space("x\xFFy z"), (Words{"x\xFFy", "z"}));
}

}  // namespace
}  // namespace quarnel::common

namespace quarnel::common {
namespace {

TEST(EscapeControlBytes, EveryControlAndInvalidByteIsEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text \xC3\xA9 \xF0\x9F\x94\x92", "plain text \xC3\xA9 \xF0\x9F\x94\x92"},
      {std::string("a\rb\0c\x1b[31md", 11), "a\\rb\\0c\\e[31md"},
      {"tab\tstays", "tab\tstays"},
      {"line\nbreak", "line\\nbreak"},
      {"\x01\x1f\x7f", "\\x01\\x1F\\x7F"},
      {"c1 \xC2\x85 \xC2\x9B", "c1 \\u{85} \\u{9B}"},
      {"bad \xFF\xC3 end", "bad \\xFF\\xC3 end"},
      {"cut \xE2\x82", "cut \\xE2\\x82"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_bytes(c.in), c.out) << c.in;
  EXPECT_EQ(escape_control_bytes("two\nlines\r\n", true), "two\nlines\\r\n");
}

TEST(Utf8, FirstCharsCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"", 4, ""},
      {"abc", 0, ""},
      {"\xc3\xa9\xc3\xa9x", 1, "\xc3\xa9"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80z", 2, "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xff" "ab", 2, "\xff" "a"},  // an invalid byte counts as one character
  };
  for (const auto& c : cases) EXPECT_EQ(first_chars(c.text, c.max), c.expected) << c.text << " " << c.max;
}

TEST(Utf8, QuotedExcerptKeepsABoundedPrefixOfWholeCharacters) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string text;
    std::size_t max;
    std::string quoted;
  };
  const Case cases[] = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"ninechars", 8, "ninechar\u2026"},
      {"ab" + euro + "cd", 4, "ab\u2026"},  // the euro sign would be cut: it is left out whole
      {euro + euro, 3, euro + "\u2026"},
      {"\xFF\xFF\xFF\xFF", 2, "\xFF\xFF\u2026"},  // not UTF-8: cut where asked
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_excerpt(c.text, c.max), c.quoted) << c.text;
  const std::string huge(10 << 20, 'a');
  EXPECT_EQ(quoted_excerpt(huge), std::string(kQuotedValueMaxBytes, 'a') + "\u2026");
}

}  // namespace
}  // namespace quarnel::common
