#include <gtest/gtest.h>

#include "config/engine_config.h"

namespace quarnel::config {
namespace {

std::string report_for(const std::string& doc_line, const std::string& message = "msg") {
  return "TOML parse error at line 3, column 1\n  |\n3 | " + doc_line + "\n  | ^\n" + message + "\n";
}

TEST(ReportMask, CredentialValuesInTheQuotedLineAreStarred) {
  struct Case {
    const char* line;
    const char* masked;
  };
  const Case cases[] = {
      {R"(token = "s3cr3t)", R"(token = *******)"},
      {R"(token = "s3cr3t" x)", R"(token = ******** x)"},
      {R"(api_key="k\"ey" # note)", R"(api_key=******* # note)"},
      {R"(auth_token = 'abc' junk)", R"(auth_token = ***** junk)"},
      {R"(registration_token = """abc)", R"(registration_token = ******)"},
      {R"(mcp.token = 5)", R"(mcp.token = *)"},
      {R"("token" = "ab")", R"("token" = ****)"},
      {R"(mcp = { enabled = 2, token = "xy" })", R"(mcp = { enabled = 2, token = **** })"},
      {R"(x = [ { auth_token = "a", name = 1 }, { auth_token = "bc" } ])",
       R"(x = [ { auth_token = ***, name = 1 }, { auth_token = **** } ])"},
      {R"(token = "pässwörd")", R"(token = **********)"},  // one star per character
      {R"(token = [1, 2)", R"(token = *****)"},
      // Text glued to a closing quote is starred with the value: starred, it
      // would read as one bare value, so masking twice must change nothing.
      {R"("token" = "a"token = 2)", R"("token" = ******** = 2)"},
      {R"(token = 'a'b, x = 1)", R"(token = ****, x = 1)"},
      {R"(token =)", R"(token =)"},
      // Not credentials: other keys that merely contain the names.
      {R"(tokens = "a")", R"(tokens = "a")"},
      {R"(my_token = "a")", R"(my_token = "a")"},
      {R"(token_count = 3)", R"(token_count = 3)"},
      {R"(model = "gpt")", R"(model = "gpt")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(mask_secrets_in_report(report_for(c.line)), report_for(c.masked));
    EXPECT_EQ(mask_secrets_in_report(report_for(c.masked)), report_for(c.masked)) << "masking twice";
  }
}

TEST(ReportMask, OnlyTheQuotedDocumentLineIsTouched) {
  const std::string report = "TOML parse error at line 12, column 9\n   |\n12 | token = 7\n   |         ^\n"
                             "invalid type: integer `7`, expected a string\n";
  EXPECT_EQ(mask_secrets_in_report(report),
            "TOML parse error at line 12, column 9\n   |\n12 | token = *\n   |         ^\n"
            "invalid type: integer `7`, expected a string\n");
  // A report without a place has no quoted line.
  const std::string placeless = "missing field `token = 1`\nin `threat_intel.custom_feeds`\n";
  EXPECT_EQ(mask_secrets_in_report(placeless), placeless);
}

// The report of a document read as the engine's configuration.
std::string report_of(const std::string& doc) {
  auto r = read_engine_config_toml(doc, std::nullopt);
  EXPECT_FALSE(r) << doc;
  return r ? std::string() : r.error().message;
}

TEST(ConfigReport, SecretValuesAreMaskedOnEveryLineOfTheReport) {
  struct Case {
    std::string doc;
    std::string secret;    // must appear nowhere in the report
    std::string expected;  // the whole report, when given
  };
  const Case cases[] = {
      // The message quotes the value of a secret key given the wrong type.
      {"[mcp]\ntoken = 123456789\n", "123456789",
       "TOML parse error at line 2, column 9\n  |\n2 | token = *********\n  |         ^^^^^^^^^\n"
       "invalid type: integer `*********`, expected a string\n"},
      // A multi-line string: the faulty line is the one that holds the secret.
      {"[explain]\napi_key = \"\"\"\nsk-live-SECRET\"\"\" junk\n", "sk-live-SECRET",
       "TOML parse error at line 3, column 19\n  |\n3 | ***************** junk\n  |                   ^\n"
       "expected a line break, found `j`\n"},
      // A key name written with escapes is still the secret key.
      {"[mcp]\n\"\\u0074oken\" = 123456789\n", "123456789", ""},
      {"[mcp]\n\"\\u0074oken\" = \"hunter2\" junk\n", "hunter2", ""},
      {"[siem]\n'token' = \"hunter2\" junk\n", "hunter2", ""},
      // Nested and inline forms.
      {"threat_intel.custom_feeds = [{ name = \"a\", url = \"u\", auth_token = 987654321, confidence = 1 }]\n",
       "987654321", ""},
      {"[fleet]\nregistration_token = [\"tok-one-secret\", 5]\n", "tok-one-secret", ""},
      // An unterminated secret string.
      {"[mcp]\ntoken = \"abc-secret-value\n", "abc-secret-value", ""},
      // A secret on an earlier line than the fault, quoted by the message.
      {"[mcp]\ntoken = 424242424\nenabled = 3\n", "424242424", ""},
      // Integers outside the i64 range, quoted in decimal by the message.
      {"[mcp]\ntoken = 0xffff_ffff_ffff_fffe\n", "18446744073709551614",
       "TOML parse error at line 2, column 9\n  |\n2 | token = *********************\n  |         "
       "^^^^^^^^^^^^^^^^^^^^^\ninvalid type: integer `********************`, expected a string\n"},
      {"[mcp]\ntoken = -9_223_372_036_854_775_809\n", "9223372036854775809", ""},
      {"[mcp]\ntoken = 99999999999999999999999\n", "99999999999999999999999", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const std::string report = report_of(c.doc);
    EXPECT_EQ(report.find(c.secret), std::string::npos) << report;
    if (!c.expected.empty()) {
      EXPECT_EQ(report, c.expected);
    }
  }
}

TEST(ConfigReport, OtherValuesStayReadable) {
  EXPECT_EQ(report_of("[mcp]\ntoken = \"t\"\nenabled = \"yes\"\n"),
            "TOML parse error at line 3, column 11\n  |\n3 | enabled = \"yes\"\n  |           ^^^^^\n"
            "invalid type: string \"yes\", expected a boolean\n");
}

}  // namespace
}  // namespace quarnel::config
