// One rule as a generic JSON value: an object with exactly one entry per field
// of UserRule, keyed by the field name.
//
// The value keeps every distinction the rule holds: an absent optional is
// null (never a missing entry), false stays false, an empty text or list
// stays empty, and integers keep their sign and full unsigned range. nlohmann::json (the
// key-sorted flavour) gives the ascending key order; only its forward
// declaration is pulled in here, callers that walk the value include
// <nlohmann/json.hpp> themselves.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

#include "config/user_rule.h"

namespace quarnel::config {

// The rule object (96 entries). Never fails; copies every text.
nlohmann::json rule_to_json_value(const UserRule& rule);

// Field steps for the value types; each inserts one entry into `object`.
void json_value_write_rule_cidr(nlohmann::json& object, std::string_view key,
                                const std::optional<CidrNetwork>& value);
void json_value_write_rule_port_range(nlohmann::json& object, std::string_view key,
                                      const std::optional<PortRange>& value);
void json_value_write_rule_protocol(nlohmann::json& object, const std::optional<Protocol>& value);
void json_value_write_rule_priority(nlohmann::json& object, std::int32_t value);
void json_value_write_rule_l7_protocol(nlohmann::json& object, const std::optional<L7Protocol>& value);
void json_value_write_rule_direction(nlohmann::json& object, const std::optional<Direction>& value);
void json_value_write_rule_schedule(nlohmann::json& object, const RuleBox<RuleSchedule>& value);
void json_value_write_rule_l3_protocol(nlohmann::json& object, const std::optional<L3Protocol>& value);

}  // namespace quarnel::config
