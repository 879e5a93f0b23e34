// From engine rules to the WFP filter sets the enforcer installs.
//
// `rule_to_wfp_spec` accepts an active rule that names one concrete
// executable and otherwise uses only a remote network, a remote port range,
// TCP/UDP and a direction; such a rule becomes one filter set (weight 10
// for Allow, 5 for Block, so WFP tries allows first). A rule with any other
// condition stays on the packet path. That includes `domain` and `schedule`:
// a filter cannot express either, and installing the rule without them would
// turn a narrow rule into an always-on block of the whole application, which
// the packet path would then skip.
//
// Geographic block rules (`country_codes`) of one concrete executable expand
// into one filter set per network of their countries, up to the filter
// budget of 8192 networks per rule; a rule over the budget gets no filter at
// all, never a truncated subset. The packet path never matches country rules,
// so such a rule is not enforced anywhere, and the warnings say exactly that.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "config/user_rule.h"
#include "core/geo_cidr_db.h"
#include "interception/wfp_filters.h"

namespace quarnel::interception {

inline constexpr std::size_t kGeoFilterBudget = 8192;

std::optional<WfpFilterSpec> rule_to_wfp_spec(const config::UserRule& rule);

// One Block filter set per network of the rule's countries, sorted and
// without duplicates; absent when the rule is not an eligible geographic
// rule, its countries hold no network, or they exceed the budget (which is
// logged).
std::optional<std::vector<WfpFilterSpec>> expand_geo_rule_cidrs(const config::UserRule& rule,
                                                                const core::GeoCidrDb& db = core::geo_cidr_db());

// The wanted list for a rule list, in rule order.
std::vector<WfpFilterSpec> sync_geo_block_filters(const std::vector<config::UserRule>& rules,
                                                  const core::GeoCidrDb& db = core::geo_cidr_db());

// Whether WFP filters enforce the rule by themselves: it translates, or it
// expands within the budget. Logs nothing; the packet path's rules-left-to-
// WFP table is built from it once per rule-list snapshot.
bool wfp_enforces_rule(const config::UserRule& rule, const core::GeoCidrDb& db = core::geo_cidr_db());

}  // namespace quarnel::interception
