// The terminal interface's whole state and the one operation that changes
// it.
//
// Everything the screens show lives in `TuiState`, owned by the interface's
// main thread; workers only send `TuiMsg` records over a channel, and each
// message is applied here in the order it arrives. Key presses go through
// `handle_tui_key`: navigation between the five screens, scrolling, the
// pause and help toggles, the Live Feed's "blocks only" switch and its text
// filter, which is edited in place and applied on Enter. Nothing here can
// fail; counters saturate. The live feed is a ring of 5,000 events whose
// storage is reserved once, so a busy feed never allocates for the ring.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "transport/telemetry_decode.h"

namespace quarnel::tui {

using transport::PacketEvent;
using transport::StatsView;
using transport::TelemetryItem;

enum class Screen : std::uint8_t { Dashboard, LiveFeed, Rules, Status, Intel };
inline constexpr std::size_t screen_count = 5;

enum class ControlState : std::uint8_t { Querying, Ok, Unreachable, AccessDenied };

// A key press as the terminal reports it.
enum class KeyCode : std::uint8_t {
  Char, Enter, Esc, Backspace, Tab, BackTab, Left, Right, Up, Down,
  Home, End, PageUp, PageDown, Delete, Insert, Function, Null
};
enum KeyModifier : std::uint8_t { kNoModifier = 0, kShift = 1, kControl = 2, kAlt = 4 };

struct KeyPress {
  KeyCode code = KeyCode::Null;
  char32_t ch = 0;              // for Char
  std::uint8_t modifiers = kNoModifier;
  bool operator==(const KeyPress&) const = default;
};
inline KeyPress char_key(char32_t c, std::uint8_t modifiers = kNoModifier) { return {KeyCode::Char, c, modifiers}; }
inline KeyPress key(KeyCode code, std::uint8_t modifiers = kNoModifier) { return {code, 0, modifiers}; }

// A fixed-capacity ring, oldest first; the oldest entry makes room. Each
// entry keeps the lower-cased text of the fields the Live Feed filter
// searches, made once on arrival: the filter runs over every entry on each
// draw and each Up key, and lower-casing 5,000 entries every time would
// cost more than the whole rest of a frame. The slots are reused, so their
// texts keep their storage once the ring has filled.
class FeedRing {
 public:
  // The searched fields, in this order: src, dst, protocol, verdict,
  // process_path, domain, l7_protocol, matched_rule.
  static constexpr std::size_t searched_fields = 8;

  explicit FeedRing(std::size_t capacity);
  void push(PacketEvent event);
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }
  // The i-th entry from the oldest.
  const PacketEvent& operator[](std::size_t i) const { return slot(i).event; }
  // Whether a present searched field of the i-th entry contains `needle`
  // (already lower-cased), as contains_lowercased would find it.
  bool lowered_contains(std::size_t i, std::string_view needle) const;

 private:
  struct Slot {
    PacketEvent event;
    std::string lowered;  // the present searched fields, lower-cased, one after another
    std::array<std::uint32_t, searched_fields> ends{};
    std::uint8_t present = 0;  // bit f: field f is present
  };
  const Slot& slot(std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }

  std::vector<Slot> slots_;
  std::size_t head_ = 0;  // oldest
  std::size_t size_ = 0;
};

inline constexpr std::size_t feed_capacity = 5000;

struct TuiState {
  FeedRing feed{feed_capacity};
  std::optional<std::string> engine_version;
  std::optional<std::string> filter_input;
  std::optional<std::string> filter;
  std::optional<StatsView> stats;
  std::optional<nlohmann::json> status;
  std::optional<nlohmann::json> rules;
  std::optional<nlohmann::json> intel;
  std::uint64_t last_heartbeat_ms = 0;
  std::uint64_t events_seen = 0;
  std::uint64_t dropped_lines = 0;
  std::uint64_t feed_scroll = 0;
  std::uint64_t pane_scroll = 0;
  bool reconnecting = true;
  bool paused = false;
  bool show_help = false;
  bool quit = false;
  bool blocks_only = false;
  ControlState control_state = ControlState::Querying;
  Screen screen = Screen::Dashboard;
};

namespace control {
struct Ok {
  nlohmann::json status;
  nlohmann::json rules;
  nlohmann::json intel;
};
struct Unreachable {};
struct AccessDenied {};
}  // namespace control
using ControlSnapshot = std::variant<control::Ok, control::Unreachable, control::AccessDenied>;

namespace msg {
struct Key {
  KeyPress press;
};
struct Telemetry {
  TelemetryItem item;
};
struct Dropped {
  std::uint64_t count = 0;
};
struct Connected {};
struct Disconnected {};
struct Control {
  ControlSnapshot snapshot;
};
struct Tick {};
}  // namespace msg
using TuiMsg = std::variant<msg::Key, msg::Telemetry, msg::Dropped, msg::Connected, msg::Disconnected, msg::Control,
                            msg::Tick>;

void apply_tui_event(TuiState& state, TuiMsg message);
void handle_tui_key(TuiState& state, const KeyPress& press);

// The feed entries that pass `blocks_only` and the filter, oldest first.
std::vector<std::reference_wrapper<const PacketEvent>> visible_feed_rows(const TuiState& state);
// `needle` is the lower-cased filter, or nothing.
bool feed_row_matches(const TuiState& state, const std::optional<std::string>& needle, const PacketEvent& event);
// Lower-cases `text` (full Unicode lower case) and looks for `needle`, which
// the caller has lower-cased.
bool contains_lowercased(std::string_view needle, std::string_view text);
// The full Unicode lower case of UTF-8 text; bytes that are not UTF-8 stay.
std::string unicode_lowercase(std::string_view text);
void append_unicode_lowercase(std::string& out, std::string_view text);

}  // namespace quarnel::tui
