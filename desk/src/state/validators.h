// The input checks shared by the user-interface commands: identifiers, a
// desktop rule before it is stored, and DNS transport names.
//
// Each check is a pure function returning success or the text of the first
// problem, which the command hands to the user interface. The rule check
// reads protocol, direction, application-protocol and address texts with the
// same parsers the rule bridge converts them with, so a rule that passes
// reaches the engine with every condition the operator wrote.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_user_rule.h"

namespace quarnel::state {

// Success, or the failure text shown to the operator.
using CheckResult = std::expected<void, std::string>;

// The most a rule may hold in one text field (id, name, domain, every
// optional text and every country code) and in one list (country codes,
// weekdays). A rule is stored, signed, converted for the engine and sent
// whole in every rules reply, so one huge field would make each of those
// fail for every rule; 4 KiB holds any real path, pattern or name.
inline constexpr std::size_t kMaxRuleTextBytes = 4096;
inline constexpr std::size_t kMaxRuleListItems = 256;
// The most the rule list may take as the compact JSON of the rules reply:
// the control pipe's reply frame less room for the reply around it. A list
// past it could be stored but never listed, not even to delete from it.
inline constexpr std::size_t kRulesListingEnvelopeBytes = 1024;
std::size_t max_rules_listing_bytes();
// Success when a rule list of `bytes` (user_rules_listing_bytes) can be
// listed; else "the rule list would take N bytes as a listing, over the
// 8388608-byte limit of a control-pipe reply; shorten or delete rules".
CheckResult check_rules_listing_fits(std::size_t bytes);
// The first rule field over the bounds above, as the failure text: "name is
// 10485760 bytes long; a rule's text fields hold at most 4096 bytes".
CheckResult check_rule_field_sizes(const AppUserRule& rule);

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'. No trimming.
bool is_valid_id(std::string_view id);

// The checks in order; the field sizes right after the id, so that no later
// text quotes more than a bounded prefix of what was sent.
CheckResult validate_user_rule(const AppUserRule& rule);

// An empty text passes; else an IPv4 or IPv6 address with an optional
// "/prefix" within the family's width, which the bridge's address reader
// also accepts.
CheckResult validate_cidr_text(std::string_view text);
// `label` is "src_port" or "dst_port". An absent range passes.
CheckResult validate_port_range(const std::optional<AppPortRange>& range, std::string_view label);

// The sixteen countries whose blocking floods the WFP filter table without
// the packet driver, in order.
inline constexpr std::array<std::string_view, 16> OVER_BUDGET_GEO_COUNTRIES = {
    "US", "GB", "CA", "DE", "FR", "JP", "NL", "RU", "IN", "AU", "HK", "SG", "BR", "ES", "PL", "ZA"};
// `code` trimmed of white space, ASCII letters upper-cased, is one of them.
bool is_over_budget_geo_country(std::string_view code);
// The codes of the list, in order and as written, that are over budget.
std::vector<std::string> over_budget_country_codes(const std::optional<std::vector<std::string>>& codes);

// Exactly "system", "dot", "doh" or "doq".
bool is_known_dns_transport(std::string_view transport);
CheckResult validate_dns_transport(std::string_view transport, std::size_t dot_servers, std::size_t doh_servers,
                                   std::size_t doq_servers);

}  // namespace quarnel::state
