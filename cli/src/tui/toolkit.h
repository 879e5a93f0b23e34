// The terminal interface's drawing toolkit: a grid of cells and the few
// widgets the screens are made of.
//
// A frame is drawn whole into a `Buffer` of cells, each holding one symbol
// (a character of one or two columns) and its style; a renderer then sends
// the terminal only the cells that differ from the previous frame. The
// buffer is plain memory, so the preview and the tests draw into it without
// any terminal and read it back.
//
// Text reaches the cells only through `Buffer::set_text`, which is the one
// gate for outside text (domains, process paths, rule names, pipe values):
// control characters (C0, DEL, C1) and bytes that are not UTF-8 become
// U+FFFD before they enter a cell, so an escape sequence in a hostile domain
// is shown as inert text instead of moving the cursor or retitling the
// window; the bidirectional controls (U+202E and its kind) are shown by name
// ("<RLO>"), so a name cannot be made to read backwards; widths come from wcwidth, so a row of wide characters is cut at its
// box instead of pushing past it. Nothing wraps: what does not fit is cut.
//
// The widgets are functions over a buffer and a rectangle: bordered boxes
// with a title, paragraphs of styled spans, a tab bar, tables with column
// constraints, and clearing. Layout splits a rectangle by fixed-length and
// minimum constraints and centres a part of fixed size.
#pragma once

#include <locale.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::tui {

// The sixteen named colours; `Reset` is the terminal's own colour and `Keep`
// (in a style being applied) leaves the cell's colour as it is.
enum class Color : std::uint8_t {
  Keep, Reset, Black, Red, Green, Yellow, Blue, Magenta, Cyan, Gray,
  DarkGray, LightRed, LightGreen, LightYellow, LightBlue, LightMagenta, LightCyan, White
};

// A style applied over a cell: colours other than `Keep` replace the cell's,
// and `bold` adds the bold modifier.
struct Style {
  Color fg = Color::Keep;
  Color bg = Color::Keep;
  bool bold = false;
  bool operator==(const Style&) const = default;
};
inline constexpr Style fg(Color c) { return Style{c, Color::Keep, false}; }
inline constexpr Style fg_bold(Color c) { return Style{c, Color::Keep, true}; }

// One grid position. A character two columns wide sits in its first cell;
// the second holds no symbol (`width` 0) and is covered by it.
struct Cell {
  static constexpr std::size_t max_symbol = 14;
  char symbol[max_symbol] = {' '};
  std::uint8_t length = 1;  // bytes of `symbol`
  std::uint8_t width = 1;   // columns: 1, 2, or 0 for the cover of a wide character
  Color fg = Color::Reset;
  Color bg = Color::Reset;
  bool bold = false;

  std::string_view text() const { return {symbol, length}; }
  bool operator==(const Cell& o) const {
    return length == o.length && width == o.width && fg == o.fg && bg == o.bg && bold == o.bold &&
           std::string_view(symbol, length) == std::string_view(o.symbol, o.length);
  }
};

struct Rect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;
  std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
  std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
  bool empty() const { return width == 0 || height == 0; }
  bool operator==(const Rect&) const = default;
};

// The display width of a code point: 1 or 2, 0 for a combining mark, -1 for
// what cannot be shown (control characters and the like).
int code_point_width(char32_t cp);
// The next scalar value of `text` at `i`; a byte that does not start a valid
// sequence gives U+FFFD and a length of 1.
char32_t next_scalar(std::string_view text, std::size_t i, std::size_t& length);
// Columns the text takes once drawn (after the replacements above).
std::size_t display_width(std::string_view text);
// The C library's UTF-8 character tables, made once.
locale_t utf8_ctype_locale();

class Buffer {
 public:
  Buffer() = default;
  Buffer(std::uint16_t width, std::uint16_t height) { resize(width, height); }

  // Resizes and blanks every cell.
  void resize(std::uint16_t width, std::uint16_t height);
  void reset() { clear_area(area()); }
  Rect area() const { return {0, 0, width_, height_}; }
  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }

  const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }
  std::span<const Cell> cells() const { return cells_; }

  // Blanks the cells of `area` (within the buffer).
  void clear_area(Rect area);
  // Applies a style to every cell of `area`.
  void set_style(Rect area, Style style);
  // Writes `text` from (x, y) on, at most `max_width` columns and never past
  // the buffer's right edge, with `style` applied over the cells it writes.
  // Returns the column after the last cell written.
  std::uint16_t set_text(std::uint16_t x, std::uint16_t y, std::string_view text, std::uint16_t max_width,
                         Style style);
  // A copy of a cell drawn elsewhere (a backend's screen).
  void put(std::uint16_t x, std::uint16_t y, const Cell& cell);
  // One symbol of one column (borders), no checks on the text.
  void set_symbol(std::uint16_t x, std::uint16_t y, std::string_view symbol, Style style);

  // Each row's symbols, a cell of no symbol giving nothing (so a wide
  // character takes its two columns); rows end with a line break.
  std::string to_text() const;
  // One row's symbols, as above, without a line break.
  void append_row_text(std::string& out, std::uint16_t y) const;

 private:
  std::size_t index(std::uint16_t x, std::uint16_t y) const { return static_cast<std::size_t>(y) * width_ + x; }
  // Prepares the cell at (x, y) to take a new symbol of `width` columns:
  // a wide character it cuts in two is blanked.
  Cell& claim(std::uint16_t x, std::uint16_t y);
  static void apply(Cell& cell, Style style);

  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::vector<Cell> cells_;
};

// ---- layout -------------------------------------------------------------------

struct Constraint {
  enum class Kind : std::uint8_t { Length, Min } kind = Kind::Length;
  std::uint16_t value = 0;
};
inline constexpr Constraint length(std::uint16_t n) { return {Constraint::Kind::Length, n}; }
inline constexpr Constraint min(std::uint16_t n) { return {Constraint::Kind::Min, n}; }

// Shares `total` columns (or rows) out by the constraints, `spacing` apart.
// When everything fits, each part gets its length or minimum and the rest
// goes to the first minimum; otherwise the parts are served in order, each
// getting what is left, down to nothing.
void share_out(std::uint16_t total, std::span<const Constraint> constraints, std::uint16_t spacing,
               std::span<std::uint16_t> sizes);

template <std::size_t N>
std::array<Rect, N> split_vertical(Rect area, const std::array<Constraint, N>& constraints) {
  std::array<std::uint16_t, N> sizes{};
  share_out(area.height, constraints, 0, sizes);
  std::array<Rect, N> out{};
  std::uint16_t y = area.y;
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = Rect{area.x, y, area.width, sizes[i]};
    y = static_cast<std::uint16_t>(y + sizes[i]);
  }
  return out;
}

// A part of at most `width` × `height` centred in `area`.
Rect centered(Rect area, std::uint16_t width, std::uint16_t height);

// ---- widgets ------------------------------------------------------------------

struct Span {
  std::string text;
  Style style;
};
using Line = std::vector<Span>;

// A box with all four borders and `title` on its top border at the left.
// Returns the area inside the borders.
Rect draw_box(Buffer& buf, Rect area, std::string_view title, Style title_style = {});

// Lines of spans from the top of `area`, each cut at its right edge; lines
// past its bottom are not drawn.
void draw_paragraph(Buffer& buf, Rect area, std::span<const Line> lines);
// One line at row `y` of `area`.
void draw_line(Buffer& buf, Rect area, std::uint16_t y, const Line& line);

// A tab bar: each title padded by one space on each side, "│" between them,
// the selected title in `highlight`.
void draw_tabs(Buffer& buf, Rect area, std::span<const std::string_view> titles, std::size_t selected,
               Style highlight);

// A table drawn row by row, without building the rows first: the columns
// are shared out once, then each `row` call draws the next row and says
// whether it found room.
class TableWriter {
 public:
  static constexpr std::size_t max_columns = 8;
  static constexpr std::uint16_t column_spacing = 1;

  TableWriter(Buffer& buf, Rect area, std::span<const Constraint> widths);
  // False once the area is full (nothing drawn).
  bool row(std::span<const std::string_view> cells, Style style);

 private:
  Buffer& buf_;
  Rect area_;
  std::size_t columns_ = 0;
  std::array<std::uint16_t, max_columns> x_{};
  std::array<std::uint16_t, max_columns> width_{};
  std::uint16_t next_y_ = 0;
};

}  // namespace quarnel::tui
