#include "protocol/http2_authority.h"
#include "protocol/http_request.h"
#include "protocol/http_tls_fields.h"
#include "protocol/tls_fingerprint.h"

#include <gtest/gtest.h>

#include "protocol_test_util.h"

namespace quarnel::protocol {
namespace {
using test::Bytes;
using test::bytes;
using test::from_hex;
using test::operator+;

TEST(HttpRequestLine, AcceptsOnlyUpperCaseMethodPathAndHttpToken) {
  struct Case { const char* text; bool ok; const char* method; const char* path; };
  for (const Case& c : {Case{"GET / HTTP/1.1\r\n", true, "GET", "/"},
                        Case{"POST /a?b=c HTTP/1.0\n", true, "POST", "/a?b=c"},
                        Case{"get / HTTP/1.1\r\n", false, "", ""},
                        Case{"GET HTTP/1.1\r\n", false, "", ""},
                        Case{"GET / FTP/1.1\r\n", false, "", ""},
                        Case{"GET / HTTP/\r\n", true, "GET", "/"},  // "HTTP/" alone is long enough
                        Case{"GET / HTTP/1.1", false, "", ""},
                        Case{"HTTP/1.1 200 OK\r\n", false, "", ""},
                        Case{" GET / HTTP/1.1\r\n", false, "", ""},
                        Case{"\r\nGET / HTTP/1.1\r\n", false, "", ""},
                        Case{"", false, "", ""},
                        Case{"\x16\x03\x01 GET / HTTP/1.1\r\n", false, "", ""}}) {
    const Bytes payload = bytes(c.text);  // the result views into it
    const auto r = parse_http_request_line(payload);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->first, c.method);
      EXPECT_EQ(r->second, c.path);
    }
  }
}

TEST(Ja4h, PlainGetWithOnlyHost) {
  EXPECT_EQ(ja4h_fingerprint(bytes("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n")),
            "ge11nn010000_" + sha256_hex12("host") + "_000000000000_000000000000");
  EXPECT_EQ(sha256_hex12("host"), "4740ae6347b0");
}

TEST(Ja4h, VersionCodes) {
  struct Case { const char* token; const char* code; };
  for (const Case& c : {Case{"HTTP/1.0", "10"}, Case{"HTTP/0.9", "09"}, Case{"HTTP/2.0", "20"}, Case{"HTTP/2", "11"},
                        Case{"HTTP/3", "11"}, Case{"HTTP/1.1", "11"}}) {
    const auto j = ja4h_fingerprint(bytes(std::string("GET / ") + c.token + "\r\n\r\n"));
    ASSERT_TRUE(j) << c.token;
    EXPECT_EQ(j->substr(2, 2), c.code) << c.token;
  }
}

TEST(Ja4h, CookiesRefererAndLanguage) {
  const std::string req =
      "POST /x HTTP/1.1\r\n"
      "Host: a\r\n"
      "Cookie: b; a=1; =skip; ;\r\n"
      "Referer: http://r/\r\n"
      "Accept-Language: en-US,en;q=0.9\r\n"
      "accept-language: de\r\n"
      "User-Agent: t\r\n"
      "no colon line\r\n"
      "\r\n"
      "X-After-Body: 1\r\n";
  const auto j = ja4h_fingerprint(bytes(req));
  ASSERT_TRUE(j);
  // Host, both Accept-Language lines and User-Agent count; Cookie and Referer do not.
  EXPECT_EQ(*j, "po11cr04enus_" + sha256_hex12("host,accept-language,accept-language,user-agent") + "_" +
                    sha256_hex12("a,b") + "_" + sha256_hex12("a=1,b"));
}

TEST(Ja4h, OneLetterMethodIsPaddedAndManyHeadersCapAt99) {
  std::string req = "X / HTTP/1.1\r\n";
  std::string names;
  for (int i = 0; i < 120; ++i) {
    req += "H" + std::to_string(i) + ": v\r\n";
    names += (i ? ",h" : "h") + std::to_string(i);
  }
  const auto j = ja4h_fingerprint(bytes(req));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->substr(0, 12), "x011nn990000");
  EXPECT_EQ(j->substr(13, 12), sha256_hex12(names));
}

TEST(HttpFields, HostMethodPathAndUserAgent) {
  const Bytes req = bytes("GET / HTTP/1.1\r\nHOST:  Example.ORG. \r\nUser-Agent:\r\n\r\n");
  EXPECT_EQ(http_host_header(req), "example.org");
  EXPECT_EQ(http_request_method(req), "GET");
  EXPECT_EQ(http_request_path(req), "/");
  EXPECT_EQ(http_user_agent_header(req), std::nullopt);
  EXPECT_EQ(http_host_header(bytes("GET / HTTP/1.1\r\nHost: ALPHA.Beta.:8080\r\n\r\n")), "alpha.beta.:8080");
  const Bytes no_host = bytes("GET /p HTTP/1.1\r\nUser-Agent: curl/8\r\n\r\n");
  EXPECT_EQ(http_host_header(no_host), std::nullopt);
  EXPECT_EQ(http_request_path(no_host), "/p");
  EXPECT_EQ(http_user_agent_header(no_host), "curl/8");
  const Bytes response = bytes("HTTP/1.1 200 OK\r\nHost: x\r\n\r\n");
  EXPECT_EQ(http_host_header(response), std::nullopt);
  EXPECT_EQ(http_request_method(response), std::nullopt);
}

TEST(Hpack, IntegerPrefixesAndLimits) {
  // RFC 7541 C.1: 10 in a 5-bit prefix, 1337 in a 5-bit prefix, 42 in 8 bits.
  EXPECT_EQ(hpack_read_integer(Bytes{0x0a}, 0, 5), (std::pair<std::uint32_t, std::size_t>{10, 1}));
  EXPECT_EQ(hpack_read_integer(Bytes{0x1f, 0x9a, 0x0a}, 0, 5), (std::pair<std::uint32_t, std::size_t>{1337, 3}));
  EXPECT_EQ(hpack_read_integer(Bytes{0x2a}, 0, 8), (std::pair<std::uint32_t, std::size_t>{42, 1}));
  EXPECT_FALSE(hpack_read_integer(Bytes{0x1f, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, 5));  // sixth continuation
  EXPECT_FALSE(hpack_read_integer(Bytes{0x1f, 0xff, 0xff, 0xff, 0xff, 0x0f}, 0, 5));        // 2^32 or more
  EXPECT_FALSE(hpack_read_integer(Bytes{0x1f, 0x9a}, 0, 5));                                // cut short
}

TEST(Hpack, HuffmanDecodingAndPadding) {
  // RFC 7541 C.4.1: "www.example.com".
  auto d = hpack_huffman_decode(from_hex("f1e3c2e5f23a6ba0ab90f4ff"));
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->begin(), d->end()), "www.example.com");
  // C.4.2: "no-cache".
  d = hpack_huffman_decode(from_hex("a8eb10649cbf"));
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->begin(), d->end()), "no-cache");
  EXPECT_FALSE(hpack_huffman_decode(from_hex("f1e3c2e5f23a6ba0ab90f4ffff")));  // eight or more padding ones
  EXPECT_FALSE(hpack_huffman_decode(from_hex("f1e3c2e5f23a6ba0ab90f4fe")));    // padding not all ones
  EXPECT_FALSE(hpack_huffman_decode(from_hex("fffffffc")));                    // EOS inside the string
}

// A HEADERS frame (type 1) with the given flags around `block`.
Bytes headers_frame(const Bytes& block, std::uint8_t flags = 0x04) {
  Bytes f;
  test::put24(f, block.size());
  f.push_back(0x01);
  f.push_back(flags);
  test::append(f, Bytes{0, 0, 0, 1});
  test::append(f, block);
  return f;
}

Bytes preface_and_settings() {
  Bytes p = bytes("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  test::append(p, Bytes{0, 0, 6, 0x04, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 0x64});
  return p;
}

TEST(Http2Authority, Rfc7541RequestAfterPrefaceAndSettings) {
  Bytes p = preface_and_settings();
  EXPECT_EQ(http2_authority(p), std::nullopt);
  test::append(p, headers_frame(from_hex("828684418cf1e3c2e5f23a6ba0ab90f4ff")));
  EXPECT_EQ(http2_authority(p), "www.example.com");
}

TEST(Http2Authority, LiteralFormsAndSkippedValues) {
  // Static index 1 with a raw value.
  EXPECT_EQ(http2_authority(headers_frame(from_hex("4109") + bytes("a.example"))), "a.example");
  // Literal name ":Authority" (case ignored), never indexed; the first value has a space and is passed over.
  Bytes block = from_hex("100a") + bytes(":Authority") + Bytes{0x03} + bytes("a b");
  test::append(block, from_hex("000a") + bytes(":authority") + Bytes{0x05} + bytes("b.com"));
  EXPECT_EQ(http2_authority(headers_frame(block)), "b.com");
  // A dynamic-table index is never looked up.
  EXPECT_EQ(http2_authority(headers_frame(from_hex("be"))), std::nullopt);
}

TEST(Http2Authority, PaddedAndPriorityBlockBounds) {
  Bytes payload{3};                                // pad length
  test::append(payload, Bytes{0, 0, 0, 0, 16});    // priority
  test::append(payload, from_hex("4103") + bytes("x.y"));
  test::append(payload, Bytes{0, 0, 0});           // padding
  EXPECT_EQ(http2_authority(headers_frame(payload, 0x08 | 0x20 | 0x04)), "x.y");
  // Padding that eats the whole frame is refused.
  EXPECT_EQ(http2_authority(headers_frame(Bytes{2, 0}, 0x08)), std::nullopt);
}

TEST(Http2Authority, OnlySixteenFramesAreExamined) {
  Bytes p;
  for (int i = 0; i < 16; ++i) test::append(p, Bytes{0, 0, 0, 0x04, 0x01, 0, 0, 0, 0});  // SETTINGS ACK
  Bytes seventeenth = p;
  test::append(seventeenth, headers_frame(from_hex("4103") + bytes("x.y")));
  EXPECT_EQ(http2_authority(seventeenth), std::nullopt);
  p.resize(p.size() - 9);
  test::append(p, headers_frame(from_hex("4103") + bytes("x.y")));
  EXPECT_EQ(http2_authority(p), "x.y");
}

TEST(Http2Authority, EveryTruncationIsSafe) {
  Bytes p = preface_and_settings();
  test::append(p, headers_frame(from_hex("828684418cf1e3c2e5f23a6ba0ab90f4ff")));
  for (std::size_t n = 0; n < p.size(); ++n) {
    EXPECT_EQ(http2_authority(std::span<const std::uint8_t>(p.data(), n)), std::nullopt) << n;
  }
}

}  // namespace
}  // namespace quarnel::protocol
