#include "config/user_rule_read.h"

#include <type_traits>

namespace quarnel::config {

namespace {

using common::Presence;

// shape_rate_bps: a u64 limited to what the rules store can hold. The limit
// is ours, not the type's, and the refusal says so.
template <bool kWhole>
struct ShapeRateCodec {
  using value_type = std::uint64_t;
  static common::ReadStatus read(common::ValueSource& value, std::uint64_t& out) {
    common::Integer v;
    auto st = common::read_integer_value(value, v, common::Integer{false, 0},
                                         common::Integer{false, ~std::uint64_t{0}}, "u64");
    if (!st) return st;
    if (!kWhole && v.magnitude > kMaxShapeRateBps)
      return common::read_fail(value.error(common::invalid_value_message(common::describe_integer(v), kShapeRateExpected)));
    out = v.magnitude;
    return {};
  }
  static void write(common::JsonWriter& out, std::uint64_t value) { out.unsigned_integer(value); }
};

template <bool kWholeShapeRate>
common::RecordSpec<UserRule> make_user_rule_spec() {
  common::RecordSpec<UserRule> s("UserRule");
  for_each_user_rule_field([&](const auto& field) {
    using T = typename std::decay_t<decltype(field)>::value_type;
    if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>)
      s.template field<common::OptionalCodec<ShapeRateCodec<kWholeShapeRate>>>(field);
    else
      s.field(field);
  });
  return s;
}

}  // namespace

const common::RecordSpec<UserRule>& record_spec(common::Tag<UserRule>) {
  static const auto spec = make_user_rule_spec<false>();
  return spec;
}

const common::RecordSpec<UserRule>& stored_user_rule_spec() {
  static const auto spec = make_user_rule_spec<true>();
  return spec;
}

const common::RecordSpec<CidrNetwork>& record_spec(common::Tag<CidrNetwork>) {
  static const auto spec = common::RecordSpec<CidrNetwork>("CidrNetwork")
                               .field("addr", &CidrNetwork::addr, Presence::required)
                               .field("prefix_len", &CidrNetwork::prefix_len, Presence::required);
  return spec;
}

const common::RecordSpec<PortRange>& record_spec(common::Tag<PortRange>) {
  static const auto spec = common::RecordSpec<PortRange>("PortRange")
                               .field("start", &PortRange::start, Presence::required)
                               .field("end", &PortRange::end, Presence::required);
  return spec;
}

const common::RecordSpec<RuleSchedule>& record_spec(common::Tag<RuleSchedule>) {
  static const auto spec = common::RecordSpec<RuleSchedule>("RuleSchedule")
                               .field("days", &RuleSchedule::days, Presence::required)
                               .field("start_minute", &RuleSchedule::start_minute, Presence::required)
                               .field("end_minute", &RuleSchedule::end_minute, Presence::required);
  return spec;
}

common::ReadStatus read_value(common::Tag<RuleText>, common::ValueSource& value, RuleText& out) {
  if (value.kind() == common::ValueKind::null) {
    out.reset();
    return value.take_null();
  }
  std::string text;
  if (auto st = common::read_string_value(value, text); !st) return st;
  out = std::move(text);
  return {};
}

common::ReadStatus read_value(common::Tag<IpAddress>, common::ValueSource& value, IpAddress& out) {
  if (value.kind() != common::ValueKind::string) {
    return common::read_fail(value.error(common::invalid_type_message(value.describe(), "IP address")));
  }
  auto text = value.take_string();
  if (!text) return common::read_fail(std::move(text.error()));
  auto address = parse_ip_address(*text);
  if (!address) return common::read_fail(value.error("invalid IP address syntax"));
  out = *address;
  return {};
}

void write_value(common::Tag<RuleText>, common::JsonWriter& out, const RuleText& value) {
  if (value)
    out.string(*value);
  else
    out.null();
}

void write_value(common::Tag<IpAddress>, common::JsonWriter& out, const IpAddress& value) {
  out.string(format_ip_address(value));
}

common::ReadStatus toml_read_rule_cidr(common::ValueSource& value, CidrNetwork& out) {
  return common::read_value_as(value, out);
}

common::ReadStatus toml_read_rule_port_range(common::ValueSource& value, PortRange& out) {
  return common::read_value_as(value, out);
}

common::ReadStatus toml_read_rule_schedule(common::ValueSource& value, RuleSchedule& out) {
  return common::read_value_as(value, out);
}

}  // namespace quarnel::config
