// Property check over many generated rules: whatever the writer produces, the
// reader gives back the same rule, and the JSON value always has 96 entries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "config/rule_json.h"
#include "config/rules_toml_reader.h"
#include "config/rules_toml_writer.h"

namespace quarnel::config {
namespace {

class RuleGenerator {
 public:
  explicit RuleGenerator(std::uint32_t seed) : rng_(seed) {}

  UserRule next() {
    UserRule rule;
    for_each_user_rule_field([&](const auto& field) { fill(rule.*field.member, field.required()); });
    return rule;
  }

 private:
  bool coin() { return (rng_() & 1) != 0; }
  template <typename I>
  I integer() {
    return static_cast<I>(rng_());
  }

  // Texts built from the characters that decide the string form: quotes,
  // backslashes, line breaks, tabs, other control characters and UTF-8.
  std::string text() {
    static const std::string_view pieces[] = {"a", "Z", "'", "\"", "\\", "\n", "\t", "\r", "\x01", "\x7f",
                                              " ", "*", "\xc3\xa9", "'''", "\"\"\"", "#", "=", "["};
    std::string out;
    const auto n = rng_() % 7;
    for (std::uint32_t i = 0; i < n; ++i) out += pieces[rng_() % std::size(pieces)];
    return out;
  }

  IpAddress address() {
    if (coin()) return IpAddress::v4(integer<std::uint8_t>(), integer<std::uint8_t>(), 0, integer<std::uint8_t>());
    std::array<std::uint16_t, 8> groups{};
    for (auto& g : groups) g = coin() ? 0 : integer<std::uint16_t>();
    if (rng_() % 4 == 0) groups = {0, 0, 0, 0, 0, 0xffff, integer<std::uint16_t>(), integer<std::uint16_t>()};
    return IpAddress::v6_groups(groups);
  }

  template <RuleEnum E>
  E enumeration() {
    return static_cast<E>(rng_() % enum_names<E>().size());
  }

  void make(std::string& v) { v = text(); }
  void make(bool& v) { v = coin(); }
  void make(std::int32_t& v) { v = integer<std::int32_t>(); }
  void make(std::uint8_t& v) { v = integer<std::uint8_t>(); }
  void make(std::uint16_t& v) { v = integer<std::uint16_t>(); }
  void make(std::uint32_t& v) { v = integer<std::uint32_t>(); }
  void make(std::uint64_t& v) { v = (static_cast<std::uint64_t>(rng_()) << 31) ^ rng_(); }
  template <RuleEnum E>
  void make(E& v) { v = enumeration<E>(); }
  void make(CidrNetwork& v) { v = CidrNetwork{address(), integer<std::uint8_t>()}; }
  void make(PortRange& v) { v = PortRange{integer<std::uint16_t>(), integer<std::uint16_t>()}; }
  void make(RuleSchedule& v) {
    v.days.resize(rng_() % 4);
    for (auto& d : v.days) d = integer<std::uint8_t>();
    v.start_minute = integer<std::uint16_t>();
    v.end_minute = integer<std::uint16_t>();
  }
  void make(std::vector<std::string>& v) {
    v.resize(rng_() % 4);
    for (auto& s : v) s = text();
  }

  template <typename T>
  void fill(T& member, bool) { make(member); }
  template <typename T>
  void fill(std::optional<T>& member, bool) {
    if (coin()) {
      member.emplace();
      make(*member);
    }
  }
  template <typename T>
  void fill(RuleBox<T>& member, bool) {
    if (coin()) make(member.emplace());
  }

  std::mt19937 rng_;
};

TEST(RulesRoundTrip, GeneratedRulesReadBackUnchanged) {
  RuleGenerator generator(20261214);
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<UserRule> rules(static_cast<std::size_t>(batch % 5));
    for (auto& r : rules) r = generator.next();
    auto text = render_rules_toml(rules);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    auto back = read_rules_toml(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << *text;
    ASSERT_EQ(*back, rules) << *text;
    for (const auto& r : rules) ASSERT_EQ(rule_to_json_value(r).size(), 96u);
  }
}

}  // namespace
}  // namespace quarnel::config
