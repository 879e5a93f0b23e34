#include "config/app_profile_json.h"

#include "common/json_read.h"
#include "common/json_writer.h"
#include "config/user_rule_read.h"

namespace quarnel::config {

namespace {

using common::Presence;

}  // namespace

// ---- writing --------------------------------------------------------------

std::string write_app_profiles_json(std::span<const AppProfile> profiles) {
  common::JsonWriter w(common::JsonWriter::Style::pretty);
  w.begin_array();
  for (const auto& profile : profiles) common::write_value_as(w, profile);
  w.end_array();
  return w.take();
}

// ---- reading --------------------------------------------------------------

const common::RecordSpec<AppProfile>& record_spec(common::Tag<AppProfile>) {
  static const auto spec = common::RecordSpec<AppProfile>("AppProfile")
                               .field("id", &AppProfile::id, Presence::required)
                               .field("name", &AppProfile::name, Presence::required)
                               .field("exe_glob", &AppProfile::exe_glob, Presence::required)
                               .field("default_action", &AppProfile::default_action, Presence::required)
                               .field("rules", &AppProfile::rules)
                               .field("active", &AppProfile::active, Presence::required);
  return spec;
}

common::Result<std::vector<AppProfile>> read_app_profile_list_json(std::string_view text) {
  return common::read_json<std::vector<AppProfile>>(text);
}

common::ReadResult<std::vector<UserRule>> read_rule_list_json(common::JsonReader& reader) {
  return common::read_json_value<std::vector<UserRule>>(reader);
}

common::ReadResult<UserRule> read_user_rule_json_map(common::JsonReader& reader) {
  common::JsonValueSource source(reader);
  const auto& spec = record_spec(common::Tag<UserRule>{});
  if (source.kind() != common::ValueKind::table)
    return common::read_fail(source.error(common::invalid_type_message(source.describe(), spec.expected())));
  UserRule rule;
  if (auto st = spec.read(source, rule); !st) return common::read_fail(std::move(st.error()));
  return rule;
}

common::ReadResult<L7Protocol> read_l7_protocol_json(common::JsonReader& reader) {
  return common::read_json_value<L7Protocol>(reader);
}

common::ReadResult<std::optional<L7Protocol>> read_optional_l7_protocol_json(common::JsonReader& reader) {
  return common::read_json_value<std::optional<L7Protocol>>(reader);
}

}  // namespace quarnel::config
