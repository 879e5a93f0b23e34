#include "state/app_rule_json.h"

#include <nlohmann/json.hpp>

#include "common/json_read.h"
#include "config/user_rule_read.h"
#include "state/json_tree_source.h"

namespace quarnel::state {

namespace {

using common::Presence;

template <typename T>
common::ReadResult<T> read_text_value(common::JsonReader& reader) {
  return common::read_json_value<T>(reader);
}

}  // namespace

const common::RecordSpec<AppUserRule>& record_spec(common::Tag<AppUserRule>) {
  static const auto spec = common::RecordSpec<AppUserRule>("UserRule").fields(app_user_rule_fields);
  return spec;
}

const common::RecordSpec<AppPortRange>& record_spec(common::Tag<AppPortRange>) {
  static const auto spec = common::RecordSpec<AppPortRange>("PortRange")
                               .field("min", &AppPortRange::min, Presence::required)
                               .field("max", &AppPortRange::max, Presence::required);
  return spec;
}

const common::RecordSpec<TimeWindow>& record_spec(common::Tag<TimeWindow>) {
  static const auto spec = common::RecordSpec<TimeWindow>("TimeWindow")
                               .field("days", &TimeWindow::days, Presence::required)
                               .field("start_min", &TimeWindow::start_min, Presence::required)
                               .field("end_min", &TimeWindow::end_min, Presence::required);
  return spec;
}

const common::RecordSpec<AppProfileDto>& record_spec(common::Tag<AppProfileDto>) {
  static const auto spec = common::RecordSpec<AppProfileDto>("AppProfileDto")
                               .field("id", &AppProfileDto::id, Presence::required)
                               .field("name", &AppProfileDto::name, Presence::required)
                               .field("exe_glob", &AppProfileDto::exe_glob, Presence::required)
                               .field("default_action", &AppProfileDto::default_action, Presence::required)
                               .field("rules", &AppProfileDto::rules, Presence::required_in_array)
                               .field("active", &AppProfileDto::active, Presence::required);
  return spec;
}

std::optional<std::size_t> visit_user_rule_field(std::string_view key) {
  return record_spec(common::Tag<AppUserRule>{}).find(key);
}

std::optional<std::size_t> visit_app_profile_field(std::string_view key) {
  return record_spec(common::Tag<AppProfileDto>{}).find(key);
}

common::ReadResult<AppUserRule> deserialize_user_rule(const nlohmann::json& value) {
  return read_json_tree<AppUserRule>(value);
}

common::ReadResult<std::vector<AppUserRule>> deserialize_user_rule_list(const nlohmann::json& value) {
  return read_json_tree<std::vector<AppUserRule>>(value);
}

common::ReadResult<std::vector<AppProfileDto>> deserialize_app_profile_list(const nlohmann::json& value) {
  return read_json_tree<std::vector<AppProfileDto>>(value);
}

common::ReadResult<std::optional<AppPortRange>> deserialize_port_range_value(const nlohmann::json& value) {
  return read_json_tree<std::optional<AppPortRange>>(value);
}

common::ReadResult<std::optional<TimeWindow>> deserialize_time_window_value(const nlohmann::json& value) {
  return read_json_tree<std::optional<TimeWindow>>(value);
}

common::ReadResult<std::vector<AppUserRule>> take_profile_rules_field(const nlohmann::json* value) {
  if (!value) return common::read_fail(common::ReadError("value is missing"));
  return deserialize_user_rule_list(*value);
}

common::ReadResult<bool> take_bool_field(const nlohmann::json* value) {
  if (!value) return common::read_fail(common::ReadError("value is missing"));
  return read_json_tree<bool>(*value);
}

common::ReadResult<std::optional<TimeWindow>> read_time_window_json(common::JsonReader& reader) {
  return read_text_value<std::optional<TimeWindow>>(reader);
}

common::ReadResult<std::optional<std::vector<std::string>>> read_optional_string_list_json(
    common::JsonReader& reader) {
  return read_text_value<std::optional<std::vector<std::string>>>(reader);
}

common::ReadResult<std::vector<std::string>> read_json_string_list(common::JsonReader& reader) {
  return read_text_value<std::vector<std::string>>(reader);
}

void write_user_rules(common::JsonWriter& out, std::span<const AppUserRule> rules) {
  out.begin_array();
  for (const auto& rule : rules) common::write_value_as(out, rule);
  out.end_array();
}

std::string serialize_user_rules(std::span<const AppUserRule> rules) {
  common::JsonWriter w;
  write_user_rules(w, rules);
  return w.take();
}

std::size_t user_rule_listing_bytes(const AppUserRule& rule) {
  common::JsonWriter w;
  write_user_rules(w, std::span<const AppUserRule>(&rule, 1));
  return w.take().size() - 2;  // less the list's brackets
}

std::size_t user_rules_listing_bytes(std::span<const AppUserRule> rules) {
  std::size_t total = 2;
  for (const auto& rule : rules) total += user_rule_listing_bytes(rule);
  return total + (rules.empty() ? 0 : rules.size() - 1);
}

std::string serialize_app_profiles(std::span<const AppProfileDto> profiles) {
  common::JsonWriter w;
  w.begin_array();
  for (const auto& p : profiles) common::write_value_as(w, p);
  w.end_array();
  return w.take();
}

}  // namespace quarnel::state
