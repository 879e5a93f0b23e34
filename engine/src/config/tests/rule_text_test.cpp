// RuleText and RuleBox: a rule's optional texts and rare large values, one
// pointer until set, read and compared like the std::optional they stand for.
#include "config/rule_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A rare large value kept out of line compares with values and optionals in
// either order as the std::optional it stands for: in particular an absent
// box equals an empty optional (std::optional's comparison with a value of
// another type must never be the one chosen).
TEST(RuleBox, ComparesLikeTheOptionalItStandsFor) {
  using Codes = std::vector<std::string>;
  const std::optional<Codes> values[] = {std::nullopt, Codes{}, Codes{"DE"}, Codes{"DE", "FR"}, Codes{"FR"}};
  for (const auto& a : values) {
    const RuleBox<Codes> box = a;
    EXPECT_EQ(box.has_value(), a.has_value());
    EXPECT_EQ(box == std::nullopt, !a.has_value());
    EXPECT_EQ(static_cast<std::optional<Codes>>(box), a);
    for (const auto& b : values) {
      const bool same = a == b;
      EXPECT_EQ(box == b, same);
      EXPECT_EQ(b == box, same);
      EXPECT_EQ(box == RuleBox<Codes>(b), same);
      if (b) {
        EXPECT_EQ(box == *b, same);
        EXPECT_EQ(*b == box, same);
      }
    }
  }
  const std::optional<std::string> texts[] = {std::nullopt, "", "a"};
  for (const auto& a : texts) {
    const RuleText text = a;
    for (const auto& b : texts) {
      EXPECT_EQ(text == b, a == b);
      EXPECT_EQ(b == text, a == b);
    }
  }
}

TEST(RuleBox, CopiesAreDeepAndMovesTakeTheValue) {
  RuleBox<RuleSchedule> a = RuleSchedule{{1, 2}, 60, 120};
  RuleBox<RuleSchedule> b = a;
  b->days.push_back(3);
  EXPECT_EQ(a->days, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(b->days, (std::vector<std::uint8_t>{1, 2, 3}));
  a = b;
  EXPECT_EQ(a, b);
  std::optional<RuleSchedule> out = std::move(b);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->days.size(), 3u);
  a = std::nullopt;
  EXPECT_THROW((void)a.value(), std::bad_optional_access);
  EXPECT_EQ(a.value_or(RuleSchedule{{}, 1, 2}).end_minute, 2);
}

TEST(RuleBox, RareLargeValuesTakeAPointerInTheRule) {
  static_assert(sizeof(RuleBox<RuleSchedule>) == sizeof(void*));
  static_assert(sizeof(RuleBox<std::vector<std::string>>) == sizeof(void*));
  // 824 bytes with the schedule and the country codes inline and the members
  // in field order (36 bytes of padding).
  static_assert(sizeof(UserRule) <= 736);
}

}  // namespace
}  // namespace quarnel::config
