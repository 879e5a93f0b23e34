#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/ber.h"
#include "protocol/bson.h"
#include "protocol/dns_name.h"
#include "protocol/payload_text.h"
#include "protocol/tests/payload_builder.h"
#include "protocol/utf16.h"

namespace quarnel::protocol {
namespace {

using testing::ber;
using testing::Payload;

TEST(BerReader, LengthForms) {
  struct Case {
    Payload bytes;
    std::optional<std::size_t> header_len, length;
  };
  const std::vector<Case> cases = {
      {Payload{0x30, 0x05}, 2, 5},
      {Payload{0x30, 0x7F}, 2, 0x7F},
      {Payload{0x30, 0x81, 0xC8}, 3, 200},
      {Payload{0x30, 0x82, 0x01, 0x2C}, 4, 300},
      {Payload{0x30, 0x80}, std::nullopt, std::nullopt},              // indefinite
      {Payload{0x30, 0x83, 0x00, 0x00, 0x01}, std::nullopt, std::nullopt},  // three length bytes
      {Payload{0x30, 0x81}, std::nullopt, std::nullopt},              // length byte missing
      {Payload{0x30, 0x82, 0x01}, std::nullopt, std::nullopt},
      {Payload{0x30}, std::nullopt, std::nullopt},
      {Payload{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto h = ber_header(c.bytes, 0);
    ASSERT_EQ(h.has_value(), c.header_len.has_value()) << ::testing::PrintToString(c.bytes.bytes());
    if (h) {
      EXPECT_EQ(h->header_len, *c.header_len);
      EXPECT_EQ(h->length, *c.length);
    }
  }
}

TEST(BerReader, ContentIsCutToTheData) {
  const Payload p{0x04, 0x10, 'a', 'b'};
  auto e = ber_element(p, 0);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->complete);
  EXPECT_EQ(e->content.size(), 2u);
  EXPECT_EQ(e->end, 18u);
  EXPECT_FALSE(ber_element(p, e->end));  // beyond the data: no read
}

TEST(BerReader, FindStepsOverCompleteElementsOnly) {
  const Payload seq = Payload().raw(ber(0xA0, "x")).raw(ber(0xA1, "yy")).raw(ber(0xA2, "zzz"));
  auto found = ber_find(seq, 0xA2);
  ASSERT_TRUE(found);
  EXPECT_EQ(as_text(found->content), "zzz");
  EXPECT_FALSE(ber_find(seq, 0xA5));
  // An element that claims more than the range stops the search.
  const Payload broken = Payload{0xA0, 0x09, 'x'}.raw(ber(0xA2, "zzz"));
  EXPECT_FALSE(ber_find(broken, 0xA2));
}

TEST(DnsNames, SkipName) {
  struct Case {
    Payload bytes;
    std::optional<std::size_t> end;
  };
  Payload long_chain;
  for (int i = 0; i < 128; ++i) long_chain.u8(1).u8('a');
  long_chain.u8(0);
  Payload ok_chain;
  for (int i = 0; i < 127; ++i) ok_chain.u8(1).u8('a');
  ok_chain.u8(0);
  const std::vector<Case> cases = {
      {Payload{0}, 1},
      {Payload{3, 'w', 'w', 'w', 0}, 5},
      {Payload{3, 'w', 'w', 'w', 0xC0, 0x0C}, 6},
      {Payload{0xC0}, std::nullopt},  // pointer cut short
      {Payload{64, 'a'}, std::nullopt},
      {Payload{0x80, 0x00}, std::nullopt},
      {Payload{5, 'a', 'b'}, std::nullopt},
      {Payload{3, 'a', 'b', 'c'}, std::nullopt},  // no terminator
      {long_chain, std::nullopt},                 // 129 steps
      {ok_chain, ok_chain.size()},                // 128 steps
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skip_dns_name(c.bytes, 0), c.end) << ::testing::PrintToString(c.bytes.bytes());
  }
}

TEST(DnsNames, ReadLabels) {
  const DnsLabelRules strict{};
  auto ok = read_dns_labels(Payload{3, 'w', 'w', 'w', 2, 'e', 'x', 0, 9}, 0, strict);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "www.ex");
  EXPECT_EQ(ok->end, 8u);
  EXPECT_FALSE(read_dns_labels(Payload{3, 'w', 'w', 'w'}, 0, strict));
  EXPECT_FALSE(read_dns_labels(Payload{0xC0, 0x0C}, 0, strict));
  const DnsLabelRules partial{.end_terminates = true};
  auto open = read_dns_labels(Payload{3, 'w', 'w', 'w'}, 0, partial);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->name, "www");
  const DnsLabelRules two{.max_labels = 2};
  EXPECT_FALSE(read_dns_labels(Payload{1, 'a', 1, 'b', 1, 'c', 0}, 0, two));
  EXPECT_TRUE(read_dns_labels(Payload{1, 'a', 1, 'b', 0}, 0, two));
}

TEST(Utf16le, Decoding) {
  EXPECT_EQ(utf16le_to_utf8(Payload().utf16("\\\\srv\\share")), "\\\\srv\\share");
  EXPECT_EQ(utf16le_to_utf8(Payload{0xE9, 0x00}), "\xC3\xA9");
  EXPECT_EQ(utf16le_to_utf8(Payload{0x3D, 0xD8, 0x00, 0xDE}), "\xF0\x9F\x98\x80");  // U+1F600
  EXPECT_FALSE(utf16le_to_utf8(Payload{0x3D, 0xD8}));                            // lone high surrogate
  EXPECT_FALSE(utf16le_to_utf8(Payload{0x00, 0xDE, 0x41, 0x00}));                // lone low surrogate
  EXPECT_FALSE(utf16le_to_utf8(Payload{0x3D, 0xD8, 0x41, 0x00}));                // high then non-low
  EXPECT_FALSE(utf16le_to_utf8(Payload{0x41, 0x00, 0x42}));                      // odd count
  EXPECT_EQ(utf16le_to_utf8(Payload{}), "");
}

Payload bson_doc(const Payload& elements) {
  return Payload().le32(static_cast<std::uint32_t>(4 + elements.size() + 1)).raw(elements).u8(0);
}

TEST(Bson, WalkVisitsElementsInOrder) {
  const Payload elements = Payload()
                               .u8(16).str("a").u8(0).le32(7)
                               .u8(2).str("s").u8(0).le32(3).str("hi").u8(0)
                               .u8(8).str("b").u8(0).u8(1)
                               .u8(5).str("bin").u8(0).le32(2).u8(0).str("xy")
                               .u8(10).str("n").u8(0)
                               .u8(3).str("d").u8(0).raw(bson_doc(Payload().u8(16).str("z").u8(0).le32(1)));
  const Payload doc = bson_doc(elements);
  std::vector<std::string> keys;
  ASSERT_TRUE(bson_walk(doc, 0, doc.size(), 64, [&](const BsonElement& e) { keys.emplace_back(e.key); }));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "s", "b", "bin", "n", "d"}));
}

TEST(Bson, RefusesUnknownTypesAndOverruns) {
  struct Case {
    const char* what;
    Payload elements;
  };
  const std::vector<Case> cases = {
      {"unknown type", Payload().u8(0x13).str("k").u8(0).le32(0)},
      {"string of length 0", Payload().u8(2).str("k").u8(0).le32(0)},
      {"string past the document", Payload().u8(2).str("k").u8(0).le32(200).str("x").u8(0)},
      {"document of length 4", Payload().u8(3).str("k").u8(0).le32(4)},
      {"binary past the document", Payload().u8(5).str("k").u8(0).le32(1000).u8(0)},
      {"int64 cut short", Payload().u8(18).str("k").u8(0).le32(1)},
      {"key without terminator", Payload().u8(16).str("kkkk")},
  };
  for (const auto& c : cases) {
    const Payload doc = bson_doc(c.elements).first(4 + c.elements.size());  // drop the final zero
    EXPECT_FALSE(bson_walk(doc, 0, doc.size(), 64, [](const BsonElement&) {})) << c.what;
  }
}

TEST(Bson, StopsAfterTheElementLimit) {
  Payload elements;
  for (int i = 0; i < 5; ++i) elements.u8(10).str("k").u8(0);
  const Payload doc = bson_doc(elements);
  int seen = 0;
  EXPECT_TRUE(bson_walk(doc, 0, doc.size(), 3, [&](const BsonElement&) { ++seen; }));
  EXPECT_EQ(seen, 3);
}

TEST(PayloadText, LineReaderSplitsAtLineFeeds) {
  std::vector<std::string> lines;
  const Payload input = testing::text("a\r\nb\n\nc\r");
  LineReader r(input);
  while (auto l = r.next()) lines.emplace_back(as_text(*l));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c"}));
  const Payload one = testing::text("x\n");
  LineReader trailing(one);
  EXPECT_EQ(as_text(*trailing.next()), "x");
  EXPECT_FALSE(trailing.next());
}

TEST(PayloadText, RangesAndSearches) {
  EXPECT_EQ(printable_text(testing::text("a b"), 1, 3), "a b");
  EXPECT_FALSE(printable_text(testing::text("a b"), 1, 2));
  EXPECT_FALSE(printable_text(testing::text(""), 1, 2));
  EXPECT_FALSE(visible_text(testing::text("a b"), 1, 3));
  EXPECT_FALSE(printable_text(Payload{'a', 0x7F}, 1, 3));
  EXPECT_EQ(find_bytes_icase(testing::text("xx\nst: y"), "\nST:"), 2u);
  EXPECT_EQ(find_bytes_icase(testing::text("ab"), "abc"), kNotFound);
  EXPECT_EQ(find_bytes(testing::text("abc"), "c", 5), kNotFound);
  EXPECT_TRUE(fits(10, 4, 6));
  EXPECT_FALSE(fits(10, 4, 7));
  EXPECT_FALSE(fits(10, 11, 0));
  EXPECT_FALSE(fits(10, 4, static_cast<std::size_t>(-1)));
}

}  // namespace
}  // namespace quarnel::protocol
