#include "core/rule_specificity.h"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <optional>
#include <string>
#include <type_traits>

namespace quarnel::core {
namespace {

// Fields that the condition term leaves alone: scored by the terms of their
// own in rule_specificity, or carrying no match condition (naming, action,
// order, limits, the time window and the country list).
constexpr std::array<std::string_view, 16> kOwnTermOrNoCondition = {
    "id",       "name",         "rule_type",    "active", "priority",       "src_ip",         "dst_ip",   "src_port",
    "dst_port", "protocol",     "process_path", "domain", "rate_limit_pps", "shape_rate_bps", "schedule", "country_codes"};

constexpr bool own_term_or_no_condition(std::string_view key) {
  return std::find(kOwnTermOrNoCondition.begin(), kOwnTermOrNoCondition.end(), key) != kOwnTermOrNoCondition.end();
}

// For field i of the rule table, whether the condition term counts it.
constexpr auto kConditionField = [] {
  std::array<bool, config::user_rule_field_count> scored{};
  std::size_t i = 0;
  config::for_each_user_rule_field([&](const auto& field) { scored[i++] = !own_term_or_no_condition(field.key); });
  return scored;
}();

// Every key above names a field of the table, so a renamed field cannot slip
// into the condition term unnoticed.
static_assert(std::count(kConditionField.begin(), kConditionField.end(), false) ==
              static_cast<std::ptrdiff_t>(kOwnTermOrNoCondition.size()));

template <typename T>
inline constexpr bool is_optional_v = false;
template <typename T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// Whether a field holds a condition: an optional is set (an optional flag
// only when true), a text or list is not empty, a flag is true. A field of a
// new type stops the build here until it is given its rule.
template <typename T>
bool holds_condition(const T& value) noexcept {
  if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::int32_t> || config::RuleEnum<T>) {
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return !value.empty();
  } else if constexpr (is_optional_v<T>) {
    if constexpr (std::is_same_v<typename T::value_type, bool>)
      return value.value_or(false);
    else
      return value.has_value();
  } else if constexpr (config::is_rule_box_v<T>) {
    if (!value) return false;
    if constexpr (requires { value->empty(); })
      return !value->empty();
    else
      return true;
  } else {
    static_assert(!sizeof(T), "UserRule field type without a condition rule");
  }
}

std::uint64_t port_points(const config::PortRange& r) {
  const std::uint64_t d = r.end >= r.start ? static_cast<std::uint64_t>(r.end - r.start) : 0;
  const std::uint64_t w = d + 1;  // 1 .. 65536
  return 20 - static_cast<std::uint64_t>(std::bit_width(w) - 1);
}

// 8 plus the Unicode scalar values of the text other than the wildcards '*'
// and '?'. Rule texts are valid UTF-8, so every byte that is not a
// continuation byte starts one scalar value.
std::uint64_t pattern_points(std::string_view text) {
  std::uint64_t n = 8;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) == 0x80 || c == '*' || c == '?') continue;
    ++n;
  }
  return n;
}

// 8 for every other field that holds a condition. Walks the members in
// place: nothing is built, so the score never depends on free memory.
std::uint64_t condition_points(const config::UserRule& rule) noexcept {
  std::uint64_t points = 0;
  std::size_t i = 0;
  config::for_each_user_rule_field([&](const auto& field) {
    if (kConditionField[i++] && holds_condition(rule.*field.member)) points += 8;
  });
  return points;
}

template <typename Less>
void stable_order_by_index(std::vector<config::UserRule>& rules, Less less) {
  std::vector<std::size_t> order(rules.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), less);
  std::vector<config::UserRule> sorted;
  sorted.reserve(rules.size());
  for (const std::size_t i : order) sorted.push_back(std::move(rules[i]));
  rules = std::move(sorted);
}

}  // namespace

std::uint64_t rule_specificity(const config::UserRule& rule) noexcept {
  std::uint64_t score = 0;
  for (const auto* ip : {&rule.src_ip, &rule.dst_ip})
    if (*ip) score += static_cast<std::uint64_t>((*ip)->prefix_len) + 4;
  for (const auto* port : {&rule.src_port, &rule.dst_port})
    if (*port) score += port_points(**port);
  if (rule.protocol) score += 12;
  if (rule.process_path) score += pattern_points(*rule.process_path);
  if (!rule.domain.empty()) score += pattern_points(rule.domain);
  return score + condition_points(rule);
}

bool is_most_specific_policy(std::string_view conflict_policy) noexcept {
  return conflict_policy == kConflictPolicyMostSpecific;
}

void order_rules_first_match(std::vector<config::UserRule>& rules) {
  if (rules.size() < 2) return;
  std::stable_sort(rules.begin(), rules.end(),
                   [](const config::UserRule& a, const config::UserRule& b) { return a.priority < b.priority; });
}

void order_rules_most_specific(std::vector<config::UserRule>& rules) {
  if (rules.size() < 2) return;
  // One score per rule, computed before the sort.
  std::vector<std::uint64_t> score(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) score[i] = rule_specificity(rules[i]);
  stable_order_by_index(rules, [&](std::size_t a, std::size_t b) {
    if (score[a] != score[b]) return score[a] > score[b];
    if (rules[a].priority != rules[b].priority) return rules[a].priority < rules[b].priority;
    return std::string_view(rules[a].id) < std::string_view(rules[b].id);
  });
}

void order_rules_for_policy(std::vector<config::UserRule>& rules, std::string_view conflict_policy) {
  if (is_most_specific_policy(conflict_policy))
    order_rules_most_specific(rules);
  else
    order_rules_first_match(rules);
}

}  // namespace quarnel::core
