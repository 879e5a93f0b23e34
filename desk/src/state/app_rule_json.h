// The JSON forms of the desktop rule record and the profile record.
//
// Read from a parsed JSON value (the command arguments), read straight from
// JSON text (one entry of the rules sidecar) and written as compact text,
// keys in declared order (the replies of the rule and profile commands) or
// sorted (the control-pipe reply and the local API's snapshot, through
// state/sorted_json.h). All of them walk the one field table of
// app_user_rule.h. The readers are all or
// nothing and carry the typed-reading scheme's own messages; the expectation
// texts are "struct UserRule", "struct PortRange", "struct TimeWindow",
// "struct AppProfileDto" and "a sequence".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/read_error.h"
#include "common/typed_read.h"
#include "state/app_user_rule.h"

namespace quarnel::state {

// Record declarations, found by argument-dependent lookup.
const common::RecordSpec<AppUserRule>& record_spec(common::Tag<AppUserRule>);
const common::RecordSpec<AppPortRange>& record_spec(common::Tag<AppPortRange>);
const common::RecordSpec<TimeWindow>& record_spec(common::Tag<TimeWindow>);
const common::RecordSpec<AppProfileDto>& record_spec(common::Tag<AppProfileDto>);

// ---- readers from a parsed value ------------------------------------------

common::ReadResult<AppUserRule> deserialize_user_rule(const nlohmann::json& value);
common::ReadResult<std::vector<AppUserRule>> deserialize_user_rule_list(const nlohmann::json& value);
common::ReadResult<std::vector<AppProfileDto>> deserialize_app_profile_list(const nlohmann::json& value);
common::ReadResult<std::optional<AppPortRange>> deserialize_port_range_value(const nlohmann::json& value);
common::ReadResult<std::optional<TimeWindow>> deserialize_time_window_value(const nlohmann::json& value);

// Steps of an object read over the current key's value; a null pointer (no
// current value) fails with "value is missing".
common::ReadResult<std::vector<AppUserRule>> take_profile_rules_field(const nlohmann::json* value);
common::ReadResult<bool> take_bool_field(const nlohmann::json* value);

// ---- readers from text ------------------------------------------------------

// The value at the cursor: null gives none, else a time window in object or
// three-element array form. Leaves the cursor after the value.
common::ReadResult<std::optional<TimeWindow>> read_time_window_json(common::JsonReader& reader);
// null gives none, else read_json_string_list.
common::ReadResult<std::optional<std::vector<std::string>>> read_optional_string_list_json(
    common::JsonReader& reader);
// An array of strings, else the invalid-type error expecting "a sequence".
common::ReadResult<std::vector<std::string>> read_json_string_list(common::JsonReader& reader);

// ---- writers ------------------------------------------------------------------

// The rule list as compact JSON text ("[]" when empty), keys in declaration
// order under each field's write rule.
std::string serialize_user_rules(std::span<const AppUserRule> rules);
// The same into a writer standing where a value may go.
void write_user_rules(common::JsonWriter& out, std::span<const AppUserRule> rules);
// The bytes serialize_user_rules would write for the list, or for one rule
// inside it (without the comma), counted one rule at a time so that the
// count never holds the whole text.
std::size_t user_rule_listing_bytes(const AppUserRule& rule);
std::size_t user_rules_listing_bytes(std::span<const AppUserRule> rules);
// The profile list as compact JSON text, each profile with its six keys in
// declaration order.
std::string serialize_app_profiles(std::span<const AppProfileDto> profiles);

}  // namespace quarnel::state
