#include "common/utf8.h"

#include <gtest/gtest.h>

namespace quarnel::common {
namespace {

TEST(Utf8, ValidationRefusesOverlongsSurrogatesAndOutOfRange) {
  struct Case { std::string_view bytes; bool valid; };
  for (const Case& c : {Case{"", true}, Case{"plain", true}, Case{"\xC3\xA9", true}, Case{"\xE2\x82\xAC", true},
                        Case{"\xF0\x9F\x98\x80", true}, Case{"\xC0\xAF", false}, Case{"\xE0\x80\xAF", false},
                        Case{"\xED\xA0\x80", false}, Case{"\xF4\x90\x80\x80", false}, Case{"\xC3", false},
                        Case{"\x80", false}, Case{"\xFF", false}, Case{"a\xE2\x82", false}}) {
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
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

}  // namespace
}  // namespace quarnel::common
