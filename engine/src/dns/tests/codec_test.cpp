#include "dns/codec.h"

#include <gtest/gtest.h>

#include "common/ascii.h"
#include "dns/replies.h"

namespace quarnel::dns::codec_test {
namespace {

Name N(std::string_view text) { return *Name::from_text(text); }

// dig-style query for example.com A, ID 0x1234, RD set, with an EDNS record.
const Bytes kQueryBytes = {
    0x12, 0x34, 0x01, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // header
    0x07, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x03, 'c', 'o', 'm', 0x00,      // name
    0x00, 0x01, 0x00, 0x01,                                                  // A IN
    0x00, 0x00, 0x29, 0x04, 0xd0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // OPT 1232
};

TEST(DnsName, TextForms) {
  struct Case {
    std::string_view in;
    std::string_view text;
  } cases[] = {
      {"example.com", "example.com."},
      {"Example.COM.", "Example.COM."},
      {".", "."},
      {"a\\.b.c", "a\\.b.c."},
      {"a\\\\b", "a\\\\b."},
      {"\\000x.\\255", "\\000x.\\255."},
      {"sp\\032ace", "sp\\032ace."},
  };
  for (const auto& c : cases) {
    auto n = Name::from_text(c.in);
    ASSERT_TRUE(n) << c.in << ": " << n.error().message;
    EXPECT_EQ(n->to_text(), c.text) << c.in;
  }
  EXPECT_EQ(N("example.com").wire(), std::string_view("\x07" "example\x03" "com\x00", 13));
  EXPECT_TRUE(N("ExAmple.com").equals_ignore_case(N("example.COM.")));
  EXPECT_FALSE(N("example.com") == N("Example.com"));
}

// The receive loop compares and lower-cases names a word at a time; every
// byte value at every position of names whose lengths fall on, just before
// and just after word boundaries must fold exactly as the per-byte rule does
// (ASCII capitals only: 0xC1 and 0xE1 differ by the case bit but are not
// letters).
TEST(DnsName, WireCaseFoldingMatchesTheByteRule) {
  const auto fold = [](std::uint8_t b) { return common::ascii_lower(b); };
  for (std::size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int value = 0; value < 256; ++value) {
        std::string name(length, 'q');
        name[at] = static_cast<char>(value);
        std::string lowered(length, '\0');
        lowercase_wire(name, lowered.data());
        ASSERT_EQ(static_cast<std::uint8_t>(lowered[at]), fold(static_cast<std::uint8_t>(value)))
            << "length " << length << " at " << at << " value " << value;
        ASSERT_EQ(lowered.substr(0, at) + lowered.substr(at + 1), std::string(length - 1, 'q'));
        for (int other : {value ^ 0x20, value ^ 0x01, value}) {
          std::string b(length, 'q');
          b[at] = static_cast<char>(other);
          const bool want = fold(static_cast<std::uint8_t>(value)) == fold(static_cast<std::uint8_t>(other));
          ASSERT_EQ(wire_equals_ignore_case(name, b), want)
              << "length " << length << " at " << at << " values " << value << "/" << other;
        }
      }
    }
  }
  EXPECT_FALSE(wire_equals_ignore_case(std::string_view("abc"), std::string_view("abcd")));
}

TEST(DnsName, RefusesBadText) {
  std::string label64(64, 'a');
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'b') + ".";
  for (std::string_view bad : {std::string_view(""), std::string_view("a..b"), std::string_view(".a"),
                               std::string_view(label64), std::string_view(long_name), std::string_view("a\\"),
                               std::string_view("a\\25"), std::string_view("a\\256")}) {
    EXPECT_FALSE(Name::from_text(bad)) << bad;
  }
}

TEST(DnsCodec, ParsesQuery) {
  auto m = parse_message(kQueryBytes);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->header.id, 0x1234);
  EXPECT_FALSE(m->header.response);
  EXPECT_TRUE(m->header.recursion_desired);
  EXPECT_TRUE(m->header.authentic_data);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name.to_text(), "example.com.");
  EXPECT_EQ(m->questions[0].type, RecordType::A);
  ASSERT_TRUE(m->edns);
  EXPECT_EQ(m->edns->udp_payload_size, 1232);
  EXPECT_TRUE(m->additionals.empty());
  auto again = serialize_message(*m);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kQueryBytes);
}

TEST(DnsCodec, CompressesAndRoundTrips) {
  Message q = make_query(N("www.example.com"), RecordType::A, 7);
  Message m = make_response(q, ResponseCode::NoError);
  m.answers.push_back(make_name_record(N("www.example.com"), RecordType::CNAME, 300, N("cdn.example.com")));
  m.answers.push_back(make_a_record(N("cdn.example.com"), 30, {192, 0, 2, 1}));
  m.authorities.push_back(make_soa_record(N("example.com"), 60, N("ns1.example.com"), N("host.example.com"), 1, 2,
                                          3, 4, 900));
  Record mx{N("example.com"), RecordType::MX, dns_class::IN, 10, {0x00, 0x0a}};
  Name mx_name = N("mail.example.com");
  auto mx_target = mx_name.wire();
  mx.rdata.insert(mx.rdata.end(), mx_target.begin(), mx_target.end());
  m.additionals.push_back(mx);
  m.additionals.push_back(Record{N("x.example.com"), static_cast<RecordType>(65280), 1, 5, {1, 2, 3, 0xC0, 0x0C}});
  m.edns = Edns{4096, 0, true, 0, {0x00, 0x0a, 0x00, 0x02, 0xab, 0xcd}};
  auto bytes = serialize_message(m);
  ASSERT_TRUE(bytes) << bytes.error().message;
  // The CNAME owner points at the question name (offset 12).
  std::size_t answer_at = 12 + 17 + 4;
  EXPECT_EQ((*bytes)[answer_at], 0xC0);
  EXPECT_EQ((*bytes)[answer_at + 1], 0x0C);
  // The CNAME target "cdn" + pointer to "example.com" inside the question name (offset 16).
  std::size_t rdata_at = answer_at + 2 + 10;
  EXPECT_EQ((*bytes)[rdata_at - 1], 6);  // rdlength: \x03cdn + 2-byte pointer
  EXPECT_EQ((*bytes)[rdata_at], 3);
  EXPECT_EQ((*bytes)[rdata_at + 4], 0xC0);
  EXPECT_EQ((*bytes)[rdata_at + 5], 16);
  auto back = parse_message(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);  // names decompressed, unknown data kept byte for byte
  EXPECT_EQ(soa_minimum(back->authorities[0]), 900u);
}

TEST(DnsCodec, ExtendedResponseCodeTravelsInOpt) {
  Message m = make_response(make_query(N("a."), RecordType::A), static_cast<ResponseCode>(16));
  EXPECT_FALSE(serialize_message(m));  // no EDNS: the code cannot be written
  m.edns = Edns{};
  auto bytes = serialize_message(m);
  ASSERT_TRUE(bytes);
  auto back = parse_message(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header.rcode, ResponseCode::BADVERS);
  EXPECT_EQ(response_code_name(back->header.rcode), "BADVERS");
}

TEST(DnsCodec, TypeAndCodeNames) {
  EXPECT_EQ(record_type_name(RecordType::A), "A");
  EXPECT_EQ(record_type_name(RecordType::AAAA), "AAAA");
  EXPECT_EQ(record_type_name(RecordType::HTTPS), "HTTPS");
  EXPECT_EQ(record_type_name(static_cast<RecordType>(65280)), "Unknown(65280)");
  EXPECT_EQ(response_code_name(ResponseCode::ServFail), "ServFail");
  EXPECT_EQ(response_code_name(ResponseCode::Refused), "Refused");
  EXPECT_EQ(response_code_name(ResponseCode::NXDomain), "NXDomain");
  EXPECT_EQ(response_code_name(static_cast<ResponseCode>(11)), "Unknown(11)");
}

TEST(DnsCodec, RefusesMalformedMessages) {
  auto with_tail = [](std::initializer_list<std::uint8_t> counts_and_body) {
    Bytes b = {0xab, 0xcd, 0x01, 0x00};
    b.insert(b.end(), counts_and_body);
    return b;
  };
  std::string long_labels;
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"11-byte header", Bytes(11, 0)},
      {"question count beyond data", with_tail({0, 1, 0, 0, 0, 0, 0, 0})},
      {"name past end", with_tail({0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', 'b'})},
      {"pointer to itself", with_tail({0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1})},
      {"forward pointer", with_tail({0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 20, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0})},
      {"label type 01", with_tail({0, 1, 0, 0, 0, 0, 0, 0, 0x41, 0, 0, 1, 0, 1})},
      {"A data of 3 bytes", with_tail({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3})},
      {"record data past end", with_tail({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 9, 1})},
      {"CNAME data with bytes after the name",
       with_tail({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 0, 1, 0, 0, 0, 1, 0, 4, 1, 'a', 0, 0})},
      {"CNAME name running out of its data", with_tail({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 0, 1, 0, 0, 0, 1, 0, 2, 1,
                                                        'a', 0})},
      {"two OPT records", with_tail({0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 41, 16, 0, 0,
                                     0, 0, 0, 0, 0})},
      {"OPT not owned by the root", with_tail({0, 0, 0, 0, 0, 0, 0, 1, 1, 'a', 0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0})},
      {"OPT in the answer section", with_tail({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (auto& c : cases) EXPECT_FALSE(parse_message(c.bytes)) << c.what;

  // A name of 256 bytes built from pointer-free labels.
  Bytes big = with_tail({0, 1, 0, 0, 0, 0, 0, 0});
  for (int i = 0; i < 5; ++i) {
    big.push_back(50);
    big.insert(big.end(), 50, 'x');
  }
  big.push_back(4);
  big.insert(big.end(), 4, 'y');
  big.push_back(0);
  big.insert(big.end(), {0, 1, 0, 1});
  auto r = parse_message(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "name longer than 255 bytes");
}

TEST(DnsCodec, RefusesMessagesTheWireCannotCarry) {
  Message m = make_response(make_query(N("big.example"), RecordType::TXT), ResponseCode::NoError);
  for (int i = 0; i < 300; ++i) m.answers.push_back(make_txt_record(N("big.example"), 1, std::string(250, 'x')));
  auto r = serialize_message(m);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("longer than 65535 bytes"), std::string::npos);
}

TEST(DnsReplies, ServfailTruncatedAndFormerrBytes) {
  Bytes query = kQueryBytes;
  Bytes body(query.begin() + 12, query.end());

  auto sf = build_servfail_reply(query);
  ASSERT_TRUE(sf);
  Bytes want_sf = {0x12, 0x34, 0x81, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  want_sf.insert(want_sf.end(), body.begin(), body.end());
  EXPECT_EQ(*sf, want_sf);

  auto tc = build_truncated_reply(query);
  ASSERT_TRUE(tc);
  Bytes want_tc = {0x12, 0x34, 0x83, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  want_tc.insert(want_tc.end(), body.begin(), body.end());
  EXPECT_EQ(*tc, want_tc);

  auto fe = build_formerr_reply(query);
  ASSERT_TRUE(fe);
  EXPECT_EQ(*fe, (Bytes{0x12, 0x34, 0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Opcode and AA/TC of the query are not echoed; RD clear stays clear.
  Bytes odd = query;
  odd[2] = 0x7e;  // opcode 15, AA, TC, RD clear
  EXPECT_EQ((*build_servfail_reply(odd))[2], 0x80);
  EXPECT_EQ((*build_truncated_reply(odd))[2], 0x82);

  Bytes eleven(11, 0x55);
  EXPECT_FALSE(build_servfail_reply(eleven));
  EXPECT_FALSE(build_truncated_reply(eleven));
  EXPECT_FALSE(build_formerr_reply(eleven));
}

}  // namespace
}  // namespace quarnel::dns::codec_test
