#include "core/rule_specificity.h"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <new>

#include <nlohmann/json.hpp>

#include "config/rule_json.h"

namespace quarnel::core {
namespace {

// Keys that the JSON term leaves alone: scored by the terms before it, or
// carrying no match condition.
constexpr std::array<std::string_view, 16> kUnscoredKeys = {
    "id",       "name",         "rule_type", "active",         "priority",       "src_ip",   "dst_ip",       "src_port",
    "dst_port", "protocol",     "process_path", "domain",      "rate_limit_pps", "shape_rate_bps", "schedule", "country_codes"};

bool unscored_key(std::string_view key) {
  return std::find(kUnscoredKeys.begin(), kUnscoredKeys.end(), key) != kUnscoredKeys.end();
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

bool json_set(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
      return !v.empty();
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::binary:
      return true;
    case nlohmann::json::value_t::discarded:
      return false;
  }
  return false;
}

// The rule's score with the JSON term; when the JSON form cannot be built
// (memory ran out) the sum of the other terms stands.
std::uint64_t json_term(const config::UserRule& rule) {
  nlohmann::json value;
  try {
    value = config::rule_to_json_value(rule);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (!value.is_object()) return 0;
  std::uint64_t points = 0;
  for (const auto& [key, v] : value.items())
    if (!unscored_key(key) && json_set(v)) points += 8;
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

std::uint64_t rule_specificity(const config::UserRule& rule) {
  std::uint64_t score = 0;
  for (const auto* ip : {&rule.src_ip, &rule.dst_ip})
    if (*ip) score += static_cast<std::uint64_t>((*ip)->prefix_len) + 4;
  for (const auto* port : {&rule.src_port, &rule.dst_port})
    if (*port) score += port_points(**port);
  if (rule.protocol) score += 12;
  if (rule.process_path) score += pattern_points(*rule.process_path);
  if (!rule.domain.empty()) score += pattern_points(rule.domain);
  return score + json_term(rule);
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
