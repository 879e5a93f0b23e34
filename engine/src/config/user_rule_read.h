// How a rule and its value types are read and written, declared once for
// every format.
//
// These are the typed-reading declarations (common/typed_read.h) of UserRule,
// CidrNetwork, PortRange, RuleSchedule, the address text and the five rule
// enumerations. The TOML reader of the rules store and the JSON reader of
// profiles.json both read through them, so a rule means the same in either
// file and fails with the same messages.
//
// One deliberate narrowing: `shape_rate_bps` is read only up to 2^63 - 1, the
// largest TOML integer, also from JSON. A larger value could never be written
// back to the rules store, so accepting it would let one rule make the whole
// store unsaveable; it is refused where rules come in instead.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "common/typed_read.h"
#include "config/user_rule.h"

namespace quarnel::config {

// The largest shaping rate a rule can hold: the largest TOML integer.
inline constexpr std::uint64_t kMaxShapeRateBps =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// What a shaping rate above that limit is told it should have been.
inline constexpr std::string_view kShapeRateExpected =
    "a rate of at most 9223372036854775807 bytes per second";

// Record declarations, found by argument-dependent lookup.
const common::RecordSpec<UserRule>& record_spec(common::Tag<UserRule>);
// The same record for the rules store's own reader, which takes any u64
// shaping rate so that one rule above the limit is refused by the store's
// per-rule checks alone instead of making the whole file unreadable.
const common::RecordSpec<UserRule>& stored_user_rule_spec();
const common::RecordSpec<CidrNetwork>& record_spec(common::Tag<CidrNetwork>);
const common::RecordSpec<PortRange>& record_spec(common::Tag<PortRange>);
const common::RecordSpec<RuleSchedule>& record_spec(common::Tag<RuleSchedule>);

// An optional text of a rule: null (JSON) leaves it unset, a string sets it.
common::ReadStatus read_value(common::Tag<RuleText>, common::ValueSource& value, RuleText& out);

// A value of a rule kept out of line reads as the std::optional it stands
// for: null (JSON) leaves it unset, anything else reads as T.
template <typename T>
common::ReadStatus read_value(common::Tag<RuleBox<T>>, common::ValueSource& value, RuleBox<T>& out) {
  std::optional<T> read;
  auto st = common::read_value_as(value, read);
  if (st) out = std::move(read);
  return st;
}

// An address text (`addr`): a string holding exactly one IPv4 or IPv6 address.
common::ReadStatus read_value(common::Tag<IpAddress>, common::ValueSource& value, IpAddress& out);

// An enumeration by name in the format's enumeration forms. L3Protocol takes
// any other name as Unknown; the others refuse it with the unknown-variant
// message listing every name in order.
template <RuleEnum E>
common::ReadStatus toml_read_rule_enum(common::ValueSource& value, E& out) {
  std::optional<std::size_t> unknown;
  if constexpr (std::is_same_v<E, L3Protocol>) unknown = static_cast<std::size_t>(L3Protocol::Unknown);
  auto index = value.read_variant(enum_names<E>(), unknown);
  if (!index) return common::read_fail(std::move(index.error()));
  out = static_cast<E>(*index);
  return {};
}

template <RuleEnum E>
common::ReadStatus read_value(common::Tag<E>, common::ValueSource& value, E& out) {
  return toml_read_rule_enum(value, out);
}

// Written forms: an optional text as a string or null, an address as its
// text, an enumeration by its name.
void write_value(common::Tag<RuleText>, common::JsonWriter& out, const RuleText& value);
void write_value(common::Tag<IpAddress>, common::JsonWriter& out, const IpAddress& value);
// A value kept out of line writes as the std::optional it stands for.
template <typename T>
void write_value(common::Tag<RuleBox<T>>, common::JsonWriter& out, const RuleBox<T>& value) {
  if (value) {
    common::write_value_as(out, *value);
  } else {
    out.null();
  }
}
template <RuleEnum E>
void write_value(common::Tag<E>, common::JsonWriter& out, E value) {
  out.string(enum_name(value));
}

// The value-type readers by their own names: a table read by key, an array by
// position, anything else refused with "struct <Name>".
common::ReadStatus toml_read_rule_cidr(common::ValueSource& value, CidrNetwork& out);
common::ReadStatus toml_read_rule_port_range(common::ValueSource& value, PortRange& out);
common::ReadStatus toml_read_rule_schedule(common::ValueSource& value, RuleSchedule& out);

}  // namespace quarnel::config
