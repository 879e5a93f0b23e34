// The telemetry line: one JSON text per line on the engine's telemetry pipe.
//
// Most lines are a `WireEnvelope` {"kind", "data"} of eight kinds; a line may
// also be a bare packet-event record, which is also the form of the retention
// archive's lines. The desktop's pipe client and the archive reader decode
// with these functions; the command-line client has readers of its own.
//
// Packet data is read straight from the line's text with the packet-event
// rules. When "data" comes before "kind" its text span is held (checked for
// syntax and depth once) and read for the kind when the kind is known. The
// data of the other seven kinds becomes a generic JSON value (nlohmann::json:
// members sorted by name, a repeated member keeps its last value), which is
// how it is forwarded to the user interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/read_error.h"
#include "common/typed_read.h"
#include "wire/packet_event.h"

namespace quarnel::wire {

// In this order, numbered 0 to 7.
enum class WireKind : std::uint8_t { hello, packet, detection, anomaly, intel, prompt, engine_stats, hb };

const common::EnumSpec<WireKind>& enum_spec(common::Tag<WireKind>);

struct WireEnvelope {
  WireKind kind = WireKind::hb;
  // The event for "packet", the generic value for every other kind.
  std::variant<WirePacketEvent, nlohmann::json> data;

  bool operator==(const WireEnvelope&) const = default;
};

// The telemetry protocol version of this side.
inline constexpr std::uint32_t telemetry_proto_version = 1;
// The desktop reader's limit for one line, its line feed included.
inline constexpr std::size_t telemetry_line_limit = 524'288;

// A kind text: exact, case-sensitive; any other text is an unknown-variant error.
std::optional<WireKind> match_wire_kind(std::string_view text);
// The value of `kind`: a string, or a one-member object {"<kind>": null}.
common::ReadResult<WireKind> read_wire_kind(common::JsonReader& reader);
// A kind given as a JSON string only (the array form).
common::ReadResult<WireKind> read_wire_kind_str(common::JsonReader& reader);
// The data of a known kind, read from the value the cursor stands at.
common::ReadResult<WireEnvelope> read_wire_envelope_data(common::JsonReader& reader, WireKind kind);

// One whole trimmed line as an envelope; only whitespace may follow.
common::ReadResult<WireEnvelope> parse_wire_envelope(std::string_view text);

// ---- the hello version check -------------------------------------------

enum class ProtoClass : std::uint8_t { Match, OlderEngine, NewerEngine, Incompatible };

// The writer's version from the data of a "hello": the low 32 bits of a
// non-negative integer `proto`, else 1.
std::uint32_t hello_proto(const nlohmann::json& data);
ProtoClass classify_proto(std::uint32_t writer_version);
std::string_view proto_class_name(ProtoClass c);
// The warning for a version other than this side's; nullopt on a match.
std::optional<std::string> proto_skew_warning(std::uint32_t writer_version);

// ---- one line of the pipe ------------------------------------------------

// What the desktop reader makes of one line (without its line feed).
struct TelemetryLine {
  enum class Outcome : std::uint8_t { skipped, envelope, bare_event, unparsed };
  Outcome outcome = Outcome::skipped;
  std::optional<WireEnvelope> envelope;  // for envelope
  std::optional<WirePacketEvent> event;  // for bare_event
  std::size_t trimmed_length = 0;        // for unparsed
};

// Invalid UTF-8 and blank lines are skipped; then the envelope read, then
// the bare-event read; both failing makes the line unparsed.
TelemetryLine decode_telemetry_line(std::string_view bytes);
// "pipe-client: unparsed line (<n> bytes)"
std::string unparsed_line_message(std::size_t trimmed_length);
// The text without the white space (Unicode White_Space) around it.
std::string_view trim_line(std::string_view text);

}  // namespace quarnel::wire
