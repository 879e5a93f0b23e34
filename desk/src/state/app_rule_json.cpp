#include "state/app_rule_json.h"

#include <nlohmann/json.hpp>

#include <type_traits>

#include "common/json_read.h"
#include "common/json_write_values.h"
#include "state/json_tree_source.h"

namespace quarnel::state {

namespace {

using common::Presence;

template <typename T>
struct is_optional : std::false_type {};
template <typename U>
struct is_optional<std::optional<U>> : std::true_type {};

// ---- compact text ----

void write_value(common::JsonWriter& w, const std::string& v) { w.string(v); }
void write_value(common::JsonWriter& w, bool v) { w.boolean(v); }
template <typename I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
void write_value(common::JsonWriter& w, I v) {
  w.integer(v);
}
void write_value(common::JsonWriter& w, const AppPortRange& v) {
  w.begin_object();
  w.key("min");
  w.integer(v.min);
  w.key("max");
  w.integer(v.max);
  w.end_object();
}
void write_value(common::JsonWriter& w, const TimeWindow& v) {
  w.begin_object();
  w.key("days");
  w.begin_array();
  for (auto d : v.days) w.integer(d);
  w.end_array();
  w.key("start_min");
  w.integer(v.start_min);
  w.key("end_min");
  w.integer(v.end_min);
  w.end_object();
}
void write_value(common::JsonWriter& w, const std::vector<std::string>& v) { common::write_string_array(w, v); }

// ---- value tree ----

nlohmann::json tree_value(const std::string& v) { return v; }
nlohmann::json tree_value(bool v) { return v; }
template <typename I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
nlohmann::json tree_value(I v) {
  return v;
}
nlohmann::json tree_value(const AppPortRange& v) { return nlohmann::json{{"min", v.min}, {"max", v.max}}; }
nlohmann::json tree_value(const TimeWindow& v) {
  return nlohmann::json{{"days", v.days}, {"start_min", v.start_min}, {"end_min", v.end_min}};
}
nlohmann::json tree_value(const std::vector<std::string>& v) { return v; }

// Whether a field is written, and the value to write when it is: the one
// place the write rules of the table are interpreted.
template <typename Field, typename Emit, typename EmitNull>
void write_field(const Field& field, const AppUserRule& rule, Emit&& emit, EmitNull&& emit_null) {
  using T = typename Field::value_type;
  const T& v = rule.*field.member;
  if constexpr (is_optional<T>::value) {
    if (v) {
      emit(*v);
    } else if (field.write == AppRuleWrite::NullWhenNone) {
      emit_null();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (field.write != AppRuleWrite::WhenTrue || v) emit(v);
  } else {
    emit(v);
  }
}

void write_rule(common::JsonWriter& w, const AppUserRule& rule) {
  w.begin_object();
  for_each_app_rule_field([&](const auto& field) {
    write_field(
        field, rule,
        [&](const auto& v) {
          w.key(field.key);
          write_value(w, v);
        },
        [&] {
          w.key(field.key);
          w.null();
        });
  });
  w.end_object();
}

nlohmann::json rule_value(const AppUserRule& rule) {
  nlohmann::json object = nlohmann::json::object();
  for_each_app_rule_field([&](const auto& field) {
    write_field(
        field, rule, [&](const auto& v) { object[std::string(field.key)] = tree_value(v); },
        [&] { object[std::string(field.key)] = nullptr; });
  });
  return object;
}

template <typename T>
common::ReadResult<T> read_text_value(common::JsonReader& reader) {
  return common::read_json_value<T>(reader);
}

}  // namespace

const common::RecordSpec<AppUserRule>& record_spec(common::Tag<AppUserRule>) {
  static const auto spec = [] {
    common::RecordSpec<AppUserRule> s("UserRule");
    for_each_app_rule_field([&](const auto& field) {
      s.field(field.key, field.member,
              field.read == AppRuleRead::Required ? Presence::required : Presence::required_in_array);
    });
    return s;
  }();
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

void write_time_window(common::JsonWriter& out, const TimeWindow& window) { write_value(out, window); }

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
  for (const auto& rule : rules) write_rule(out, rule);
  out.end_array();
}

std::string serialize_user_rules(std::span<const AppUserRule> rules) {
  common::JsonWriter w;
  write_user_rules(w, rules);
  return w.take();
}

std::string serialize_app_profiles(std::span<const AppProfileDto> profiles) {
  common::JsonWriter w;
  w.begin_array();
  for (const auto& p : profiles) {
    w.begin_object();
    w.key("id");
    w.string(p.id);
    w.key("name");
    w.string(p.name);
    w.key("exe_glob");
    w.string(p.exe_glob);
    w.key("default_action");
    w.string(p.default_action);
    w.key("rules");
    write_user_rules(w, p.rules);
    w.key("active");
    w.boolean(p.active);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

nlohmann::json user_rules_to_value(std::span<const AppUserRule> rules) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& rule : rules) out.push_back(rule_value(rule));
  return out;
}

void port_range_to_value(nlohmann::json& object, std::string_view key, const std::optional<AppPortRange>& range) {
  object[std::string(key)] = range ? tree_value(*range) : nlohmann::json(nullptr);
}

void time_window_to_value(nlohmann::json& object, const TimeWindow& window) {
  object["time_window"] = tree_value(window);
}

}  // namespace quarnel::state
