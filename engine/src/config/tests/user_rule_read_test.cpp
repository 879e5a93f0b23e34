#include "config/user_rule_read.h"

#include <gtest/gtest.h>

namespace quarnel::config {
namespace {

// A source holding one integer of the full unsigned range, as a JSON document
// can; TOML cannot spell one above 2^63 - 1.
class IntegerSource final : public common::ValueSource {
 public:
  explicit IntegerSource(common::Integer value) : value_(value) {}
  common::ValueKind kind() override { return common::ValueKind::integer; }
  std::string describe() override { return common::describe_integer(value_); }
  common::ReadError error(std::string message) override { return common::ReadError(std::move(message)); }
  void locate(common::ReadError&) override {}
  common::ReadResult<std::string> take_string() override { return common::read_fail(error("kind")); }
  common::ReadResult<common::Integer> take_integer() override { return value_; }
  common::ReadResult<double> take_float() override { return common::read_fail(error("kind")); }
  common::ReadResult<bool> take_bool() override { return common::read_fail(error("kind")); }
  common::ReadStatus take_null() override { return common::read_fail(error("kind")); }
  common::ReadStatus skip() override { return {}; }
  common::ReadStatus read_entries(common::EntryVisitor&) override { return common::read_fail(error("kind")); }
  common::ReadStatus read_elements(common::ElementVisitor&) override { return common::read_fail(error("kind")); }
  common::ReadResult<std::size_t> read_variant(std::span<const std::string_view>,
                                               std::optional<std::size_t>) override {
    return common::read_fail(error("kind"));
  }

 private:
  common::Integer value_;
};

// A shaping rate above the largest TOML integer would make the rules store
// unsaveable, so every reader refuses it where the rule comes in.
TEST(UserRuleRead, ShapeRateLimitedToWhatTheStoreCanHold) {
  const auto& spec = record_spec(common::Tag<UserRule>{});
  const std::size_t index = *match_user_rule_field("shape_rate_bps");
  struct Case {
    std::uint64_t value;
    bool accepted;
  };
  for (const auto& c : {Case{0, true}, Case{kMaxShapeRateBps, true}, Case{kMaxShapeRateBps + 1, false},
                        Case{~0ull, false}}) {
    UserRule rule;
    IntegerSource source(common::Integer{false, c.value});
    auto st = spec.read_field(index, source, rule);
    if (c.accepted) {
      ASSERT_TRUE(st.has_value()) << st.error().message;
      EXPECT_EQ(rule.shape_rate_bps, c.value);
    } else {
      ASSERT_FALSE(st.has_value());
      // The value is a u64; the refusal names the limit it is above.
      EXPECT_EQ(st.error().message, "invalid value: integer `" + std::to_string(c.value) +
                                        "`, expected a rate of at most 9223372036854775807 bytes per second");
      EXPECT_FALSE(rule.shape_rate_bps.has_value());
    }
  }
}

TEST(UserRuleRead, SpecFollowsTheFieldTable) {
  const auto& spec = record_spec(common::Tag<UserRule>{});
  ASSERT_EQ(spec.size(), user_rule_field_count);
  EXPECT_EQ(spec.expected(), "struct UserRule");
  std::size_t index = 0;
  for_each_user_rule_field([&](const auto& field) {
    EXPECT_EQ(spec.key(index), field.key);
    const auto presence = spec.presence(index);
    // Every field before `priority`'s successor must be present in the
    // positional form; only the six required keys in the object form.
    EXPECT_EQ(presence != common::Presence::optional, index < user_rule_min_positional_length) << field.key;
    EXPECT_EQ(presence == common::Presence::required, field.required()) << field.key;
    ++index;
  });
}

TEST(UserRuleRead, IntegerFieldsKeepTheirWidth) {
  const auto& spec = record_spec(common::Tag<UserRule>{});
  struct Case {
    const char* key;
    std::uint64_t refused;
    const char* expected;
  };
  for (const auto& c : {Case{"rate_limit_pps", 4294967296ull, "u32"}, Case{"dns_qtype", 65536, "u16"},
                        Case{"ttl_below", 256, "u8"}, Case{"priority", 2147483648ull, "i32"}}) {
    UserRule rule;
    IntegerSource source(common::Integer{false, c.refused});
    auto st = spec.read_field(*match_user_rule_field(c.key), source, rule);
    ASSERT_FALSE(st.has_value()) << c.key;
    EXPECT_EQ(st.error().message,
              "invalid value: integer `" + std::to_string(c.refused) + "`, expected " + c.expected);
  }
}

}  // namespace
}  // namespace quarnel::config
