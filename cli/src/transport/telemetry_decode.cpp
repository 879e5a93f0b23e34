#include "transport/telemetry_decode.h"

#include "common/json_read.h"
#include "common/json_reader.h"
#include "wire/json_value.h"

namespace quarnel::transport {

namespace {

using common::JsonReader;
using common::Presence;

// The envelope's parts: the kind and the text of its data, if any.
struct Envelope {
  std::string kind;
  std::optional<std::string_view> data;
};

std::optional<std::string> read_kind(JsonReader& r) {
  if (r.peek_nonspace() != '"') return std::nullopt;
  std::string kind;
  if (!r.read_string(kind)) return std::nullopt;
  return kind;
}

std::optional<Envelope> read_envelope(std::string_view line) {
  JsonReader r(line);
  Envelope out;
  const auto first_byte = r.peek_nonspace();
  if (first_byte == '{') {
    if (!r.begin_object()) return std::nullopt;
    bool first = true;
    bool have_kind = false;
    std::string key;
    for (;;) {
      auto more = r.next_key(first, key);
      if (!more) return std::nullopt;
      if (!*more) break;
      if (!r.read_colon()) return std::nullopt;
      if (key == "kind") {
        if (have_kind) return std::nullopt;
        auto kind = read_kind(r);
        if (!kind) return std::nullopt;
        out.kind = std::move(*kind);
        have_kind = true;
      } else if (key == "data") {
        if (out.data) return std::nullopt;
        auto held = wire::hold_json_value(r);
        if (!held) return std::nullopt;
        out.data = *held;
      } else if (!r.skip_value()) {
        return std::nullopt;
      }
    }
    if (!r.end_object() || !have_kind) return std::nullopt;
  } else if (first_byte == '[') {
    // [kind, data]: the data may be left out, a third element is refused.
    if (!r.begin_array()) return std::nullopt;
    bool first = true;
    auto more = r.next_element(first);
    if (!more || !*more) return std::nullopt;
    auto kind = read_kind(r);
    if (!kind) return std::nullopt;
    out.kind = std::move(*kind);
    more = r.next_element(first);
    if (!more) return std::nullopt;
    if (*more) {
      auto held = wire::hold_json_value(r);
      if (!held) return std::nullopt;
      out.data = *held;
      more = r.next_element(first);
      if (!more || *more) return std::nullopt;
    }
    if (!r.end_array()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!r.finish()) return std::nullopt;
  return out;
}

// Hello and heartbeat numbers: an integer that fits 64 unsigned bits, else 0.
std::uint64_t lenient_u64(const nlohmann::json& data, const char* key) {
  if (!data.is_object()) return 0;
  const auto it = data.find(key);
  if (it == data.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

nlohmann::json data_tree(const std::optional<std::string_view>& data) {
  if (!data) return nullptr;
  auto tree = wire::generic_json_from_text(*data);
  return tree ? std::move(*tree) : nlohmann::json(nullptr);
}

template <typename T>
std::optional<T> read_record(const std::optional<std::string_view>& data) {
  // Absent data is null, and null is neither an object nor an array.
  if (!data) return std::nullopt;
  auto rec = common::read_json_record<T>(*data);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

}  // namespace

const common::RecordSpec<StatsView>& record_spec(common::Tag<StatsView>) {
  static const auto spec = common::RecordSpec<StatsView>("StatsView")
                               .field("engine_running", &StatsView::engine_running)
                               .field("dns_proxy_ok", &StatsView::dns_proxy_ok)
                               .field("rules_count", &StatsView::rules_count)
                               .field("blocklist_entries", &StatsView::blocklist_entries)
                               .field("events_total", &StatsView::events_total)
                               .field("events_blocked", &StatsView::events_blocked)
                               .field("clients_connected", &StatsView::clients_connected);
  return spec;
}

const common::RecordSpec<PacketEvent>& record_spec(common::Tag<PacketEvent>) {
  static const auto spec = common::RecordSpec<PacketEvent>("PacketEvent")
                               .field("kind", &PacketEvent::kind, Presence::required)
                               .field("src", &PacketEvent::src, Presence::required)
                               .field("dst", &PacketEvent::dst, Presence::required)
                               .field("protocol", &PacketEvent::protocol, Presence::required)
                               .field("verdict", &PacketEvent::verdict, Presence::required)
                               .field("dst_port", &PacketEvent::dst_port, Presence::required)
                               .field("timestamp_ms", &PacketEvent::timestamp_ms, Presence::required)
                               .field("duration_ms", &PacketEvent::duration_ms)
                               .field("process_path", &PacketEvent::process_path)
                               .field("domain", &PacketEvent::domain)
                               .field("l7_protocol", &PacketEvent::l7_protocol)
                               .field("direction", &PacketEvent::direction)
                               .field("matched_rule", &PacketEvent::matched_rule)
                               .field("bytes_total", &PacketEvent::bytes_total);
  return spec;
}

std::optional<TelemetryItem> decode_telemetry_line(std::string_view line) {
  auto env = read_envelope(line);
  if (!env) return std::nullopt;
  const std::string& kind = env->kind;
  if (kind == "packet") {
    auto event = read_record<PacketEvent>(env->data);
    if (!event) return std::nullopt;
    return telemetry::Packet{std::move(*event)};
  }
  if (kind == "engine-stats") {
    auto view = read_record<StatsView>(env->data);
    if (!view) return std::nullopt;
    return telemetry::Stats{*view};
  }
  if (kind == "hello") {
    const auto data = data_tree(env->data);
    std::string version;
    if (data.is_object())
      if (const auto it = data.find("engine_version"); it != data.end() && it->is_string())
        version = it->get<std::string>();
    return telemetry::Hello{std::move(version), lenient_u64(data, "proto")};
  }
  if (kind == "hb") return telemetry::Heartbeat{lenient_u64(data_tree(env->data), "ts_ms")};
  return telemetry::Other{RawLine{std::move(env->kind), data_tree(env->data)}};
}

}  // namespace quarnel::transport
