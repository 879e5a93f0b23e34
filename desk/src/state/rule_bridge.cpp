#include "state/rule_bridge.h"

#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "common/json_reader.h"
#include "common/log.h"
#include "config/app_profile_json.h"
#include "config/rule_types.h"
#include "core/address.h"

namespace quarnel::state {

namespace {

constexpr std::string_view kTarget = "rule-bridge";
constexpr std::size_t kNoField = std::numeric_limits<std::size_t>::max();

// Whether a desktop field of type A holds the same values as an engine
// field of type E: the same type, or an optional value the engine keeps out
// of line (a RuleText or RuleBox, one pointer until set) and the desktop as a
// std::optional.
template <typename A, typename E>
inline constexpr bool boxed_as_v = false;
template <typename T>
inline constexpr bool boxed_as_v<std::optional<T>, config::RuleBox<T>> = true;
template <typename A, typename E>
inline constexpr bool same_values_v = std::is_same_v<A, E> || boxed_as_v<A, E>;

// The engine table's keys, taken once. Each desktop field looks its key up
// in this array; a fold over the engine's table for each of the 97 desktop
// fields asked for 97 x 96 entry lookups, which took three quarters of this
// file's compile time.
constexpr auto kEngineKeys = common::field_keys(config::user_rule_fields);

constexpr bool engine_keys_unique() {
  for (std::size_t a = 0; a < kEngineKeys.size(); ++a)
    for (std::size_t b = a + 1; b < kEngineKeys.size(); ++b)
      if (kEngineKeys[a] == kEngineKeys[b]) return false;
  return true;
}
// A key names one engine field, so the first field with the key is the only one.
static_assert(engine_keys_unique(), "two engine rule fields share a key");

// The engine field with the same key and the same values as desktop field I,
// or kNoField: such a field is copied unchanged both ways.
template <std::size_t I>
constexpr std::size_t shared_engine_field() {
  using AppType = typename common::field_entry_t<I, std::decay_t<decltype(app_user_rule_fields)>>::value_type;
  constexpr std::string_view key = common::get<I>(app_user_rule_fields).key;
  // The key goes in as an argument: clang does not let a captureless lambda
  // read a constexpr local of the enclosing function.
  constexpr std::size_t j = [](std::string_view wanted) {
    for (std::size_t k = 0; k < kEngineKeys.size(); ++k)
      if (kEngineKeys[k] == wanted) return k;
    return kNoField;
  }(key);
  if constexpr (j == kNoField) {
    return kNoField;
  } else {
    using EngineType = typename common::field_entry_t<j, std::decay_t<decltype(config::user_rule_fields)>>::value_type;
    return same_values_v<AppType, EngineType> ? j : kNoField;
  }
}

constexpr std::size_t shared_field_count() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return ((shared_engine_field<I>() != kNoField ? 1u : 0u) + ...);
  }(std::make_index_sequence<app_user_rule_field_count>{});
}
static_assert(shared_field_count() == 85, "the records share 85 fields; the other twelve are converted below");

// Copies (desktop to engine) or moves (engine to desktop) every shared field.
template <typename Op>
void for_each_shared_field(Op&& op) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr std::size_t j = shared_engine_field<I>();
          if constexpr (j != kNoField) op(common::get<I>(app_user_rule_fields).member, common::get<j>(config::user_rule_fields).member);
        }(),
        ...);
  }(std::make_index_sequence<app_user_rule_field_count>{});
}

std::optional<config::CidrNetwork> read_network(const config::RuleText& text) {
  if (!text) return std::nullopt;
  auto network = core::parse_cidr(*text);
  if (!network) {
    LOG_WARN(kTarget, "bad CIDR '{}': {}", *text, network.error().message);
    return std::nullopt;
  }
  return *network;
}

config::RuleText write_network(const std::optional<config::CidrNetwork>& network) {
  if (!network) return std::nullopt;
  return config::format_cidr(*network);
}

std::optional<config::PortRange> to_engine_ports(const std::optional<AppPortRange>& range) {
  if (!range) return std::nullopt;
  return config::PortRange{range->min, range->max};
}

std::optional<AppPortRange> to_desktop_ports(const std::optional<config::PortRange>& range) {
  if (!range) return std::nullopt;
  return AppPortRange{range->start, range->end};
}

template <config::RuleEnum E>
config::RuleText variant_name(const std::optional<E>& value) {
  if (!value) return std::nullopt;
  return config::RuleText(config::enum_name(*value));
}

}  // namespace

std::optional<config::Protocol> parse_protocol_name(std::string_view text) {
  if (text == "Tcp" || text == "tcp" || text == "TCP") return config::Protocol::Tcp;
  if (text == "Udp" || text == "udp" || text == "UDP") return config::Protocol::Udp;
  if (text == "Icmp" || text == "icmp" || text == "ICMP") return config::Protocol::Icmp;
  return std::nullopt;
}

std::optional<config::Direction> parse_direction_name(std::string_view text) {
  if (text == "Outbound" || text == "outbound") return config::Direction::Outbound;
  if (text == "Inbound" || text == "inbound") return config::Direction::Inbound;
  if (text == "Unknown" || text == "unknown") return config::Direction::Unknown;
  return std::nullopt;
}

std::optional<config::L7Protocol> parse_l7_protocol_name(std::string_view text) {
  // The text is read as the JSON string it would be between two quotes, with
  // no escaping added: a quote inside ends the string early and leaves text
  // over, which refuses it.
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  common::JsonReader reader(quoted);
  auto value = config::read_l7_protocol_json(reader);
  if (!value || !reader.finish()) return std::nullopt;
  return *value;
}

config::UserRule user_rule_to_engine_rule(const AppUserRule& rule) {
  config::UserRule out;
  for_each_shared_field([&](auto app_member, auto engine_member) { out.*engine_member = rule.*app_member; });
  out.rule_type = rule.rule_type == "Allow" ? config::RuleAction::Allow : config::RuleAction::Block;
  out.src_ip = read_network(rule.src_ip);
  out.dst_ip = read_network(rule.dst_ip);
  out.src_port = to_engine_ports(rule.src_port);
  out.dst_port = to_engine_ports(rule.dst_port);
  out.protocol = rule.protocol ? parse_protocol_name(*rule.protocol) : std::nullopt;
  if (rule.priority > kMaxEnginePriority) {
    // Read as signed, such a priority would turn negative and reverse the
    // rule's place between the desktop's order and the engine's.
    LOG_WARN(kTarget, "priority {} of rule '{}' is above {}; clamped to {}", rule.priority, rule.id,
             kMaxEnginePriority, kMaxEnginePriority);
    out.priority = static_cast<std::int32_t>(kMaxEnginePriority);
  } else {
    out.priority = static_cast<std::int32_t>(rule.priority);
  }
  out.l7_protocol = rule.l7_protocol ? parse_l7_protocol_name(*rule.l7_protocol) : std::nullopt;
  out.direction = rule.direction ? parse_direction_name(*rule.direction) : std::nullopt;
  if (rule.time_window) {
    out.schedule = config::RuleSchedule{rule.time_window->days, rule.time_window->start_min, rule.time_window->end_min};
  }
  if (rule.l3_protocol) out.l3_protocol = config::l3_protocol_from_number(*rule.l3_protocol);
  return out;
}

std::vector<config::UserRule> user_rules_to_engine_rules(std::span<const AppUserRule> rules) {
  std::vector<config::UserRule> out;
  out.reserve(rules.size());
  for (const auto& rule : rules) out.push_back(user_rule_to_engine_rule(rule));
  return out;
}

AppUserRule engine_rule_to_user_rule(config::UserRule&& rule) {
  AppUserRule out;
  for_each_shared_field([&](auto app_member, auto engine_member) { out.*app_member = std::move(rule.*engine_member); });
  out.rule_type = rule.rule_type == config::RuleAction::Allow ? "Allow" : "Block";
  out.priority = rule.priority < 0 ? 0u : static_cast<std::uint32_t>(rule.priority);
  out.src_ip = write_network(rule.src_ip);
  out.dst_ip = write_network(rule.dst_ip);
  out.src_port = to_desktop_ports(rule.src_port);
  out.dst_port = to_desktop_ports(rule.dst_port);
  out.protocol = variant_name(rule.protocol);
  out.direction = variant_name(rule.direction);
  out.l7_protocol = variant_name(rule.l7_protocol);
  if (rule.l3_protocol) out.l3_protocol = config::l3_protocol_number(*rule.l3_protocol).value_or(255);
  if (rule.schedule) {
    out.time_window = TimeWindow{std::move(rule.schedule->days), rule.schedule->start_minute, rule.schedule->end_minute};
  }
  out.acknowledge_unenforceable = false;
  return out;
}

bool is_generated_rule_id(std::string_view id) {
  return id.starts_with("auto-block-") || id.starts_with("lockdown-") || id.starts_with("ioc-block-");
}

std::optional<config::UserRule> next_non_generated_rule(UserRuleCursor& cursor) {
  while (cursor.next < cursor.rules.size()) {
    const config::UserRule& rule = cursor.rules[cursor.next++];
    if (!is_generated_rule_id(rule.id)) return rule;
  }
  return std::nullopt;
}

}  // namespace quarnel::state
