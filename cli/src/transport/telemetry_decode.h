// The client's reading of one line of the engine's telemetry feed.
//
// The terminal interface keeps only what its screens show: the engine's
// hello, the packet events (14 keys), the engine statistics (seven keys)
// and the heartbeat; every other kind is carried through unchanged as
// `Other`. The rules are the client's own and strict: the envelope needs a
// string "kind", a key given twice or text after the value fails the line,
// and packet and statistics data must have the right types and widths (a
// dst_port of 65536 fails). Hello and heartbeat data never fail: what is
// missing or mistyped reads as 0 or the empty text. A bare packet record
// carries a "kind" of its own and so decodes as `Other`.
//
// Decoding has no side effects; its caller drops a line that fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/typed_read.h"

namespace quarnel::transport {

// The envelope as read: the kind text and the data (null when absent).
struct RawLine {
  std::string kind;
  nlohmann::json data;
  bool operator==(const RawLine&) const = default;
};

struct StatsView {
  bool engine_running = false;
  bool dns_proxy_ok = false;
  std::uint32_t rules_count = 0;
  std::uint64_t blocklist_entries = 0;
  std::uint64_t events_total = 0;
  std::uint64_t events_blocked = 0;
  std::uint64_t clients_connected = 0;
  bool operator==(const StatsView&) const = default;
};

struct PacketEvent {
  std::string kind;
  std::string src;
  std::string dst;
  std::string protocol;
  std::string verdict;
  std::uint16_t dst_port = 0;
  std::uint64_t timestamp_ms = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> process_path;
  std::optional<std::string> domain;
  std::optional<std::string> l7_protocol;
  std::optional<std::string> direction;
  std::optional<std::string> matched_rule;
  std::optional<std::uint64_t> bytes_total;
  bool operator==(const PacketEvent&) const = default;
};

const common::RecordSpec<StatsView>& record_spec(common::Tag<StatsView>);
const common::RecordSpec<PacketEvent>& record_spec(common::Tag<PacketEvent>);

namespace telemetry {
struct Hello {
  std::string engine_version;
  std::uint64_t proto = 0;
  bool operator==(const Hello&) const = default;
};
struct Packet {
  PacketEvent event;
  bool operator==(const Packet&) const = default;
};
struct Stats {
  StatsView view;
  bool operator==(const Stats&) const = default;
};
struct Heartbeat {
  std::uint64_t ts_ms = 0;
  bool operator==(const Heartbeat&) const = default;
};
struct Other {
  RawLine line;
  bool operator==(const Other&) const = default;
};
}  // namespace telemetry

using TelemetryItem =
    std::variant<telemetry::Hello, telemetry::Packet, telemetry::Stats, telemetry::Heartbeat, telemetry::Other>;

// One line without its terminator; nothing when the line fails.
std::optional<TelemetryItem> decode_telemetry_line(std::string_view line);

}  // namespace quarnel::transport
