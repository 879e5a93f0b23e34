#include "wire/packet_event.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "common/json_writer.h"
#include "wire/json_put.h"
#include "wire/packet_event_fields.h"

namespace quarnel::wire {

WirePacketEvent::WirePacketEvent() = default;
WirePacketEvent::WirePacketEvent(const WirePacketEvent&) = default;
WirePacketEvent::WirePacketEvent(WirePacketEvent&&) noexcept = default;
WirePacketEvent& WirePacketEvent::operator=(const WirePacketEvent&) = default;
WirePacketEvent& WirePacketEvent::operator=(WirePacketEvent&&) noexcept = default;
WirePacketEvent::~WirePacketEvent() = default;
bool WirePacketEvent::operator==(const WirePacketEvent&) const = default;

using common::JsonReader;
using common::JsonValueSource;
using common::ReadResult;
using common::ReadStatus;
using common::read_fail;

namespace {

constexpr auto kKeys = common::field_keys(wire_packet_event_fields);

// The readers check the required fields by position: they must lead.
static_assert([] {
  std::size_t i = 0;
  bool leading = true;
  common::for_each_field(wire_packet_event_fields, [&](const auto& field) {
    if (field.required() != (i < wire_packet_event_required_count)) leading = false;
    ++i;
  });
  return leading;
}());

constexpr std::string_view kExpected = "struct WirePacketEvent";
// "struct WirePacketEvent with <field count> elements".
constexpr auto kExpectedArrayText = [] {
  constexpr std::string_view head = "struct WirePacketEvent with ";
  constexpr std::string_view tail = " elements";
  static_assert(wire_packet_event_field_count >= 100 && wire_packet_event_field_count < 1000);
  std::array<char, head.size() + 3 + tail.size()> text{};
  std::size_t at = 0;
  for (const char c : head) text[at++] = c;
  text[at++] = static_cast<char>('0' + wire_packet_event_field_count / 100);
  text[at++] = static_cast<char>('0' + wire_packet_event_field_count / 10 % 10);
  text[at++] = static_cast<char>('0' + wire_packet_event_field_count % 10);
  for (const char c : tail) text[at++] = c;
  return text;
}();
constexpr std::string_view kExpectedArray(kExpectedArrayText.data(), kExpectedArrayText.size());

// Field numbers grouped by key length, so a lookup compares only the keys
// that can match.
struct KeyIndex {
  static constexpr std::size_t max_length = 32;
  static_assert(std::ranges::all_of(kKeys, [](std::string_view k) { return k.size() <= max_length; }),
                "a key longer than the index's longest");
  static_assert(wire_packet_event_field_count <= 256, "field numbers are held in one byte");
  std::array<std::vector<std::uint8_t>, max_length + 1> by_length;
  KeyIndex() {
    for (std::size_t i = 0; i < kKeys.size(); ++i) by_length[kKeys[i].size()].push_back(static_cast<std::uint8_t>(i));
  }
};

const KeyIndex& key_index() {
  static const KeyIndex index;
  return index;
}

ReadStatus fail_at(const JsonReader& r, std::string message) {
  return read_fail(common::to_read_error(r.error(std::move(message))));
}

ReadStatus from_json(common::JsonStatus st) {
  if (!st) return read_fail(common::to_read_error(st.error()));
  return {};
}

ReadStatus read_object(JsonReader& r, WirePacketEvent& out) {
  const auto& spec = record_spec(common::Tag<WirePacketEvent>{});
  if (auto st = from_json(r.begin_object()); !st) return st;
  std::bitset<wire_packet_event_field_count> seen;
  bool first = true;
  std::string key;
  for (;;) {
    auto more = r.next_key(first, key);
    if (!more) return read_fail(common::to_read_error(more.error()));
    if (!*more) break;
    auto value = JsonValueSource::member_value(r);
    const auto index = match_wire_packet_event_field(key);
    if (!index) {
      if (auto st = value.skip(); !st) return st;
      continue;
    }
    if (seen[*index]) return read_fail(value.error(common::duplicate_field_message(key)));
    seen.set(*index);
    if (auto st = spec.read_field(*index, value, out); !st) {
      st.error().add_outer_key(key);
      return st;
    }
  }
  if (auto st = from_json(r.end_object()); !st) return st;
  for (std::size_t i = 0; i < wire_packet_event_required_count; ++i)
    if (!seen[i]) return fail_at(r, common::missing_field_message(kKeys[i]));
  return {};
}

ReadStatus read_array(JsonReader& r, WirePacketEvent& out) {
  const auto& spec = record_spec(common::Tag<WirePacketEvent>{});
  if (auto st = from_json(r.begin_array()); !st) return st;
  bool first = true;
  std::size_t count = 0;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return read_fail(common::to_read_error(more.error()));
    if (!*more) break;
    if (count >= wire_packet_event_field_count) {
      // More elements than fields: count them all so the message gives the
      // array's real length.
      if (auto st = from_json(r.skip_value()); !st) return st;
      ++count;
      continue;
    }
    JsonValueSource value(r);
    if (auto st = spec.read_field(count, value, out); !st) return st;
    ++count;
  }
  if (auto st = from_json(r.end_array()); !st) return st;
  if (count < wire_packet_event_required_count || count > wire_packet_event_field_count)
    return fail_at(r, common::invalid_length_message(count, kExpectedArray));
  return {};
}

}  // namespace

const common::RecordSpec<WirePacketEvent>& record_spec(common::Tag<WirePacketEvent>) {
  static const auto spec = common::RecordSpec<WirePacketEvent>("WirePacketEvent").fields(wire_packet_event_fields);
  return spec;
}

std::optional<std::size_t> match_wire_packet_event_field(std::string_view key) {
  const auto& index = key_index();
  if (key.size() > KeyIndex::max_length) return std::nullopt;
  for (const auto i : index.by_length[key.size()])
    if (kKeys[i] == key) return i;
  return std::nullopt;
}

std::string_view wire_packet_event_key(std::size_t index) { return kKeys.at(index); }

namespace {

// The stored form: the record as though it had no payload excerpt.
struct WithoutPayload {
  static constexpr std::optional<common::Omit> rule(std::string_view key, common::Omit omit) {
    if (key == "payload_preview") return std::nullopt;
    return omit;
  }
};

}  // namespace

void serialize_wire_packet_event(const WirePacketEvent& e, std::string& out) {
  put_record<wire_packet_event_fields>(out, e);
}

void serialize_wire_packet_event_without_payload(const WirePacketEvent& e, std::string& out) {
  put_record<wire_packet_event_fields, WithoutPayload>(out, e);
}

ReadResult<WirePacketEvent> read_wire_packet_event_json_seq(JsonReader& reader) {
  WirePacketEvent out;
  const auto c = reader.peek_nonspace();
  ReadStatus st;
  if (c == '{') {
    st = read_object(reader, out);
  } else if (c == '[') {
    st = read_array(reader, out);
  } else {
    // The record reader gives the invalid-type error (or the syntax error).
    JsonValueSource value(reader);
    st = record_spec(common::Tag<WirePacketEvent>{}).read(value, out);
  }
  if (!st) return read_fail(std::move(st.error()));
  return out;
}

ReadResult<WirePacketEvent> parse_wire_packet_event(std::string_view text) {
  JsonReader reader(text);
  auto out = read_wire_packet_event_json_seq(reader);
  if (!out) return out;
  if (auto st = reader.finish(); !st) return read_fail(common::to_read_error(st.error()));
  return out;
}

}  // namespace quarnel::wire
