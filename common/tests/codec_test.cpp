#include "common/base64.h"

#include <gtest/gtest.h>

namespace quarnel::common {
namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Case { const char* plain; const char* std; const char* url; };
  for (const Case& c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"},
                        Case{"foo", "Zm9v", "Zm9v"}, Case{"foob", "Zm9vYg==", "Zm9vYg"},
                        Case{"fooba", "Zm9vYmE=", "Zm9vYmE"}, Case{"foobar", "Zm9vYmFy", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.std);
    EXPECT_EQ(base64url_encode(as_bytes(c.plain)), c.url);
    auto d = base64_decode(c.std);
    ASSERT_TRUE(d) << c.std;
    EXPECT_EQ(as_chars(*d), c.plain);
    auto u = base64url_decode(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(as_chars(*u), c.plain);
  }
  const Bytes high{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64url_encode(high), "-_-_");
}

TEST(Base64, StrictDecodingRefusesEveryNonCanonicalText) {
  for (const char* bad : {
           "Zg",        // missing padding
           "Zg=",       // short padding
           "Zg===",     // too much padding
           "Zh==",      // non-zero trailing bits ('h' leaves bits set)
           "Zm9=",      // non-zero trailing bits in the two-byte form
           "Zm9v\n",    // stray newline
           " Zm9v",     // leading space
           "Zm=v",      // padding inside
           "Zm9v====",  // padding block of its own
           "Zm-v",      // URL alphabet in standard text
           "Z===",      // one symbol cannot make a byte
       }) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  for (const char* bad : {"Zg==", "Zh", "Zm+v", "Z"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Hex, RoundTripAndRefusals) {
  const Bytes data{0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(hex_encode(data), "007f80ff");
  EXPECT_EQ(*hex_decode("007F80fF"), data);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_TRUE(hex_decode("")->empty());
}

TEST(Hex, EncodeIntoAppends) {
  std::string out = "id:";
  hex_encode_into(out, Bytes{0xab, 0x01});
  hex_encode_into(out, Bytes{});
  EXPECT_EQ(out, "id:ab01");
}

}  // namespace
}  // namespace quarnel::common
