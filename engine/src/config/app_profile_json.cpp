#include "config/app_profile_json.h"

#include <type_traits>

#include "common/json_read.h"
#include "common/json_writer.h"
#include "config/user_rule_read.h"

namespace quarnel::config {

namespace {

using common::JsonWriter;
using common::Presence;

// ---- writing --------------------------------------------------------------

template <typename T>
void write_json_value(JsonWriter& w, const T& value);

void write_json_value(JsonWriter& w, const CidrNetwork& value) {
  w.begin_object();
  w.key("addr");
  w.string(format_ip_address(value.addr));
  w.key("prefix_len");
  w.integer(value.prefix_len);
  w.end_object();
}

void write_json_value(JsonWriter& w, const PortRange& value) {
  w.begin_object();
  w.key("start");
  w.integer(value.start);
  w.key("end");
  w.integer(value.end);
  w.end_object();
}

void write_json_value(JsonWriter& w, const RuleSchedule& value) {
  w.begin_object();
  w.key("days");
  w.begin_array();
  for (auto day : value.days) w.integer(day);
  w.end_array();
  w.key("start_minute");
  w.integer(value.start_minute);
  w.key("end_minute");
  w.integer(value.end_minute);
  w.end_object();
}

template <typename T>
void write_json_value(JsonWriter& w, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(value);
  } else if constexpr (RuleEnum<T>) {
    w.string(enum_name(value));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    w.begin_array();
    for (const auto& text : value) w.string(text);
    w.end_array();
  } else if constexpr (requires { value.has_value(); }) {
    if (value) {
      write_json_value(w, *value);
    } else {
      w.null();
    }
  } else {
    static_assert(!sizeof(T), "rule field type without a JSON form");
  }
}

void write_rule(JsonWriter& w, const UserRule& rule) {
  w.begin_object();
  for_each_user_rule_field([&](const auto& field) {
    w.key(field.key);
    write_json_value(w, rule.*field.member);
  });
  w.end_object();
}

}  // namespace

std::string write_app_profiles_json(std::span<const AppProfile> profiles) {
  JsonWriter w(JsonWriter::Style::pretty);
  w.begin_array();
  for (const auto& profile : profiles) {
    w.begin_object();
    w.key("id");
    w.string(profile.id);
    w.key("name");
    w.string(profile.name);
    w.key("exe_glob");
    w.string(profile.exe_glob);
    w.key("default_action");
    w.string(enum_name(profile.default_action));
    w.key("rules");
    w.begin_array();
    for (const auto& rule : profile.rules) write_rule(w, rule);
    w.end_array();
    w.key("active");
    w.boolean(profile.active);
    w.end_object();
  }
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
