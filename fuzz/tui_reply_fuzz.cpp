// The terminal interface's handling of what the engine sends it: the
// "status", "rules" and "intel" replies of the control pipe and the lines of
// the telemetry feed, taken into the state the way the session's workers
// hand them over, then scrolled with the keys and drawn on every screen at a
// terminal size of the input's choosing.
//
// Input: four bytes (width, height, key presses, switches), then parts
// separated by NUL: the status, rules and intel replies (JSON; a part that
// does not parse makes the poll fail, as an unreachable or refused pipe
// does), the telemetry lines (one per line, decoded as the session decodes
// them) and the Live Feed filter text.
//
// Checks that nothing reads out of bounds, that a pane never scrolls past its
// last entry, that every cell drawn holds one valid UTF-8 symbol and no
// control character (a reply cannot steer the terminal), and that each row
// takes exactly the terminal's width in columns.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "transport/telemetry_decode.h"
#include "tui/screens.h"
#include "tui/state.h"
#include "tui/toolkit.h"

namespace {

using namespace quarnel::tui;

std::vector<std::string_view> split(std::string_view text, char separator, std::size_t at_most) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < at_most) {
    const auto cut = text.find(separator);
    if (cut == std::string_view::npos) break;
    parts.push_back(text.substr(0, cut));
    text.remove_prefix(cut + 1);
  }
  parts.push_back(text);
  return parts;
}

std::optional<nlohmann::json> reply(const std::vector<std::string_view>& parts, std::size_t i) {
  if (i >= parts.size()) return std::nullopt;
  auto value = nlohmann::json::parse(parts[i], nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Taken as the session's telemetry worker takes a line.
void take_line(TuiState& state, std::string_view line) {
  const std::string text = quarnel::common::utf8_lossy(line);
  const std::string_view trimmed = quarnel::common::trim_unicode_space(text);
  if (trimmed.empty()) return;
  if (auto item = quarnel::transport::decode_telemetry_line(trimmed)) apply_tui_event(state, msg::Telemetry{std::move(*item)});
}

std::uint64_t pane_size(const TuiState& state) {
  const std::optional<nlohmann::json>* pane = nullptr;
  if (state.screen == Screen::Rules) pane = &state.rules;
  if (state.screen == Screen::Status) pane = &state.status;
  if (state.screen == Screen::Intel) pane = &state.intel;
  if (pane == nullptr || !*pane) return 0;
  const auto& v = **pane;
  return v.is_array() || v.is_object() ? v.size() : 0;
}

bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0); }

void check_frame(const Buffer& frame) {
  for (std::uint16_t y = 0; y < frame.height(); ++y) {
    std::size_t columns = 0;
    for (std::uint16_t x = 0; x < frame.width(); ++x) {
      const Cell& cell = frame.at(x, y);
      const std::string_view symbol = cell.text();
      if (quarnel::common::valid_utf8_prefix(symbol) != symbol.size()) std::abort();
      for (std::size_t i = 0; i < symbol.size();) {
        std::size_t len = 1;
        if (is_control(next_scalar(symbol, i, len))) std::abort();
        i += len;
      }
      columns += cell.width;
    }
    if (columns != frame.width()) std::abort();
  }
}

void draw_and_check(const TuiState& state, std::uint16_t width, std::uint16_t height) {
  Buffer frame(width, height);
  draw_tui_frame(frame, frame.area(), state);
  check_frame(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const auto width = static_cast<std::uint16_t>(1 + data[0] % 200);
  const auto height = static_cast<std::uint16_t>(1 + data[1] % 60);
  const std::size_t downs = data[2] % 64;
  const std::uint8_t switches = data[3];
  const std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);
  const auto parts = split(rest, '\0', 5);

  // A ring of 256 instead of the interface's 5,000: filling the full ring's
  // slots on every input would take most of each run, and a small ring wraps
  // within one input.
  TuiState state{.feed = FeedRing(256)};
  apply_tui_event(state, msg::Connected{});
  if (parts.size() > 3)
    for (const auto line : split(parts[3], '\n', SIZE_MAX)) take_line(state, line);

  auto status = reply(parts, 0);
  auto rules = reply(parts, 1);
  auto intel = reply(parts, 2);
  if (status && rules && intel)
    apply_tui_event(state, msg::Control{control::Ok{std::move(*status), std::move(*rules), std::move(*intel)}});
  else if ((switches & 1) != 0)
    apply_tui_event(state, msg::Control{control::AccessDenied{}});
  else
    apply_tui_event(state, msg::Control{control::Unreachable{}});

  if ((switches & 2) != 0) handle_tui_key(state, char_key(U' '));  // pause
  if ((switches & 4) != 0) handle_tui_key(state, char_key(U'?'));  // help box over the screen
  if (parts.size() > 4) {
    handle_tui_key(state, char_key(U'2'));
    if ((switches & 8) != 0) handle_tui_key(state, char_key(U'b'));
    handle_tui_key(state, char_key(U'/'));
    std::string_view filter = parts[4];
    for (std::size_t i = 0; i < filter.size() && i < 64;) {
      std::size_t len = 1;
      const char32_t cp = next_scalar(filter, i, len);
      i += len;
      handle_tui_key(state, cp == U'\b' ? key(KeyCode::Backspace) : char_key(cp));
    }
    handle_tui_key(state, key(KeyCode::Enter));
  }

  for (const char32_t screen : {U'1', U'2', U'3', U'4', U'5'}) {
    handle_tui_key(state, char_key(screen));
    draw_and_check(state, width, height);
    for (std::size_t i = 0; i < downs; ++i) handle_tui_key(state, char_key(U'j'));
    const std::uint64_t entries = pane_size(state);
    if (state.pane_scroll > (entries == 0 ? 0 : entries - 1)) std::abort();
    draw_and_check(state, width, height);
    for (std::size_t i = 0; i < downs / 2; ++i) handle_tui_key(state, char_key(U'k'));
    draw_and_check(state, width, height);
  }
  return 0;
}
