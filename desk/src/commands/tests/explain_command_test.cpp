#include "commands/explain_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "common/testing/https_test_server.h"
#include "common/testing/scoped_env.h"
#include "common/testing/test_ca.h"
#include "fake_host.h"

namespace quarnel::commands::explain_command_test {
namespace {

using common::testing::HttpsTestServer;
using Reply = HttpsTestServer::Reply;
using testing::FakeHost;

constexpr std::string_view kSnap =
    R"({"process":"","src_ip":"10.0.0.5","dst_ip":"203.0.113.9","dst_port":443,"protocol":"Tcp",)"
    R"("domain":"example.com","tls_sni":"cdn.example.com","verdict":"Accept","direction":"Outbound","dst_is_bogon":false})";

std::string payload(std::string_view extra = "") {
  return fmt::format(R"({{"args":{{"snap":{}{}}}}})", kSnap, extra);
}

class Explain : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUARNEL_EXPLAIN_API_KEY", std::nullopt);
    host_.explain = {fmt::format("https://127.0.0.1:{}", server_.port()), ca_.cert_pem(), std::chrono::seconds(10)};
  }
  void reply(Reply r) { server_.set("/v1/messages", {std::move(r)}); }
  CommandAnswer call(const std::string& p) { return host_.call("engine_explain", p); }

  common::testing::ScopedEnv env_;
  common::testing::TestCa ca_;
  HttpsTestServer server_{ca_.issue({}, {"127.0.0.1"})};
  FakeHost host_{/*inline_tasks=*/true};
};

TEST(ExplainPrompt, TheThirteenLinesWithAlignedValues) {
  state::ExplainSnapshotWire snap;
  snap.src_ip = "10.0.0.5";
  snap.dst_ip = "203.0.113.9";
  snap.dst_port = 443;
  snap.protocol = "Tcp";
  snap.domain = "example.com";
  snap.tls_sni = "cdn.example.com";
  snap.verdict = "Accept";
  snap.direction = "Outbound";
  EXPECT_EQ(explain_prompt(snap),
            "You are a concise network security analyst embedded in a firewall. Explain in 2\u20134 sentences what "
            "this network connection is and whether it appears normal or suspicious. Be specific about the process "
            "and destination.\n"
            "\n"
            "Process:      <unknown>\n"
            "Source IP:    10.0.0.5\n"
            "Destination:  203.0.113.9:443\n"
            "Protocol:     Tcp\n"
            "App protocol: (none)\n"
            "Domain/SNI:   cdn.example.com\n"
            "Verdict:      Accept\n"
            "Direction:    Outbound\n"
            "Bogon dst:    false\n"
            "\n"
            "Keep the response under 100 words. Do not use bullet points.");
  // Only absence gives the placeholders: present but empty is written empty.
  snap.process = "svchost.exe";
  snap.l7 = "";
  snap.tls_sni.reset();
  snap.dst_is_bogon = true;
  const std::string second = explain_prompt(snap);
  EXPECT_NE(second.find("\nProcess:      svchost.exe\n"), std::string::npos);
  EXPECT_NE(second.find("\nApp protocol: \n"), std::string::npos);
  EXPECT_NE(second.find("\nDomain/SNI:   example.com\n"), std::string::npos);
  EXPECT_NE(second.find("\nBogon dst:    true\n"), std::string::npos);
  snap.domain.reset();
  EXPECT_NE(explain_prompt(snap).find("\nDomain/SNI:   (none)\n"), std::string::npos);
}

TEST_F(Explain, SendsTheFixedRequestAndAnswersTheFirstTextBlock) {
  env_.set("QUARNEL_EXPLAIN_API_KEY", "  sk-env-key \t");
  reply(Reply::with(200,
                    R"({"id":"m1","content":[{"type":"thinking"},{"type":"text","text":" It is a CDN fetch. "},)"
                    R"({"type":"text","text":"later"}],"stop_reason":"end_turn"})",
                    "application/json"));
  // A key of spaces in the call gives way to the environment's.
  EXPECT_EQ(call(payload(R"(,"api_key":"   ")")), CommandAnswer(R"(" It is a CDN fetch. ")"));
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].headers.at("x-api-key"), "sk-env-key");
  EXPECT_EQ(seen[0].headers.at("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  auto snap = common::read_json_record<state::ExplainSnapshotWire>(kSnap);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(seen[0].body, explain_request_body("claude-haiku-4-5-20251001", explain_prompt(*snap)));
  EXPECT_TRUE(seen[0].body.starts_with(
      R"({"model":"claude-haiku-4-5-20251001","max_tokens":256,"messages":[{"role":"user","content":"You are)"));
}

TEST(ExplainRequestBody, OneUserMessageByteForByte) {
  EXPECT_EQ(explain_request_body("m-1", "a\"b\nc\u00e9"),
            R"({"model":"m-1","max_tokens":256,"messages":[{"role":"user","content":"a\"b\nc)"
            "\u00e9"
            R"("}]})");
}

TEST_F(Explain, TheCallsKeyAndModelAreUsedAsGiven) {
  env_.set("QUARNEL_EXPLAIN_API_KEY", "sk-env");
  reply(Reply::with(200, R"({"content":[{"type":"text","text":"ok"}]})", "application/json"));
  EXPECT_EQ(call(payload(R"(,"api_key":" sk-call\u00a0","model":"")")), CommandAnswer(R"("ok")"));
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.at("x-api-key"), "sk-call");  // no-break space trimmed too
  EXPECT_TRUE(seen[0].body.starts_with(R"({"model":"","max_tokens":256,)")) << seen[0].body;
}

TEST_F(Explain, WithoutAKeyNothingIsSent) {
  for (const char* extra : {"", R"(,"api_key":null)", R"(,"api_key":" \t ")"}) {
    EXPECT_EQ(call(payload(extra)),
              std::unexpected(std::string("Add your Anthropic API key in Settings \u2192 Engine \u2192 AI explanations "
                                          "(or set the QUARNEL_EXPLAIN_API_KEY environment variable) to enable AI "
                                          "explanations.")));
  }
  env_.set("QUARNEL_EXPLAIN_API_KEY", "   ");
  EXPECT_FALSE(call(payload()).has_value());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Explain, FailuresOfTheServiceAndNeverTheKey) {
  const std::string key = "sk-secret-123";
  const std::string with_key = fmt::format(R"(,"api_key":"{}")", key);
  struct Case {
    std::string what;
    Reply reply;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"401 with a JSON body",
       Reply::with(401, R"({"type":"error","error":{"type":"authentication_error"}})", "application/json"),
       R"(API error 401 Unauthorized: {"type":"error","error":{"type":"authentication_error"}})"},
      {"a status without a phrase", Reply::with(599, "busy"), "API error 599 <unknown status code>: busy"},
      {"a body that is not JSON", Reply::with(200, "<html>hello</html>", "text/html"),
       "Failed to parse API response: "},
      {"no content member", Reply::with(200, R"({"id":"x"})", "application/json"),
       "Failed to parse API response: missing field `content`"},
      {"no text block", Reply::with(200, R"({"content":[]})", "application/json"), "API returned no text content"},
      {"a text block without text", Reply::with(200, R"({"content":[{"type":"text"}]})", "application/json"),
       "API returned no text content"},
      {"an oversized body", Reply::with(200).generated(kExplainReplyMaxBytes + 4096, "{\"content\":[]}      \n"),
       "Failed to parse API response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reply(c.reply);
    auto answer = call(payload(with_key));
    ASSERT_FALSE(answer.has_value()) << *answer;
    EXPECT_TRUE(answer.error().starts_with(c.expected_prefix)) << answer.error();
    EXPECT_EQ(answer.error().find(key), std::string::npos);
  }
  EXPECT_EQ(server_.requests().size(), cases.size());
}

// A service that answers only after a minute (the server's stop wakes it)
// meets the request's 500 ms limit: the call ends long before the answer
// would come, and before even the default limit would have ended it,
// however loaded the machine.
TEST_F(Explain, ASlowServiceMeetsTheTimeLimit) {
  host_.explain.timeout = std::chrono::milliseconds(500);
  Reply slow = Reply::with(200, R"({"content":[{"type":"text","text":"late"}]})", "application/json");
  slow.delay = std::chrono::seconds(60);
  reply(slow);
  const auto started = std::chrono::steady_clock::now();
  auto answer = call(payload(R"(,"api_key":"k")"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("API request failed: ")) << answer.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, ExplainService{}.timeout / 2);
}

TEST_F(Explain, TheKeyGoesOnlyToAnHttpsServiceAndOnlyAsAHeader) {
  host_.explain.base_url = fmt::format("http://127.0.0.1:{}", server_.port());
  EXPECT_EQ(call(payload(R"(,"api_key":"k")")),
            std::unexpected(std::string("HTTP client build failed: the explanation service must be an https address")));
  host_.explain.base_url = fmt::format("https://127.0.0.1:{}", server_.port());
  EXPECT_EQ(call(payload(R"(,"api_key":"k\r\nx-evil: 1")")),
            std::unexpected(std::string("API request failed: the API key holds characters a header cannot carry")));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(call(R"({"args":{"snap":{}}})"),
            std::unexpected(std::string("invalid args `args` for command `engine_explain`: missing field `process`")));
}

}  // namespace
}  // namespace quarnel::commands::explain_command_test
