#include "config/user_rule.h"

#include <algorithm>
#include <numeric>

namespace quarnel::config {

UserRule::UserRule() = default;
UserRule::UserRule(const UserRule&) = default;
UserRule::UserRule(UserRule&&) noexcept = default;
UserRule& UserRule::operator=(const UserRule&) = default;
UserRule& UserRule::operator=(UserRule&&) noexcept = default;
UserRule::~UserRule() = default;
bool UserRule::operator==(const UserRule&) const = default;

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
  const auto by_priority = [](const UserRule& a, const UserRule& b) { return a.priority < b.priority; };
  if (std::is_sorted(rules.begin(), rules.end(), by_priority)) return;
  // A stable sort of the rules themselves takes a buffer of half the list,
  // hundreds of bytes per rule, at the peak of loading a store. Sorting
  // their positions takes a word per rule; the rules then move into place
  // along the cycles of that order, one held aside at a time.
  std::vector<std::size_t> order(rules.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rules[a].priority < rules[b].priority; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    UserRule held = std::move(rules[i]);
    std::size_t at = i;
    while (order[at] != i) {
      const std::size_t from = order[at];
      rules[at] = std::move(rules[from]);
      order[at] = at;
      at = from;
    }
    rules[at] = std::move(held);
    order[at] = at;
  }
}

}  // namespace quarnel::config
