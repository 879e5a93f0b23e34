#include "wire/telemetry_line.h"

#include <fmt/format.h>

#include <utility>

#include "common/json_read.h"
#include "common/utf8.h"
#include "wire/json_value.h"

namespace quarnel::wire {

using common::JsonReader;
using common::JsonValueSource;
using common::ReadResult;
using common::ReadStatus;
using common::read_fail;

namespace {

constexpr std::string_view kEnvelope = "struct WireEnvelope";
constexpr std::string_view kEnvelopeArray = "struct WireEnvelope with 2 elements";

ReadResult<WireEnvelope> read_object(JsonReader& r) {
  if (auto st = r.begin_object(); !st) return common::json_read_fail(st.error());
  std::optional<WireKind> kind;
  std::optional<WireEnvelope> data;    // read once the kind was known
  std::optional<std::string_view> held;  // data that came before the kind
  bool first = true;
  std::string key;
  for (;;) {
    auto more = r.next_key(first, key);
    if (!more) return common::json_read_fail(more.error());
    if (!*more) break;
    const bool is_kind = key == "kind";
    const bool is_data = key == "data";
    if ((is_kind && kind) || (is_data && (data || held))) {
      auto v = JsonValueSource::member_value(r);
      return read_fail(v.error(common::duplicate_field_message(key)));
    }
    if (auto st = r.read_colon(); !st) return common::json_read_fail(st.error());
    if (is_kind) {
      auto k = read_wire_kind(r);
      if (!k) return read_fail(std::move(k.error()));
      kind = *k;
    } else if (is_data && kind) {
      auto d = read_wire_envelope_data(r, *kind);
      if (!d) return read_fail(std::move(d.error()));
      data = std::move(*d);
    } else if (is_data) {
      auto h = hold_json_value(r);
      if (!h) return read_fail(std::move(h.error()));
      held = *h;
    } else if (auto st = r.skip_value(); !st) {
      return common::json_read_fail(st.error());
    }
  }
  if (auto st = r.end_object(); !st) return common::json_read_fail(st.error());
  if (!kind) return read_fail(common::to_read_error(r.error(common::missing_field_message("kind"))));
  if (held) {
    JsonReader inner(*held);
    auto d = read_wire_envelope_data(inner, *kind);
    if (!d) return read_fail(std::move(d.error()));
    data = std::move(*d);
  }
  if (!data) return read_fail(common::to_read_error(r.error(common::missing_field_message("data"))));
  return std::move(*data);
}

ReadResult<WireEnvelope> read_array(JsonReader& r) {
  if (auto st = r.begin_array(); !st) return common::json_read_fail(st.error());
  bool first = true;
  std::optional<WireKind> kind;
  std::optional<WireEnvelope> data;
  for (std::size_t i = 0; i < 2; ++i) {
    auto more = r.next_element(first);
    if (!more) return common::json_read_fail(more.error());
    if (!*more) {
      if (auto st = r.end_array(); !st) return common::json_read_fail(st.error());
      return read_fail(common::to_read_error(r.error(common::invalid_length_message(i, kEnvelopeArray))));
    }
    if (i == 0) {
      auto k = read_wire_kind_str(r);
      if (!k) return read_fail(std::move(k.error()));
      kind = *k;
    } else {
      auto d = read_wire_envelope_data(r, *kind);
      if (!d) return read_fail(std::move(d.error()));
      data = std::move(*d);
    }
  }
  // A third element is "trailing characters" here.
  if (auto st = r.end_array(); !st) return common::json_read_fail(st.error());
  return std::move(*data);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point that starts at `i` of valid UTF-8 text.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) { len = 1; return b; }
  if (b < 0xE0) { len = 2; return ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu); }
  if (b < 0xF0) {
    len = 3;
    return ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
  }
  len = 4;
  return ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
         ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
}

// The start of the code point that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

const common::EnumSpec<WireKind>& enum_spec(common::Tag<WireKind>) {
  static const common::EnumSpec<WireKind> spec{
      {"hello", WireKind::hello},         {"packet", WireKind::packet}, {"detection", WireKind::detection},
      {"anomaly", WireKind::anomaly},     {"intel", WireKind::intel},   {"prompt", WireKind::prompt},
      {"engine-stats", WireKind::engine_stats}, {"hb", WireKind::hb}};
  return spec;
}

std::optional<WireKind> match_wire_kind(std::string_view text) { return enum_spec(common::Tag<WireKind>{}).find(text); }

ReadResult<WireKind> read_wire_kind(JsonReader& reader) {
  JsonValueSource source(reader);
  WireKind kind{};
  if (auto st = enum_spec(common::Tag<WireKind>{}).read(source, kind); !st) return read_fail(std::move(st.error()));
  return kind;
}

ReadResult<WireKind> read_wire_kind_str(JsonReader& reader) {
  JsonValueSource source(reader);
  if (source.kind() != common::ValueKind::string)
    return read_fail(source.error(common::invalid_type_message(source.describe(), "variant identifier")));
  return read_wire_kind(reader);
}

ReadResult<WireEnvelope> read_wire_envelope_data(JsonReader& reader, WireKind kind) {
  if (kind == WireKind::packet) {
    auto event = read_wire_packet_event_json_seq(reader);
    if (!event) return read_fail(std::move(event.error()));
    return WireEnvelope{kind, std::move(*event)};
  }
  auto value = read_generic_json(reader);
  if (!value) return read_fail(std::move(value.error()));
  return WireEnvelope{kind, std::move(*value)};
}

ReadResult<WireEnvelope> parse_wire_envelope(std::string_view text) {
  JsonReader reader(text);
  ReadResult<WireEnvelope> out;
  const auto c = reader.peek_nonspace();
  if (c == '{') {
    out = read_object(reader);
  } else if (c == '[') {
    out = read_array(reader);
  } else {
    JsonValueSource source(reader);
    source.kind();  // a syntax fault here is the error given below
    const auto found = source.describe();
    out = read_fail(source.error(common::invalid_type_message(found, kEnvelope)));
  }
  if (!out) return out;
  if (auto st = reader.finish(); !st) return common::json_read_fail(st.error());
  return out;
}

std::uint32_t hello_proto(const nlohmann::json& data) {
  if (!data.is_object()) return telemetry_proto_version;
  const auto it = data.find("proto");
  if (it == data.end() || !it->is_number_integer() || it->is_number_float()) return telemetry_proto_version;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  const auto v = it->get<std::int64_t>();
  if (v < 0) return telemetry_proto_version;
  return static_cast<std::uint32_t>(v);
}

ProtoClass classify_proto(std::uint32_t writer_version) {
  switch (writer_version) {
    case 1: return ProtoClass::Match;
    case 0: return ProtoClass::OlderEngine;
    case 2: return ProtoClass::NewerEngine;
    default: return ProtoClass::Incompatible;
  }
}

std::string_view proto_class_name(ProtoClass c) {
  switch (c) {
    case ProtoClass::Match: return "Match";
    case ProtoClass::OlderEngine: return "OlderEngine";
    case ProtoClass::NewerEngine: return "NewerEngine";
    case ProtoClass::Incompatible: return "Incompatible";
  }
  return "Incompatible";
}

std::optional<std::string> proto_skew_warning(std::uint32_t writer_version) {
  const auto c = classify_proto(writer_version);
  if (c == ProtoClass::Match) return std::nullopt;
  return fmt::format("data-pipe proto skew \xe2\x80\x94 engine={} shell={} ({})", writer_version,
                     telemetry_proto_version, proto_class_name(c));
}

std::string_view trim_line(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    const auto at = start_before(text, end);
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, at, len))) break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

TelemetryLine decode_telemetry_line(std::string_view bytes) {
  TelemetryLine line;
  if (!common::valid_utf8(bytes)) return line;
  const auto text = trim_line(bytes);
  if (text.empty()) return line;
  if (auto envelope = parse_wire_envelope(text)) {
    line.outcome = TelemetryLine::Outcome::envelope;
    line.envelope = std::move(*envelope);
    return line;
  }
  if (auto event = parse_wire_packet_event(text)) {
    line.outcome = TelemetryLine::Outcome::bare_event;
    line.event = std::move(*event);
    return line;
  }
  line.outcome = TelemetryLine::Outcome::unparsed;
  line.trimmed_length = text.size();
  return line;
}

std::string unparsed_line_message(std::size_t trimmed_length) {
  return fmt::format("pipe-client: unparsed line ({} bytes)", trimmed_length);
}

}  // namespace quarnel::wire
