// How narrowly a rule constrains a packet, and the two orders of the rule list
// that the operator's conflict policy chooses between.
//
// The first matching rule decides, so the order of the list settles which of
// several overlapping rules wins. "first-match" orders by priority alone;
// "most-specific" puts the rules that pin a packet down most tightly first
// (addresses with long prefixes, narrow port ranges, concrete paths and
// names, many conditions), then priority, then id. Every field beyond the
// address, port, protocol, path and domain terms and the fields that carry no
// condition scores 8 while it holds one; the fields are walked through the
// rule's field table, so a field added to the rule is scored without a change
// here.
//
// Scoring reads the rule in place and allocates nothing, so a rule's rank
// never depends on free memory. An ordering still computes each rule's score
// once and sorts the scores, instead of rescoring both rules at every
// comparison. Orders are taken when the rule list is committed, never on the
// packet path.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "config/user_rule.h"

namespace quarnel::core {

// The score: higher is more specific. Pure; never fails.
std::uint64_t rule_specificity(const config::UserRule& rule) noexcept;

inline constexpr std::string_view kConflictPolicyMostSpecific = "most-specific";
inline constexpr std::string_view kConflictPolicyFirstMatch = "first-match";

// True exactly for the text "most-specific" (case-sensitive); every other
// value, the default "first-match" included, means first-match.
bool is_most_specific_policy(std::string_view conflict_policy) noexcept;

// Stable sort by priority ascending.
void order_rules_first_match(std::vector<config::UserRule>& rules);
// Stable sort by specificity descending, then priority ascending, then id
// ascending by bytes (a prefix first).
void order_rules_most_specific(std::vector<config::UserRule>& rules);
// The order the policy names.
void order_rules_for_policy(std::vector<config::UserRule>& rules, std::string_view conflict_policy);

}  // namespace quarnel::core
