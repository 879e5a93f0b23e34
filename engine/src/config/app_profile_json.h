// profiles.json: the application profiles and their rules in JSON, and the
// reader of a stored L7 protocol name.
//
// Reading goes through the typed-reading declarations of AppProfile, UserRule
// and the rule value types, so a rule means the same in profiles.json as in
// the TOML rules store; the JSON cursor adds what only JSON has (null for an
// absent value, duplicate keys refused, positional arrays that may not run
// long, the nesting limit) and places every error as " at line L column C".
// The first error refuses the whole document: a caller never sees part of a
// profile list.
//
// Writing is a fixed pretty layout (two-space indent, every one of the 96
// rule keys written, null for an absent value, `[]` for an empty list, no
// final line break) that reads back to equal records.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/read_error.h"
#include "common/result.h"
#include "common/typed_read.h"
#include "config/app_profile.h"
#include "config/enums.h"
#include "config/user_rule.h"

namespace quarnel::config {

// Found by argument-dependent lookup: the record's fields in declaration
// order; `rules` may be left out (an empty list), the others are required.
const common::RecordSpec<AppProfile>& record_spec(common::Tag<AppProfile>);

// The whole text of profiles.json. The error message ends with
// " at line L column C".
common::Result<std::vector<AppProfile>> read_app_profile_list_json(std::string_view text);

// The pretty text of a profile list; it never fails.
std::string write_app_profiles_json(std::span<const AppProfile> profiles);

// Readers over a cursor standing at a value (whitespace may come first). They
// read that one value and leave the cursor after it; the caller decides what
// may follow. Errors carry their place (common::json_error_text gives the
// full text).

// A JSON array of rules, each in object or positional form.
common::ReadResult<std::vector<UserRule>> read_rule_list_json(common::JsonReader& reader);
// One rule in object form: a JSON object whose members are rule fields.
// Anything else is refused as the wrong type, expected "struct UserRule".
common::ReadResult<UserRule> read_user_rule_json_map(common::JsonReader& reader);
// One L7 protocol: its name, or a one-key object naming it with a null
// value. null is refused ("expected value").
common::ReadResult<L7Protocol> read_l7_protocol_json(common::JsonReader& reader);
// As read_l7_protocol_json, with null read as absent.
common::ReadResult<std::optional<L7Protocol>> read_optional_l7_protocol_json(common::JsonReader& reader);

}  // namespace quarnel::config
