// Typed reading through the TOML source: field types, records in table and
// positional form, enumerations, messages and the error report.
#include "common/typed_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/toml_read.h"

namespace quarnel::common::testrec {

enum class Profile { performance, privacy, security, enterprise, custom };
enum class Verdict { block, all };
enum class L3 { tcp, udp, unknown };

struct Dns {
  Profile profile = Profile::performance;
  std::vector<std::string> servers{"1.1.1.1", "9.9.9.9"};
  std::uint16_t port = 53;
  bool manage = true;
};

struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::uint64_t size = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  double f64 = 0;
  std::optional<std::string> token;
  std::optional<bool> flag;
  Verdict verdict = Verdict::block;
  L3 l3 = L3::tcp;
};

struct Feed {
  std::string name;
  std::string url;
  std::optional<std::string> token;
  std::uint8_t confidence = 0;
  bool skip_verify = false;
};

struct Top {
  std::uint32_t version = 1;
  Dns dns;
  Numbers numbers;
  std::vector<Feed> feeds;
};

const RecordSpec<Dns>& record_spec(Tag<Dns>) {
  static const auto spec = RecordSpec<Dns>("DnsConfig")
                               .field("profile", &Dns::profile)
                               .field("servers", &Dns::servers)
                               .field("port", &Dns::port)
                               .field("manage", &Dns::manage);
  return spec;
}

const RecordSpec<Numbers>& record_spec(Tag<Numbers>) {
  static const auto spec = RecordSpec<Numbers>("Numbers")
                               .field("u8", &Numbers::u8)
                               .field("u16", &Numbers::u16)
                               .field("u32", &Numbers::u32)
                               .field("u64", &Numbers::u64)
                               .field<Usize>("size", &Numbers::size)
                               .field("i16", &Numbers::i16)
                               .field("i32", &Numbers::i32)
                               .field("f64", &Numbers::f64)
                               .field("token", &Numbers::token)
                               .field("flag", &Numbers::flag)
                               .field("verdict", &Numbers::verdict)
                               .field("l3", &Numbers::l3);
  return spec;
}

const RecordSpec<Feed>& record_spec(Tag<Feed>) {
  static const auto spec = RecordSpec<Feed>("CustomFeedConfig")
                               .field("name", &Feed::name, Presence::required)
                               .field("url", &Feed::url, Presence::required)
                               .field("token", &Feed::token, Presence::required_in_array)
                               .field("confidence", &Feed::confidence, Presence::required)
                               .field("skip_verify", &Feed::skip_verify);
  return spec;
}

const RecordSpec<Top>& record_spec(Tag<Top>) {
  static const auto spec = RecordSpec<Top>("Config")
                               .field("version", &Top::version)
                               .field("dns", &Top::dns)
                               .field("numbers", &Top::numbers)
                               .field("feeds", &Top::feeds);
  return spec;
}

const EnumSpec<Profile>& enum_spec(Tag<Profile>) {
  static const EnumSpec<Profile> spec{{"performance", Profile::performance},
                                      {"privacy", Profile::privacy},
                                      {"security", Profile::security},
                                      {"enterprise", Profile::enterprise},
                                      {"custom", Profile::custom}};
  return spec;
}

const EnumSpec<Verdict>& enum_spec(Tag<Verdict>) {
  static const EnumSpec<Verdict> spec{{"block", Verdict::block}, {"all", Verdict::all}};
  return spec;
}

const EnumSpec<L3>& enum_spec(Tag<L3>) {
  static const EnumSpec<L3> spec = EnumSpec<L3>{{"Tcp", L3::tcp}, {"Udp", L3::udp}}.unknown_as(L3::unknown);
  return spec;
}

namespace {

std::string message_of(std::string_view text) {
  auto r = read_toml_record<Top>(text);
  if (r) return "<read>";
  return r.error().message;
}

std::string report_of(std::string_view text) {
  auto r = read_toml<Top>(text);
  if (r) return "<read>";
  return r.error().message;
}

TEST(TypedRead, SectionGivenAnIntegerIsReportedAtTheValue) {
  EXPECT_EQ(report_of("dns = 5\n"),
            "TOML parse error at line 1, column 7\n"
            "  |\n"
            "1 | dns = 5\n"
            "  |       ^\n"
            "invalid type: integer `5`, expected struct DnsConfig\n");
}

TEST(TypedRead, AbsentAndEmptyDocumentsTakeDefaults) {
  auto r = read_toml<Top>("");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->version, 1u);
  EXPECT_EQ(r->dns.servers, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
  EXPECT_EQ(r->dns.port, 53);
  EXPECT_FALSE(r->numbers.token.has_value());
}

TEST(TypedRead, SectionNotationsReadAlike) {
  for (const char* text : {"[dns]\nport = 5353\nprofile = \"custom\"\n", "dns = { port = 5353, profile = \"custom\" }\n",
                           "dns.port = 5353\ndns.profile = \"custom\"\n", "dns = [\"custom\", [\"1.1.1.1\", \"9.9.9.9\"], 5353]\n"}) {
    auto r = read_toml<Top>(text);
    ASSERT_TRUE(r) << text << r.error().message;
    EXPECT_EQ(r->dns.port, 5353) << text;
    EXPECT_EQ(r->dns.profile, Profile::custom) << text;
    EXPECT_TRUE(r->dns.manage) << text;
    EXPECT_EQ(r->dns.servers.size(), 2u) << text;
  }
}

TEST(TypedRead, PositionalSectionTakesDefaultsAndIgnoresExtraValues) {
  auto r = read_toml<Top>("dns = [\"privacy\"]\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dns.profile, Profile::privacy);
  EXPECT_EQ(r->dns.port, 53);
  r = read_toml<Top>("dns = [\"privacy\", [], 1, false, \"extra\", {x = 1}]\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->dns.servers.empty());
  EXPECT_FALSE(r->dns.manage);
  EXPECT_TRUE(read_toml<Top>("dns = []\n"));
}

TEST(TypedRead, DateTimeInPlaceOfASectionGivesItsDefaults) {
  auto r = read_toml<Top>("dns = 1979-05-27T07:32:00Z\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dns.port, 53);
  // A record with required keys fails on its first one instead.
  EXPECT_EQ(message_of("feeds = [1979-05-27]\n"), "missing field `name`");
}

TEST(TypedRead, UnknownKeysAreSkippedWhateverTheirValue) {
  auto r = read_toml<Top>("rules_path = 5\n[dns]\nPort = \"x\"\nport = 1\nextra = [{a = 1}]\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dns.port, 1);
}

struct MessageCase {
  const char* text;
  const char* message;
};

class Messages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Messages, Exact) { EXPECT_EQ(message_of(GetParam().text), GetParam().message) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    TypedRead, Messages,
    ::testing::Values(
        MessageCase{"numbers.u8 = 1.0", "invalid type: floating point `1.0`, expected u8"},
        MessageCase{"numbers.u8 = 256", "invalid value: integer `256`, expected u8"},
        MessageCase{"numbers.u8 = -1", "invalid value: integer `-1`, expected u8"},
        MessageCase{"numbers.u16 = 70000", "invalid value: integer `70000`, expected u16"},
        MessageCase{"numbers.u32 = -1", "invalid value: integer `-1`, expected u32"},
        MessageCase{"numbers.u64 = -5", "invalid value: integer `-5`, expected u64"},
        MessageCase{"numbers.size = 'x'", "invalid type: string \"x\", expected usize"},
        MessageCase{"numbers.i16 = 40000", "invalid value: integer `40000`, expected i16"},
        MessageCase{"numbers.i32 = 2147483648", "invalid value: integer `2147483648`, expected i32"},
        // integers outside the i64 range: refused by the type that cannot hold them
        MessageCase{"numbers.i32 = 9223372036854775808", "invalid value: integer `9223372036854775808`, expected i32"},
        MessageCase{"numbers.i16 = -9223372036854775809",
                    "invalid value: integer `-9223372036854775809`, expected i16"},
        MessageCase{"numbers.u64 = -9223372036854775809",
                    "invalid value: integer `-9223372036854775809`, expected u64"},
        MessageCase{"numbers.u64 = 18446744073709551616", "integer out of range"},
        MessageCase{"numbers.size = -18446744073709551616", "integer out of range"},
        MessageCase{"numbers.f64 = 1_000_000_000_000_000_000_000", "integer out of range"},
        MessageCase{"numbers.token = 0xffffffffffffffff",
                    "invalid type: integer `18446744073709551615`, expected a string"},
        MessageCase{"numbers.token = 18446744073709551616",
                    "invalid type: integer `18446744073709551616`, expected a string"},
        MessageCase{"numbers.f64 = \"1\"", "invalid type: string \"1\", expected f64"},
        MessageCase{"numbers.f64 = true", "invalid type: boolean `true`, expected f64"},
        MessageCase{"numbers.token = 5", "invalid type: integer `5`, expected a string"},
        MessageCase{"numbers.i32 = 'a\"b\\\\c'", "invalid type: string \"a\\\"b\\\\\\\\c\", expected i32"},
        MessageCase{"numbers.flag = 1", "invalid type: integer `1`, expected a boolean"},
        MessageCase{"version = '1'", "invalid type: string \"1\", expected u32"},
        MessageCase{"version = -1", "invalid value: integer `-1`, expected u32"},
        MessageCase{"version = 2.5", "invalid type: floating point `2.5`, expected u32"},
        MessageCase{"version = 1e3", "invalid type: floating point `1000.0`, expected u32"},
        MessageCase{"version = [1]", "invalid type: sequence, expected u32"},
        MessageCase{"version = {}", "invalid type: map, expected u32"},
        MessageCase{"version = 07:00:00", "invalid type: map, expected u32"},
        MessageCase{"dns.servers = 'a'", "invalid type: string \"a\", expected a sequence"},
        MessageCase{"dns.servers = ['a', 1]", "invalid type: integer `1`, expected a string"},
        MessageCase{"dns = 'x'", "invalid type: string \"x\", expected struct DnsConfig"},
        MessageCase{"dns = true", "invalid type: boolean `true`, expected struct DnsConfig"},
        // enumerations
        MessageCase{"dns.profile = 'Privacy'",
                    "unknown variant `Privacy`, expected one of `performance`, `privacy`, `security`, `enterprise`, "
                    "`custom`"},
        MessageCase{"numbers.verdict = 'none'", "unknown variant `none`, expected `block` or `all`"},
        MessageCase{"dns.profile = { security = true }", "expected table, found boolean"},
        MessageCase{"dns.profile = { security = 'x' }", "expected table, found string"},
        MessageCase{"dns.profile = { security = 1 }", "expected table, found integer"},
        MessageCase{"dns.profile = { security = 1.5 }", "expected table, found float"},
        MessageCase{"dns.profile = { security = 2000-01-01 }", "expected table, found datetime"},
        MessageCase{"dns.profile = { security = [1] }", "expected empty table"},
        MessageCase{"dns.profile = { security = { a = 1 } }", "expected empty table"},
        MessageCase{"dns.profile = {}", "wanted exactly 1 element, found 0 elements"},
        MessageCase{"dns.profile = { security = {}, privacy = {} }", "wanted exactly 1 element, more than 1 element"},
        MessageCase{"dns.profile = { bogus = true }",
                    "unknown variant `bogus`, expected one of `performance`, `privacy`, `security`, `enterprise`, "
                    "`custom`"},
        MessageCase{"dns.profile = 5", "wanted string or table"},
        MessageCase{"dns.profile = true", "wanted string or table"},
        MessageCase{"dns.profile = ['security']", "wanted string or table"},
        MessageCase{"dns.profile = 2000-01-01", "wanted string or table"},
        MessageCase{"[dns.profile]\n", "expected table with exactly 1 entry, found empty table"},
        MessageCase{"[dns.profile]\nsecurity = 5\n", "expected table, found integer"},
        MessageCase{"[[dns.profile.security]]\n", "expected empty array"},
        // records with required keys
        MessageCase{"feeds = [{}]", "missing field `name`"},
        MessageCase{"feeds = [{ name = 'a', confidence = 1 }]", "missing field `url`"},
        MessageCase{"feeds = [['a', 'b']]", "invalid length 2, expected struct CustomFeedConfig with 5 elements"},
        MessageCase{"feeds = [['a', 'b', 'c']]", "invalid length 3, expected struct CustomFeedConfig with 5 elements"},
        MessageCase{"feeds = [[]]", "invalid length 0, expected struct CustomFeedConfig with 5 elements"},
        MessageCase{"feeds = [5]", "invalid type: integer `5`, expected struct CustomFeedConfig"},
        MessageCase{"feeds = { name = 'a' }", "invalid type: map, expected a sequence"},
        MessageCase{"[feeds]\n", "invalid type: map, expected a sequence"},
        MessageCase{"[[feeds]]\nname = 'a'\nurl = 5\n", "invalid type: integer `5`, expected a string"},
        // a value error comes before the missing-key check
        MessageCase{"feeds = [{ confidence = 300 }]", "invalid value: integer `300`, expected u8"}));

TEST(TypedRead, FloatFieldTakesAnInteger) {
  auto r = read_toml<Top>("numbers.f64 = 1\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->numbers.f64, 1.0);
  r = read_toml<Top>("numbers.f64 = -3\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->numbers.f64, -3.0);
}

TEST(TypedRead, IntegerBoundsAreInclusive) {
  auto r = read_toml<Top>(
      "[numbers]\nu8 = 255\nu16 = 65535\nu32 = 4294967295\nu64 = 9223372036854775807\nsize = 0\ni16 = -32768\n"
      "i32 = -2147483648\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->numbers.u8, 255);
  EXPECT_EQ(r->numbers.u16, 65535);
  EXPECT_EQ(r->numbers.u32, 4294967295u);
  EXPECT_EQ(r->numbers.u64, 9223372036854775807u);
  EXPECT_EQ(r->numbers.i16, -32768);
  EXPECT_EQ(r->numbers.i32, -2147483648);
}

TEST(TypedRead, UnsignedSixtyFourBitFieldsTakeTheirWholeRange) {
  // TOML's integers stop at 2^63 - 1; a u64 field takes what it can hold.
  auto r = read_toml<Top>("[numbers]\nu64 = 18446744073709551615\nsize = 0x8000_0000_0000_0000\n"
                          "f64 = 9223372036854775808\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->numbers.u64, 18446744073709551615u);
  EXPECT_EQ(r->numbers.size, 9223372036854775808u);
  EXPECT_EQ(r->numbers.f64, 9223372036854775808.0);
  // A value no field reads refuses nothing, however large.
  r = read_toml<Top>("huge = 99999999999999999999999\nversion = 2\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->version, 2u);
}

TEST(TypedRead, EnumerationForms) {
  for (const char* text : {"dns.profile = 'security'", "dns.profile = { security = {} }", "dns.profile = { security = [] }",
                           "[dns.profile]\nsecurity = {}\n", "[dns.profile.security]\n",
                           "[dns.profile]\nsecurity = {}\nignored = 5\n"}) {
    auto r = read_toml<Top>(text);
    ASSERT_TRUE(r) << text << "\n" << r.error().message;
    EXPECT_EQ(r->dns.profile, Profile::security) << text;
  }
}

TEST(TypedRead, EnumerationWithFallbackTakesUnknownNames) {
  auto r = read_toml<Top>("numbers.l3 = 'Sctp'\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->numbers.l3, L3::unknown);
  r = read_toml<Top>("numbers.l3 = 'Udp'\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->numbers.l3, L3::udp);
}

TEST(TypedRead, OptionalFieldsAreSetByAnyValueOfTheirKind) {
  auto r = read_toml<Top>("numbers.token = ''\nnumbers.flag = false\n");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->numbers.token.has_value());
  EXPECT_EQ(*r->numbers.token, "");
  ASSERT_TRUE(r->numbers.flag.has_value());
  EXPECT_FALSE(*r->numbers.flag);
}

TEST(TypedRead, PositionalRecordPresenceRules) {
  // Four values reach `confidence`; the optional fifth keeps its default.
  auto r = read_toml<Top>("feeds = [['a', 'b', 't', 7]]\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->feeds[0].skip_verify);
  r = read_toml<Top>("feeds = [['a', 'b', 't', 7, true, 'ignored', 9]]\n");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->feeds.size(), 1u);
  EXPECT_EQ(r->feeds[0].token, "t");
  EXPECT_EQ(r->feeds[0].confidence, 7);
  EXPECT_TRUE(r->feeds[0].skip_verify);
  // In table form the token may be left out.
  r = read_toml<Top>("[[feeds]]\nname = 'a'\nurl = 'b'\nconfidence = 1\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->feeds[0].token.has_value());
}

TEST(TypedRead, PositionalRecordFarLongerThanItsFieldsReadsItsFieldsOnly) {
  for (const std::size_t n : {103u, 1000000u}) {
    std::string text = "feeds = [['a', 'b', 't', 7, true";
    for (std::size_t i = 5; i < n; ++i) text += ", 0";
    text += "]]\n";
    auto r = read_toml<Top>(text);
    ASSERT_TRUE(r) << n << ": " << r.error().message;
    ASSERT_EQ(r->feeds.size(), 1u);
    EXPECT_TRUE(r->feeds[0].skip_verify);
  }
}

TEST(TypedRead, ErrorsNameTheInnermostFieldInEitherForm) {
  auto r = read_toml_record<Top>("feeds = [['a', 'b', 5, 7]]\n");  // the token, by position
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().field, "token");
  r = read_toml_record<Top>("[[feeds]]\nname = 'a'\nurl = 'b'\ntoken = 5\nconfidence = 1\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().field, "token");
  r = read_toml_record<Top>("[dns]\nport = 'x'\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().field, "port");
}

TEST(TypedRead, DuplicateKeysRefuseTheDocumentBeforeReading) {
  EXPECT_EQ(message_of("version = 1\nversion = 2\n"), "duplicate key `version` in document root");
  EXPECT_EQ(message_of("[dns]\n[dns]\n"), "duplicate key `dns` in document root");
  EXPECT_EQ(message_of("[dns]\nport = 1\nport = 2\n"), "duplicate key `port` in table `dns`");
  EXPECT_EQ(message_of("[a.b]\nx = 1\nx = 2\n"), "duplicate key `x` in table `a.b`");
}

TEST(TypedRead, ErrorPlacesAndKeyPaths) {
  auto r = read_toml_record<Top>("[[feeds]]\nname = 'a'\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing field `url`");
  EXPECT_EQ(r.error().key_path(), "feeds");
  ASSERT_TRUE(r.error().place);
  EXPECT_EQ(r.error().place->line, 1u);
  EXPECT_EQ(r.error().place->column, 1u);
  EXPECT_EQ(r.error().place->length, 9u);

  r = read_toml_record<Top>("[dns]\nport = 'x'\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key_path(), "dns.port");
  ASSERT_TRUE(r.error().place);
  EXPECT_EQ(r.error().place->line, 2u);
  EXPECT_EQ(r.error().place->column, 8u);
  EXPECT_EQ(r.error().place->length, 3u);
}

TEST(TypedRead, ReportWithoutAPlaceNamesTheKeyPath) {
  // An array of tables has no single place in the text.
  EXPECT_EQ(report_of("[[version]]\n"), "invalid type: sequence, expected u32\nin `version`\n");
  // Its tables do: here the first element, read as the section's first
  // field (positional form), is an empty table where a profile name stands.
  EXPECT_EQ(report_of("[[dns]]\n"),
            "TOML parse error at line 1, column 1\n  |\n1 | [[dns]]\n  | ^^^^^^^\n"
            "expected table with exactly 1 entry, found empty table\n");

  ReadError e("missing field `name`");
  e.keys = {"threat_intel", "custom_feeds"};
  EXPECT_EQ(toml::error_report("x", e), "missing field `name`\nin `threat_intel.custom_feeds`\n");
  EXPECT_EQ(toml::error_report("x", ReadError("boom")), "boom\n");
}

struct CaretCase {
  const char* text;
  TextSpan place;
  const char* report;
};

class Carets : public ::testing::TestWithParam<CaretCase> {};

TEST_P(Carets, Layout) {
  ReadError e("msg", GetParam().place);
  EXPECT_EQ(toml::error_report(GetParam().text, e), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    TypedRead, Carets,
    ::testing::Values(
        // "é" is two bytes: the caret sits under the string's first character
        // (column counted in characters) and the run counts bytes.
        CaretCase{"k = \"\xC3\xA9\xC3\xA9\" # x\n", {4, 6, 1, 5},
                  "TOML parse error at line 1, column 5\n  |\n1 | k = \"\xC3\xA9\xC3\xA9\" # x\n  |     ^^^^^^\nmsg\n"},
        CaretCase{"\xC3\xA9\xC3\xA9 = 12345\n", {7, 5, 1, 6},
                  "TOML parse error at line 1, column 6\n  |\n1 | \xC3\xA9\xC3\xA9 = 12345\n  |      ^^^^^\nmsg\n"},
        // A span running past the end of its line is cut at the line's end.
        CaretCase{"a = \"\"\"x\ny\"\"\"\n", {4, 9, 1, 5},
                  "TOML parse error at line 1, column 5\n  |\n1 | a = \"\"\"x\n  |     ^^^^\nmsg\n"},
        // At the end of a line there is still one caret.
        CaretCase{"a =\n", {3, 0, 1, 4}, "TOML parse error at line 1, column 4\n  |\n1 | a =\n  |    ^\nmsg\n"},
        // Line numbers of two digits widen the gutter; CRLF is not shown.
        CaretCase{"\n\n\n\n\n\n\n\n\n\r\nx = 1\r\n", {15, 1, 11, 5},
                  "TOML parse error at line 11, column 5\n   |\n11 | x = 1\n   |     ^\nmsg\n"}));

TEST(TypedRead, LongLinesAreQuotedInABoundedWindowWithTheCaretsOnTheFault) {
  // A one-line document of a megabyte with the fault deep inside it.
  std::string text = "x = [" + std::string(1000000, '1') + ", @, " + std::string(1000000, '2') + "]\n";
  const std::size_t at = text.find('@');
  ReadError e("msg", TextSpan{at, 1, 1, static_cast<std::uint32_t>(at + 1)});
  const std::string report = toml::error_report(text, e);
  EXPECT_EQ(report, "TOML parse error at line 1, column " + std::to_string(at + 1) + "\n  |\n1 | ..." +
                        std::string(58, '1') + ", @, " + std::string(57, '2') + "...\n  |" + std::string(64, ' ') +
                        "^\nmsg\n");
  // The fault near the start: nothing cut before it.
  const auto near = toml::error_report(text, ReadError("msg", TextSpan{2, 1, 1, 3}));
  EXPECT_EQ(near, "TOML parse error at line 1, column 3\n  |\n1 | x = [" + std::string(57, '1') + "...\n  |   ^\nmsg\n");
  // The report of a real syntax error in a 50 MB line stays small.
  std::string huge = "x = \"" + std::string(50u << 20, 'a');
  auto r = read_toml<Top>(huge);
  ASSERT_FALSE(r);
  EXPECT_LT(r.error().message.size(), 400u) << r.error().message.substr(0, 400);
}

TEST(TypedRead, ControlBytesInTheQuotedLineAndMessageAreEscaped) {
  // CR, NUL and ESC in the line; the carets stay under the fault after the
  // escapes widened the line.
  const std::string text = std::string("a = 1 \x1b[31m\r\0 @\n", 16);
  ReadError e(std::string("bad \x1b[2J\r\0 thing", 16), TextSpan{14, 1, 1, 15});
  EXPECT_EQ(toml::error_report(text, e),
            "TOML parse error at line 1, column 15\n  |\n1 | a = 1 \\e[31m\\r\\0 @\n  |                  ^\n"
            "bad \\e[2J\\r\\0 thing\n");
  // Hidden ranges show one star per character; the carets still line up.
  const std::string secret = "k = \"p\xC3\xA4ss\" x\n";
  const toml::ByteRange hidden[] = {{4, 7}};
  EXPECT_EQ(toml::error_report(secret, ReadError("msg", TextSpan{12, 1, 1, 12}), hidden),
            "TOML parse error at line 1, column 12\n  |\n1 | k = ****** x\n  |            ^\nmsg\n");
}

TEST(TypedRead, SyntaxErrorsUseTheReportLayout) {
  std::string report = report_of("a = 1\nb = \n");
  EXPECT_TRUE(report.starts_with("TOML parse error at line 2, column 5\n  |\n2 | b = \n  |     ^\n")) << report;
}

TEST(TypedRead, ByteOrderMarkIsSkipped) {
  auto r = read_toml<Top>("\xEF\xBB\xBFversion = 3\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, 3u);
  EXPECT_EQ(report_of("\xEF\xBB\xBFversion = 'x'\n"),
            "TOML parse error at line 1, column 11\n  |\n1 | version = 'x'\n  |           ^^^\n"
            "invalid type: string \"x\", expected u32\n");
}

TEST(TypedRead, FoundValueDescriptions) {
  EXPECT_EQ(describe_string("a\"b\\c\n\t\x01\x7f"), "string \"a\\\"b\\\\c\\n\\t\\u{1}\\u{7f}\"");
  // A huge value is quoted by its first bytes only.
  EXPECT_EQ(describe_string(std::string(1 << 20, 'x')), "string \"" + std::string(128, 'x') + "\u2026\"");
  EXPECT_EQ(describe_float(2.0), "floating point `2.0`");
  EXPECT_EQ(describe_float(-0.5), "floating point `-0.5`");
  EXPECT_EQ(describe_float(1e21), "floating point `1000000000000000000000.0`");
  EXPECT_EQ(describe_float(1.5e-7), "floating point `0.00000015`");
  EXPECT_EQ(describe_integer(Integer::of(INT64_MIN)), "integer `-9223372036854775808`");
  EXPECT_EQ(describe_bool(false), "boolean `false`");
}

}  // namespace
}  // namespace quarnel::common::testrec
