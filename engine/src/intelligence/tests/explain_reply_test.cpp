#include "intelligence/explain_reply.h"

#include <gtest/gtest.h>

namespace quarnel::intelligence {
namespace {

std::optional<ContentBlock> first_of(std::string_view body) {
  auto reply = read_messages_response(body);
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
  if (!reply) return std::nullopt;
  return first_text_block(std::move(reply->content));
}

TEST(ExplainReply, FirstTextBlockIsPicked) {
  auto a = first_of(R"({"id":"m1","model":"x","content":[{"type":"tool_use","id":"t"},{"type":"text","text":"Because."}],
                        "usage":{"input_tokens":3}})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "Because.");
  // The first text block wins even without text; a later one is not consulted.
  auto b = first_of(R"({"content":[{"type":"text"},{"type":"text","text":"later"}]})");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->text);
  EXPECT_FALSE(first_of(R"({"content":[{"type":"Text","text":"no"},{"type":"text ","text":"no"}]})"));
  EXPECT_FALSE(first_of(R"({"content":[]})"));
}

TEST(ExplainReply, ReaderRefusals) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"m"})", "missing field `content` at line 1 column 10"},
      {R"({"content":[{"text":"x"}]})", "missing field `type` at line 1 column 24"},
      {R"({"content":[{"type":"text","type":"text"}]})", "duplicate field `type` at line 1 column 33"},
      {R"({"content":[],"content":[]})", "duplicate field `content` at line 1 column 23"},
      {R"({"content":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
  };
  for (const auto& [body, error] : cases) {
    auto r = read_messages_response(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message, error) << body;
  }
}

}  // namespace
}  // namespace quarnel::intelligence
