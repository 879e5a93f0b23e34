#include "common/result.h"

#include <gtest/gtest.h>

namespace quarnel::common {
namespace {

TEST(ErrorChain, ShortAndFullTexts) {
  Error root("connection refused", 111);
  Error mid = root.wrap("TCP connect failed");
  Error top = mid.wrap("DNS tcp transport on 127.0.0.1:53 failed");
  EXPECT_EQ(top.short_text(), "DNS tcp transport on 127.0.0.1:53 failed");
  EXPECT_EQ(top.full_text(), "DNS tcp transport on 127.0.0.1:53 failed: TCP connect failed: connection refused");
  EXPECT_EQ(top.os_code, 0);
  ASSERT_NE(top.cause, nullptr);
  EXPECT_EQ(top.cause->cause->os_code, 111);
  EXPECT_EQ(root.full_text(), "connection refused");
}

TEST(ErrorChain, EqualityComparesWholeChain) {
  Error a = Error("x").wrap("y");
  Error b = Error("x").wrap("y");
  Error c = Error("z").wrap("y");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, Error("y"));
}

TEST(ErrorChain, FailWithWrapsIntoResult) {
  Result<int> r = fail_with("DNS parse error", Error("header too short"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full_text(), "DNS parse error: header too short");
}

}  // namespace
}  // namespace quarnel::common
