#include "common/utf16.h"

#include <gtest/gtest.h>

namespace quarnel::common {
namespace {

TEST(Utf16, BoundedLengthStopsAtZeroOrLimit) {
  const char16_t text[] = u"abc\0def";
  EXPECT_EQ(utf16_bounded_length(text, 100), 3u);
  EXPECT_EQ(utf16_bounded_length(text, 2), 2u);
  EXPECT_EQ(utf16_bounded_length(text, 0), 0u);
  EXPECT_EQ(utf16_bounded_length(nullptr, 10), 0u);
  // No terminator within the limit: exactly the limit is read, nothing past it.
  const char16_t unterminated[4] = {u'w', u'x', u'y', u'z'};
  EXPECT_EQ(utf16_bounded_length(unterminated, 4), 4u);
}

TEST(Utf16, LossyConversionReplacesUnpairedSurrogates) {
  struct Case { std::u16string in; std::string out; };
  for (const Case& c : {Case{u"", ""}, Case{u"example.com", "example.com"},
                        Case{u"caf\u00E9", "caf\xC3\xA9"}, Case{u"\u20AC", "\xE2\x82\xAC"},
                        Case{u"\U0001F600", "\xF0\x9F\x98\x80"},
                        Case{std::u16string{u'a', char16_t(0xD800), u'b'}, "a\xEF\xBF\xBD" "b"},
                        Case{std::u16string{char16_t(0xDC00), u'x'}, "\xEF\xBF\xBDx"},
                        Case{std::u16string{u'x', char16_t(0xD83D)}, "x\xEF\xBF\xBD"},
                        // Two high surrogates in a row: the first is unpaired, the second pairs.
                        Case{std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
                             "\xEF\xBF\xBD\xF0\x9F\x98\x80"}}) {
    EXPECT_EQ(utf16_to_utf8_lossy(c.in), c.out);
  }
}

TEST(Utf16, Utf8RoundTripAndInvalidBytes) {
  for (std::string_view s : {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80 x"}) {
    EXPECT_EQ(utf16_to_utf8_lossy(utf8_to_utf16(s)), s);
  }
  EXPECT_EQ(utf8_to_utf16("a\xFF" "b"), (std::u16string{u'a', char16_t(0xFFFD), u'b'}));
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80"), (std::u16string{char16_t(0xD83D), char16_t(0xDE00)}));
}

}  // namespace
}  // namespace quarnel::common
