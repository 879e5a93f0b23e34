// RuleText: a rule's optional text, one pointer until set, read and compared
// like the std::optional<std::string> it stands for.
#include "config/rule_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "common/json_read.h"
#include "common/toml_read.h"
#include "config/user_rule.h"
#include "config/user_rule_read.h"

namespace quarnel::config {
namespace {

TEST(RuleText, AbsentAndPresentLikeAnOptional) {
  RuleText none;
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(none.view(), std::nullopt);
  EXPECT_EQ(none.value_or("x"), "x");
  EXPECT_EQ(static_cast<std::optional<std::string>>(none), std::nullopt);
  EXPECT_THROW((void)none.value(), std::bad_optional_access);

  RuleText empty = std::string();
  EXPECT_TRUE(empty.has_value()) << "an empty text is a value, not absence";
  EXPECT_NE(empty, none);
  EXPECT_EQ(empty, "");

  RuleText host = "example.org";
  EXPECT_EQ(*host, "example.org");
  EXPECT_EQ(host->size(), 11u);
  EXPECT_EQ(host.view(), std::optional<std::string_view>("example.org"));
  EXPECT_EQ(host, std::optional<std::string>("example.org"));
  EXPECT_NE(host, std::optional<std::string>("example.com"));
  EXPECT_NE(host, std::optional<std::string>());
  host = std::nullopt;
  EXPECT_EQ(host, none);
}

TEST(RuleText, CopiesAreDeepAndMovesTakeTheText) {
  RuleText a = "pattern";
  RuleText b = a;
  b->append("*");
  EXPECT_EQ(a, "pattern");
  EXPECT_EQ(b, "pattern*");
  a = b;
  EXPECT_EQ(a, b);
  RuleText c = std::move(b);
  EXPECT_EQ(c, "pattern*");
  std::optional<std::string> out = std::move(c);
  EXPECT_EQ(out, "pattern*");
  // From an optional, both ways.
  RuleText d = std::optional<std::string>("x");
  RuleText e = std::optional<std::string>();
  EXPECT_EQ(d, "x");
  EXPECT_FALSE(e.has_value());
}

TEST(RuleText, OneRuleCostsWhatItHolds) {
  static_assert(sizeof(RuleText) == sizeof(void*));
  // The sixty-two texts take a pointer each; the whole record stays under a
  // kilobyte (it was 2.8 KB with every text an optional string).
  static_assert(sizeof(UserRule) < 1024);
}

struct TextCase {
  const char* json;
  std::optional<std::string> sni;
};

TEST(RuleText, ReadFromEitherFormat) {
  const std::string head = R"({"id":"a","name":"n","domain":"","rule_type":"Block","active":true,"priority":0)";
  const TextCase cases[] = {
      {R"(,"tls_sni":null})", std::nullopt},
      {R"(})", std::nullopt},
      {R"(,"tls_sni":""})", ""},
      {R"(,"tls_sni":"*.example.org"})", "*.example.org"},
  };
  for (const auto& c : cases) {
    auto rule = common::read_json_record<UserRule>(head + c.json);
    ASSERT_TRUE(rule) << c.json << ": " << rule.error().message;
    EXPECT_EQ(rule->tls_sni, c.sni) << c.json;
  }
  auto bad = common::read_json_record<UserRule>(head + R"(,"tls_sni":7})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid type: integer `7`, expected a string");
  auto toml = common::read_toml_record<UserRule>(
      "id = 'a'\nname = 'n'\ndomain = ''\nrule_type = 'Block'\nactive = true\npriority = 0\nhttp_host = 'h'\n");
  ASSERT_TRUE(toml) << toml.error().message;
  EXPECT_EQ(toml->http_host, "h");
  EXPECT_FALSE(toml->http_path.has_value());
}

}  // namespace
}  // namespace quarnel::config
