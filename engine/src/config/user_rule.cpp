#include "config/user_rule.h"

#include <algorithm>

namespace quarnel::config {

namespace {

struct KeyIndex {
  std::string_view key;
  std::size_t index;
};

constexpr auto sorted_field_keys = [] {
  std::array<KeyIndex, user_rule_field_count> out{};
  std::size_t i = 0;
  for_each_user_rule_field([&](const auto& field) {
    out[i] = KeyIndex{field.key, i};
    ++i;
  });
  std::sort(out.begin(), out.end(), [](const KeyIndex& a, const KeyIndex& b) { return a.key < b.key; });
  return out;
}();

static_assert(std::adjacent_find(sorted_field_keys.begin(), sorted_field_keys.end(),
                                 [](const KeyIndex& a, const KeyIndex& b) { return a.key == b.key; }) ==
                  sorted_field_keys.end(),
              "field keys must be unique");

}  // namespace

std::optional<std::size_t> match_user_rule_field(std::string_view key) {
  auto it = std::lower_bound(sorted_field_keys.begin(), sorted_field_keys.end(), key,
                             [](const KeyIndex& entry, std::string_view k) { return entry.key < k; });
  if (it == sorted_field_keys.end() || it->key != key) return std::nullopt;
  return it->index;
}

void sort_user_rules_by_priority(std::vector<UserRule>& rules) {
  std::stable_sort(rules.begin(), rules.end(),
                   [](const UserRule& a, const UserRule& b) { return a.priority < b.priority; });
}

}  // namespace quarnel::config
