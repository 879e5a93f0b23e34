#include "config/rule_json.h"

#include <nlohmann/json.hpp>

#include <type_traits>

namespace quarnel::config {

namespace {

using nlohmann::json;

json& entry(json& object, std::string_view key) { return object[std::string(key)]; }

// The plain value of a field that holds something: texts, booleans, numbers
// and enumeration names. Integers keep their C++ type, so unsigned values
// stay unsigned across their whole range and priority keeps its sign.
template <typename T>
json plain_value(const T& value) {
  if constexpr (RuleEnum<T>) {
    return json(std::string(enum_name(value)));
  } else {
    return json(value);
  }
}

// Generic step: absent is null, a value is its plain form.
template <typename T>
void write_optional(json& object, std::string_view key, const std::optional<T>& value) {
  entry(object, key) = value ? plain_value(*value) : json(nullptr);
}

template <typename T>
void write_field(json& object, std::string_view key, const T& value) {
  if constexpr (std::is_same_v<T, std::int32_t>) {
    json_value_write_rule_priority(object, value);
  } else if constexpr (std::is_same_v<T, std::optional<CidrNetwork>>) {
    json_value_write_rule_cidr(object, key, value);
  } else if constexpr (std::is_same_v<T, std::optional<PortRange>>) {
    json_value_write_rule_port_range(object, key, value);
  } else if constexpr (std::is_same_v<T, std::optional<Protocol>>) {
    json_value_write_rule_protocol(object, value);
  } else if constexpr (std::is_same_v<T, std::optional<L7Protocol>>) {
    json_value_write_rule_l7_protocol(object, value);
  } else if constexpr (std::is_same_v<T, std::optional<Direction>>) {
    json_value_write_rule_direction(object, value);
  } else if constexpr (std::is_same_v<T, RuleBox<RuleSchedule>>) {
    json_value_write_rule_schedule(object, value);
  } else if constexpr (std::is_same_v<T, std::optional<L3Protocol>>) {
    json_value_write_rule_l3_protocol(object, value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                       std::is_same_v<T, RuleAction>) {
    entry(object, key) = plain_value(value);
  } else if constexpr (std::is_same_v<T, RuleText> || std::is_same_v<T, RuleBox<std::vector<std::string>>>) {
    entry(object, key) = value ? plain_value(*value) : json(nullptr);
  } else if constexpr (std::is_same_v<T, std::optional<bool>> ||
                       std::is_same_v<T, std::optional<std::uint8_t>> ||
                       std::is_same_v<T, std::optional<std::uint16_t>> ||
                       std::is_same_v<T, std::optional<std::uint32_t>> ||
                       std::is_same_v<T, std::optional<std::uint64_t>>) {
    write_optional(object, key, value);
  } else {
    static_assert(!sizeof(T), "UserRule field type without a JSON value step");
  }
}

}  // namespace

void json_value_write_rule_cidr(json& object, std::string_view key,
                                const std::optional<CidrNetwork>& value) {
  if (!value) {
    entry(object, key) = nullptr;
    return;
  }
  entry(object, key) = json{{"addr", format_ip_address(value->addr)}, {"prefix_len", value->prefix_len}};
}

void json_value_write_rule_port_range(json& object, std::string_view key,
                                      const std::optional<PortRange>& value) {
  if (!value) {
    entry(object, key) = nullptr;
    return;
  }
  entry(object, key) = json{{"start", value->start}, {"end", value->end}};
}

void json_value_write_rule_protocol(json& object, const std::optional<Protocol>& value) {
  write_optional(object, "protocol", value);
}

void json_value_write_rule_priority(json& object, std::int32_t value) {
  entry(object, "priority") = value;
}

void json_value_write_rule_l7_protocol(json& object, const std::optional<L7Protocol>& value) {
  write_optional(object, "l7_protocol", value);
}

void json_value_write_rule_direction(json& object, const std::optional<Direction>& value) {
  write_optional(object, "direction", value);
}

void json_value_write_rule_schedule(json& object, const RuleBox<RuleSchedule>& value) {
  if (!value) {
    entry(object, "schedule") = nullptr;
    return;
  }
  json days = json::array();
  for (auto day : value->days) days.push_back(day);
  entry(object, "schedule") = json{
      {"days", std::move(days)}, {"start_minute", value->start_minute}, {"end_minute", value->end_minute}};
}

void json_value_write_rule_l3_protocol(json& object, const std::optional<L3Protocol>& value) {
  write_optional(object, "l3_protocol", value);
}

json rule_to_json_value(const UserRule& rule) {
  json object = json::object();
  for_each_user_rule_field([&](const auto& field) { write_field(object, field.key, rule.*field.member); });
  return object;
}

}  // namespace quarnel::config
