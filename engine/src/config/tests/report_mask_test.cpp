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

}  // namespace
}  // namespace quarnel::config
