// The ASCII and byte-order helpers every parser shares.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "common/ascii.h"
#include "common/byte_order.h"

namespace quarnel::common {
namespace {

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lowercase("Chrome.EXE @[`{"), "chrome.exe @[`{");
  // Bytes above 0x7F (here the UTF-8 of "Ä") stay as they are.
  EXPECT_EQ(ascii_lowercase("\xC3\x84Z"), "\xC3\x84z");
  std::string s = "WWW.Example.COM";
  ascii_lowercase_in_place(s);
  EXPECT_EQ(s, "www.example.com");
  EXPECT_EQ(ascii_lower(std::uint8_t{'Q'}), std::uint8_t{'q'});
  EXPECT_EQ(ascii_lower(std::uint8_t{0xC4}), std::uint8_t{0xC4});
  EXPECT_TRUE(eq_ignore_case("GET", "get"));
  EXPECT_FALSE(eq_ignore_case("GET", "GETS"));
  EXPECT_FALSE(eq_ignore_case("[", "{"));  // 0x5B and 0x7B differ by 0x20 but are not letters
  EXPECT_TRUE(eq_ignore_case("", ""));
}

TEST(Ascii, TrimsTheNarrowAsciiSpaceSet) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {" \tChrome.exe \n", "Chrome.exe"},
      {"\r\f x \f\r", "x"},
      {"\vx\v", "\vx\v"},            // vertical tab is not ASCII white space here
      {"\xC2\xA0x", "\xC2\xA0x"},    // nor is a no-break space
      {" \t\n\f\r", ""},
      {"", ""},
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii_space(c.in), c.out) << ::testing::PrintToString(std::string(c.in));
}

TEST(Ascii, HexDigits) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  for (char c : std::string_view("gG/:@`\x7f "))
    EXPECT_EQ(hex_digit_value(c), -1) << c;
}

TEST(Ascii, UnsignedDecimalsWithTheParsersMessages) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    const char* error;
  } cases[] = {
      {"0", 255, 0, nullptr},
      {"+255", 255, 255, nullptr},
      {"4294967295", 0xFFFFFFFFu, 0xFFFFFFFFu, nullptr},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, nullptr},
      {"", 255, std::nullopt, "cannot parse integer from empty string"},
      {"+", 255, std::nullopt, "invalid digit found in string"},
      {"-1", 255, std::nullopt, "invalid digit found in string"},
      {" 1", 255, std::nullopt, "invalid digit found in string"},
      {"256", 255, std::nullopt, "number too large to fit in target type"},
      {"4294967296", 0xFFFFFFFFu, std::nullopt, "number too large to fit in target type"},
      {"18446744073709551616", UINT64_MAX, std::nullopt, "number too large to fit in target type"},
      {"999x", 255, std::nullopt, "invalid digit found in string"},
      {"7", 5, std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    std::uint64_t out = 12345;
    const auto err = parse_unsigned_decimal(c.text, c.max, out);
    if (c.error) {
      EXPECT_EQ(err, std::optional<std::string_view>(c.error)) << c.text;
      EXPECT_EQ(out, 12345u) << c.text;
    } else {
      EXPECT_EQ(err, std::nullopt) << c.text;
      EXPECT_EQ(out, *c.value) << c.text;
    }
  }
}

TEST(ByteOrder, ReadsAtCheckedOffsets) {
  const std::uint8_t raw[] = {0x01, 0x02, 0x03, 0x04, 0xFF};
  const ByteView b(raw);
  EXPECT_EQ(be16(b, 0), 0x0102);
  EXPECT_EQ(le16(b, 0), 0x0201);
  EXPECT_EQ(be24(b, 1), 0x020304u);
  EXPECT_EQ(be32(b, 1), 0x020304FFu);
  EXPECT_EQ(le32(b, 1), 0xFF040302u);
  EXPECT_TRUE(fits(5, 1, 4));
  EXPECT_FALSE(fits(5, 2, 4));
  EXPECT_FALSE(fits(5, 6, 0));
  EXPECT_FALSE(fits(5, 1, static_cast<std::size_t>(-1)));  // no wrap-around on hostile lengths
}

TEST(ByteOrder, StoresBigEndian) {
  std::uint8_t out[7] = {};
  store_be16(out, 0, 0xA1B2);
  store_be32(out, 2, 0xC3D4E5F6);
  const std::uint8_t want[7] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x00};
  EXPECT_EQ(std::memcmp(out, want, sizeof out), 0);
  EXPECT_EQ(be32(ByteView(out), 2), 0xC3D4E5F6u);
}

}  // namespace
}  // namespace quarnel::common
