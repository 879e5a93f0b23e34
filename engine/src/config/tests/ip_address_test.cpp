#include "config/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel::config {
namespace {

IpAddress v6(std::array<std::uint16_t, 8> groups) { return IpAddress::v6_groups(groups); }

TEST(IpAddressParse, AcceptedTexts) {
  struct Case {
    const char* text;
    IpAddress expected;
  };
  const Case cases[] = {
      {"10.0.0.1", IpAddress::v4(10, 0, 0, 1)},
      {"0.0.0.0", IpAddress::v4(0, 0, 0, 0)},
      {"255.255.255.255", IpAddress::v4(255, 255, 255, 255)},
      {"::", v6({0, 0, 0, 0, 0, 0, 0, 0})},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", v6({1, 0, 0, 0, 0, 0, 0, 0})},
      {"2001:DB8::1", v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})},
      {"1:2:3:4:5:6:7:8", v6({1, 2, 3, 4, 5, 6, 7, 8})},
      {"1:2:3:4:5:6:7::", v6({1, 2, 3, 4, 5, 6, 7, 0})},
      {"::2:3:4:5:6:7:8", v6({0, 2, 3, 4, 5, 6, 7, 8})},
      {"::ffff:10.1.2.3", v6({0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203})},
      {"1:2:3:4:5:6:1.2.3.4", v6({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
      {"::1.2.3.4", v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304})},
      {"fe80::1:2", v6({0xfe80, 0, 0, 0, 0, 0, 1, 2})},
  };
  for (const auto& c : cases) {
    auto got = parse_ip_address(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(IpAddressParse, RefusedTexts) {
  const char* cases[] = {
      "",           "010.0.0.1",       "10.0.0.256",       "10.0.0.0/8",     " 10.0.0.1",
      "10.0.0.1 ",  "10.0.0",          "10.0.0.1.2",       "1.2.3.04",       "1..2.3",
      "[::1]",      "::1/128",         "fe80::1%eth0",     ":1",             "1:",
      ":::",        "1:::2",           "1::2::3",          "12345::",        "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7",    "g::1",   "::ffff:010.1.2.3",
      "1:2:3:4:5:6:7:1.2.3.4", "1.2.3.4::", "::1.2.3.4:5",    "0x1.2.3.4",       "1000.0.0.1",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_ip_address(text).has_value()) << text;
  }
}

TEST(IpAddressFormat, CanonicalTexts) {
  struct Case {
    IpAddress address;
    const char* text;
  };
  const Case cases[] = {
      {IpAddress::v4(10, 0, 0, 1), "10.0.0.1"},
      {IpAddress::v4(0, 0, 0, 0), "0.0.0.0"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {v6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}), "2001:db8:0:1::1"},
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 2}), "::2"},  // inet_ntop says ::0.0.0.2
      {v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::102:304"},
      {v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {v6({0xABCD, 0, 0, 0xef, 0, 0, 0, 0}), "abcd:0:0:ef::"},
      {v6({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "::ffff:192.0.2.1"},
      {v6({0, 0, 0, 0, 0xffff, 0, 0xc000, 0x0201}), "::ffff:0:c000:201"},
      {v6({0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x0201}), "64:ff9b::c000:201"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_ip_address(c.address), c.text);
    auto back = parse_ip_address(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.address) << c.text;
  }
}

}  // namespace
}  // namespace quarnel::config
