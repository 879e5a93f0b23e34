// The terminal interface's frame: header, tab bar, the body of the current
// screen (Dashboard, Live Feed, Rules, Status, Intel), footer and the help
// box, drawn whole from the state on every redraw.
//
// Drawing only reads the state. The Live Feed turns only the rows of its
// window into table cells, never the whole ring, and writes them straight
// into the buffer, so a frame's cost does not grow with the feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tui/state.h"
#include "tui/toolkit.h"

namespace quarnel::tui {

void draw_tui_frame(Buffer& frame, Rect area, const TuiState& state);

// The body of the Status screen (with the health lines) or of the Intel
// screen (without).
void draw_status_pane(Buffer& frame, Rect area, std::uint64_t pane_scroll, ControlState control_state,
                      std::string_view title, const std::optional<nlohmann::json>& value, bool health_lines);

// One Dashboard line: the label padded to 24 characters in dark gray, then
// the value.
Line key_value_line(std::string_view label, std::string value);

// What a pane shows while its value is absent, one dark gray line each.
std::vector<Line> control_state_message(ControlState state);

// "hh:mm:ss" of the UTC time of day of a timestamp in milliseconds.
void format_time_of_day(std::uint64_t timestamp_ms, char (&out)[9]);
// The file name of a Windows or Unix path: what follows the last "/" or "\".
std::string_view process_name(std::string_view path);
// The colour of a Live Feed row for its verdict, by exact text.
Color verdict_color(std::string_view verdict);

}  // namespace quarnel::tui
