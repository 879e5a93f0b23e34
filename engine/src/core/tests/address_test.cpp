#include "core/address.h"

#include <gtest/gtest.h>

namespace quarnel::core {
namespace {

IpAddress ip(std::string_view text) {
  auto a = config::parse_ip_address(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

struct ClassCase {
  const char* addr;
  bool bogon;
  bool priv;
  bool non_public;
};

TEST(Address, ClassesPerTable) {
  const ClassCase cases[] = {
      {"8.8.8.8", false, false, false},
      {"0.1.2.3", true, false, true},
      {"10.0.0.1", true, true, true},
      {"100.64.0.1", true, false, true},
      {"100.128.0.1", false, false, false},
      {"127.0.0.1", true, true, true},
      {"169.254.1.1", true, true, true},
      {"172.16.0.1", true, true, true},
      {"172.32.0.1", false, false, false},
      {"192.0.0.9", true, false, true},
      {"192.0.2.1", true, false, true},
      {"192.88.99.1", true, false, false},
      {"192.168.1.1", true, true, true},
      {"198.19.255.255", true, false, true},
      {"198.20.0.0", false, false, false},
      {"198.51.100.1", true, false, true},
      {"203.0.113.1", true, false, true},
      {"224.0.0.1", true, false, true},
      {"240.0.0.1", true, false, true},
      {"255.255.255.255", true, false, true},
      {"::", true, false, true},
      {"::1", true, true, true},
      {"::ffff:10.0.0.1", true, true, false},
      {"::ffff:8.8.8.8", true, false, false},
      {"64:ff9b::a00:1", true, false, false},
      {"64:ff9b:1:ab::1", true, false, false},
      {"64:ff9b:2::1", false, false, false},
      {"100::1", true, false, false},
      {"100:0:0:1::1", false, false, false},
      {"2001::1", true, false, false},
      {"2001:1ff::1", true, false, false},
      {"2001:200::1", false, false, false},
      {"2001:db8::1", true, false, false},
      {"2002:c000:207::1", true, false, false},
      {"fd00::1", true, true, false},
      {"fe80::1", true, true, false},
      {"fec0::1", false, false, false},
      {"ff02::1", true, false, true},
      {"2606:4700::1111", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    IpAddress a = ip(c.addr);
    EXPECT_EQ(is_bogon(a), c.bogon);
    EXPECT_EQ(is_private_address(a), c.priv);
    EXPECT_EQ(is_non_public_address(a), c.non_public);
  }
}

TEST(Address, InternalOrReservedPerTable) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", false},          {"0.0.0.0", true},           {"0.1.2.3", true},
      {"10.0.0.5", true},          {"100.64.0.1", true},        {"100.127.255.255", true},
      {"100.128.0.1", false},      {"127.0.0.1", true},         {"169.254.169.254", true},
      {"172.31.255.255", true},    {"172.32.0.1", false},       {"192.168.0.1", true},
      {"198.18.0.1", true},        {"224.0.0.251", true},       {"255.255.255.255", true},
      {"::", true},                {"::1", true},               {"::a00:1", true},
      {"::ffff:127.0.0.1", true},  {"::ffff:100.64.1.1", true}, {"::ffff:8.8.8.8", false},
      {"64:ff9b::a9fe:a9fe", true},{"64:ff9b::7f00:1", true},   {"64:ff9b::808:808", false},
      {"64:ff9b:1::8.8.8.8", true},{"2002:a00:1::1", true},     {"2002:808:808::1", false},
      {"100::1", true},            {"fc00::1", true},           {"fd12::1", true},
      {"fe80::1", true},           {"fec0::1", true},           {"ff02::1", true},
      {"2606:4700::1111", false},  {"2001:4860:4860::8888", false},
  };
  for (const auto& [text, internal] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_internal_or_reserved_address(ip(text)), internal);
  }
}

TEST(Address, ParseCidr) {
  struct Case {
    const char* text;
    const char* addr;
    int prefix;       // -1: error expected
    const char* err;  // exact message
  };
  const Case cases[] = {
      {"10.0.0.0", "10.0.0.0", 32, ""},
      {"2001:db8::", "2001:db8::", 128, ""},
      {"10.0.0.0/8", "10.0.0.0", 8, ""},
      {"10.0.0.0/+8", "10.0.0.0", 8, ""},
      {"10.1.2.3/8", "10.1.2.3", 8, ""},
      {"10.0.0.0/40", "10.0.0.0", 40, ""},
      {"10.0.0.0/255", "10.0.0.0", 255, ""},
      {"10.0.0.0/", "", -1, "invalid prefix '': cannot parse integer from empty string"},
      {"10.0.0.0/300", "", -1, "invalid prefix '300': number too large to fit in target type"},
      {"10.0.0.0/+", "", -1, "invalid prefix '+': invalid digit found in string"},
      {"10.0.0.0/-1", "", -1, "invalid prefix '-1': invalid digit found in string"},
      {"10.0.0.0/8/9", "", -1, "invalid prefix '8/9': invalid digit found in string"},
      {"10.0.0.0/ 8", "", -1, "invalid prefix ' 8': invalid digit found in string"},
      {" 10.0.0.0/8", "", -1, "invalid IP ' 10.0.0.0': invalid IP address syntax"},
      {"/8", "", -1, "invalid IP '': invalid IP address syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_cidr(c.text);
    if (c.prefix < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.err);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->addr, ip(c.addr));
      EXPECT_EQ(r->prefix_len, c.prefix);
    }
  }
}

TEST(Address, CidrContains) {
  struct Case {
    const char* net;
    const char* addr;
    bool in;
  };
  // ~192.0.2.7 = 63.255.253.248 = 3fff:fdf8 in the Teredo address's last 32 bits.
  const Case cases[] = {
      {"192.0.2.0/24", "192.0.2.7", true},
      {"192.0.2.0/24", "192.0.3.7", false},
      {"192.0.2.0/24", "::ffff:192.0.2.7", true},
      {"192.0.2.0/24", "2001:0:4136:e378:8000:63bf:3fff:fdf8", true},
      {"192.0.2.0/24", "2002:c000:207::1", true},
      {"192.0.2.0/24", "2001:db8::c000:207", false},
      {"10.1.2.3/8", "10.200.0.1", true},  // host bits of the network ignored
      {"10.0.0.1/40", "10.0.0.1", true},   // over-long prefix is all bits
      {"10.0.0.1/40", "10.0.0.2", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "::ffff:1.2.3.4", false},
      {"::/0", "1.2.3.4", false},
      {"::/0", "2001:db8::1", true},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/200", "2001:db8::2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.net) + " " + c.addr);
    auto net = parse_cidr(c.net);
    ASSERT_TRUE(net);
    EXPECT_EQ(cidr_contains(*net, ip(c.addr)), c.in);
  }
}

TEST(Address, NormalizeDomain) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"WWW.Example.COM..", "www.example.com"},
      {"example.com", "example.com"},
      {"M\xC3\x9C" "NCHEN.de.", "xn--mnchen-3ya.de"},  // MÜNCHEN: upper-case non-ASCII letter
      {"B\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      {"\xCE\x91\xCE\x92\xCE\x93.gr", "xn--mxacd.gr"},  // ΑΒΓ lower-cased to αβγ first
      // IDNA refuses a label of 64 letters: the lower-cased text is kept.
      {"\xC3\x9C" "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.de",
       "\xC3\xBC" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.de"},
      {"", ""},
      {"...", ""},
      // IDNA drops an ignorable code point (U+034F) and so uncovers dots at
      // the end; they go like any other trailing dot.
      {"a.\xCD\x8F", "a"},
      {"....\xCD\x8F", ""},
      {"Example.COM.\xCD\x8F.", "example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_domain(c.in), c.out);
    // A normalised name normalises to itself: a list entry and the name it
    // is matched against go through it once or twice.
    EXPECT_EQ(normalize_domain(normalize_domain(c.in)), normalize_domain(c.in));
  }
}

}  // namespace
}  // namespace quarnel::core
