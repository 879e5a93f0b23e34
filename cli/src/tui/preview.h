// `quarnel tui --preview`: representative screens of the terminal interface
// as plain text, for places without a console and for documentation.
//
// A state is filled from fixed sample messages through the same operation
// the live interface uses, and six views of it are drawn with the live
// drawing code into a 96 × 22 grid in memory; colours are dropped. No pipe
// is opened and no thread is started.
#pragma once

#include <string>
#include <string_view>

#include "tui/state.h"

namespace quarnel::tui {

inline constexpr std::uint16_t preview_width = 96;
inline constexpr std::uint16_t preview_height = 22;

std::string render_tui_preview();
// Draws the state into a fresh grid and appends the heading and the rows.
void draw_preview_screen(std::string& out, const TuiState& state, std::string_view heading);

}  // namespace quarnel::tui
