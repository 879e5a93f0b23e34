#include "tui/toolkit.h"

#include <wchar.h>

#include <algorithm>
#include <cstring>

namespace quarnel::tui {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Characters that must not reach the terminal as themselves: C0 controls
// (ESC among them), DEL and the C1 controls (0x9B is a one-byte CSI on
// some terminals).
bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0); }

// Characters that reorder the text around them ("report<RLO>fdp.exe" reads
// as "reportexe.pdf"): shown as their short names in angle brackets, as
// the desktop's pages show them, never sent to the terminal.
std::string_view bidi_control_name(char32_t cp) {
  switch (cp) {
    case 0x061C: return "ALM";
    case 0x200E: return "LRM";
    case 0x200F: return "RLM";
    case 0x202A: return "LRE";
    case 0x202B: return "RLE";
    case 0x202C: return "PDF";
    case 0x202D: return "LRO";
    case 0x202E: return "RLO";
    case 0x2066: return "LRI";
    case 0x2067: return "RLI";
    case 0x2068: return "FSI";
    case 0x2069: return "PDI";
    default: return {};
  }
}

std::size_t encode(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void set_blank(Cell& cell) {
  cell.symbol[0] = ' ';
  cell.length = 1;
  cell.width = 1;
}

}  // namespace

locale_t utf8_ctype_locale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

int code_point_width(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return 1;
  if (is_control(cp)) return -1;
  const locale_t loc = utf8_ctype_locale();
  if (loc == nullptr) return 1;
  // wcwidth reads the calling thread's locale; the switch is two pointer
  // writes and leaves the process's locale alone.
  const locale_t previous = ::uselocale(loc);
  const int w = ::wcwidth(static_cast<wchar_t>(cp));
  ::uselocale(previous);
  return w;
}

char32_t next_scalar(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t n;
  char32_t cp;
  char32_t lowest;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, lowest = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, lowest = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, lowest = 0x10000;
  } else {
    return replacement;
  }
  if (i + n > s.size()) return replacement;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return replacement;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return replacement;
  length = n;
  return cp;
}

std::size_t display_width(std::string_view text) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t cp = next_scalar(text, i, len);
    i += len;
    if (const auto name = bidi_control_name(cp); !name.empty()) {
      total += name.size() + 2;
      continue;
    }
    const int w = code_point_width(cp);
    total += w < 0 ? 1 : static_cast<std::size_t>(w);
  }
  return total;
}

// ---- buffer -------------------------------------------------------------------

void Buffer::resize(std::uint16_t width, std::uint16_t height) {
  width_ = width;
  height_ = height;
  cells_.assign(static_cast<std::size_t>(width) * height, Cell{});
}

void Buffer::clear_area(Rect area) {
  const std::uint16_t right = std::min(area.right(), width_);
  const std::uint16_t bottom = std::min(area.bottom(), height_);
  for (std::uint16_t y = area.y; y < bottom; ++y)
    for (std::uint16_t x = area.x; x < right; ++x) claim(x, y) = Cell{};
}

void Buffer::apply(Cell& cell, Style style) {
  if (style.fg != Color::Keep) cell.fg = style.fg;
  if (style.bg != Color::Keep) cell.bg = style.bg;
  if (style.bold) cell.bold = true;
}

void Buffer::set_style(Rect area, Style style) {
  const std::uint16_t right = std::min(area.right(), width_);
  const std::uint16_t bottom = std::min(area.bottom(), height_);
  for (std::uint16_t y = area.y; y < bottom; ++y)
    for (std::uint16_t x = area.x; x < right; ++x) apply(cells_[index(x, y)], style);
}

Cell& Buffer::claim(std::uint16_t x, std::uint16_t y) {
  Cell& cell = cells_[index(x, y)];
  if (cell.width == 0 && x > 0) {
    Cell& owner = cells_[index(static_cast<std::uint16_t>(x - 1), y)];
    if (owner.width == 2) set_blank(owner);
  } else if (cell.width == 2 && x + 1 < width_) {
    set_blank(cells_[index(static_cast<std::uint16_t>(x + 1), y)]);
  }
  return cell;
}

void Buffer::set_symbol(std::uint16_t x, std::uint16_t y, std::string_view symbol, Style style) {
  if (x >= width_ || y >= height_ || symbol.size() > Cell::max_symbol) return;
  Cell& cell = claim(x, y);
  std::memcpy(cell.symbol, symbol.data(), symbol.size());
  cell.length = static_cast<std::uint8_t>(symbol.size());
  cell.width = 1;
  apply(cell, style);
}

void Buffer::put(std::uint16_t x, std::uint16_t y, const Cell& cell) {
  if (x >= width_ || y >= height_ || cell.width == 0) return;
  claim(x, y) = cell;
  if (cell.width == 2 && x + 1 < width_) {
    Cell& cover = claim(static_cast<std::uint16_t>(x + 1), y);
    cover = cell;
    cover.length = 0;
    cover.width = 0;
  }
}

std::uint16_t Buffer::set_text(std::uint16_t x, std::uint16_t y, std::string_view text, std::uint16_t max_width,
                               Style style) {
  if (y >= height_ || x >= width_) return x;
  const std::uint16_t limit = static_cast<std::uint16_t>(std::min<std::uint32_t>(width_, std::uint32_t{x} + max_width));
  Cell* last = nullptr;  // the cell a combining mark joins
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    char32_t cp = next_scalar(text, i, len);
    i += len;
    if (const auto name = bidi_control_name(cp); !name.empty()) {
      // "<RLO>": one plain cell per character, cut like any text.
      const std::string mark = "<" + std::string(name) + ">";
      if (std::uint32_t{x} + mark.size() > limit) break;
      for (const char c : mark) {
        Cell& cell = claim(x, y);
        cell.symbol[0] = c;
        cell.length = 1;
        cell.width = 1;
        apply(cell, style);
        x = static_cast<std::uint16_t>(x + 1);
      }
      last = nullptr;  // a combining mark after it has nothing to join
      continue;
    }
    int w = code_point_width(cp);
    if (w < 0) {
      cp = replacement;
      w = 1;
    }
    char bytes[4];
    const std::size_t n = encode(cp, bytes);
    if (w == 0) {
      if (last != nullptr && last->length + n <= Cell::max_symbol) {
        std::memcpy(last->symbol + last->length, bytes, n);
        last->length = static_cast<std::uint8_t>(last->length + n);
      }
      continue;
    }
    if (std::uint32_t{x} + static_cast<std::uint32_t>(w) > limit) break;
    Cell& cell = claim(x, y);
    std::memcpy(cell.symbol, bytes, n);
    cell.length = static_cast<std::uint8_t>(n);
    cell.width = static_cast<std::uint8_t>(w);
    apply(cell, style);
    last = &cell;
    if (w == 2) {
      Cell& cover = claim(static_cast<std::uint16_t>(x + 1), y);
      cover.length = 0;
      cover.width = 0;
      apply(cover, style);
    }
    x = static_cast<std::uint16_t>(x + w);
  }
  return x;
}

void Buffer::append_row_text(std::string& out, std::uint16_t y) const {
  for (std::uint16_t x = 0; x < width_; ++x) out.append(cells_[index(x, y)].text());
}

std::string Buffer::to_text() const {
  std::string out;
  for (std::uint16_t y = 0; y < height_; ++y) {
    append_row_text(out, y);
    out.push_back('\n');
  }
  return out;
}

// ---- layout -------------------------------------------------------------------

void share_out(std::uint16_t total, std::span<const Constraint> constraints, std::uint16_t spacing,
               std::span<std::uint16_t> sizes) {
  std::uint32_t wanted = 0;
  for (const auto& c : constraints) wanted += c.value;
  if (!constraints.empty()) wanted += static_cast<std::uint32_t>(spacing) * (constraints.size() - 1);
  if (wanted <= total) {
    std::uint32_t surplus = total - wanted;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      sizes[i] = constraints[i].value;
      if (constraints[i].kind == Constraint::Kind::Min && surplus > 0) {
        sizes[i] = static_cast<std::uint16_t>(sizes[i] + surplus);
        surplus = 0;
      }
    }
    return;
  }
  std::uint32_t left = total;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const std::uint32_t got = std::min<std::uint32_t>(constraints[i].value, left);
    sizes[i] = static_cast<std::uint16_t>(got);
    left -= got;
    left -= std::min<std::uint32_t>(left, spacing);
  }
}

Rect centered(Rect area, std::uint16_t width, std::uint16_t height) {
  const std::uint16_t w = std::min(width, area.width);
  const std::uint16_t h = std::min(height, area.height);
  return Rect{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
              static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
}

// ---- widgets ------------------------------------------------------------------

Rect draw_box(Buffer& buf, Rect area, std::string_view title, Style title_style) {
  area.width = static_cast<std::uint16_t>(std::min<std::uint32_t>(area.width, buf.width() - std::min(area.x, buf.width())));
  area.height =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(area.height, buf.height() - std::min(area.y, buf.height())));
  if (area.empty()) return Rect{area.x, area.y, 0, 0};
  const std::uint16_t right = static_cast<std::uint16_t>(area.right() - 1);
  const std::uint16_t bottom = static_cast<std::uint16_t>(area.bottom() - 1);
  for (std::uint16_t x = area.x; x <= right; ++x) {
    buf.set_symbol(x, area.y, "─", {});
    buf.set_symbol(x, bottom, "─", {});
  }
  for (std::uint16_t y = area.y; y <= bottom; ++y) {
    buf.set_symbol(area.x, y, "│", {});
    buf.set_symbol(right, y, "│", {});
  }
  buf.set_symbol(area.x, area.y, "┌", {});
  buf.set_symbol(right, area.y, "┐", {});
  buf.set_symbol(area.x, bottom, "└", {});
  buf.set_symbol(right, bottom, "┘", {});
  if (area.width > 2)
    buf.set_text(static_cast<std::uint16_t>(area.x + 1), area.y, title, static_cast<std::uint16_t>(area.width - 2),
                 title_style);
  if (area.width < 2 || area.height < 2) return Rect{area.x, area.y, 0, 0};
  return Rect{static_cast<std::uint16_t>(area.x + 1), static_cast<std::uint16_t>(area.y + 1),
              static_cast<std::uint16_t>(area.width - 2), static_cast<std::uint16_t>(area.height - 2)};
}

void draw_line(Buffer& buf, Rect area, std::uint16_t y, const Line& line) {
  std::uint16_t x = area.x;
  for (const auto& span : line) {
    if (x >= area.right()) break;
    x = buf.set_text(x, y, span.text, static_cast<std::uint16_t>(area.right() - x), span.style);
  }
}

void draw_paragraph(Buffer& buf, Rect area, std::span<const Line> lines) {
  for (std::size_t i = 0; i < lines.size() && i < area.height; ++i)
    draw_line(buf, area, static_cast<std::uint16_t>(area.y + i), lines[i]);
}

void draw_tabs(Buffer& buf, Rect area, std::span<const std::string_view> titles, std::size_t selected,
               Style highlight) {
  if (area.empty()) return;
  std::uint16_t x = area.x;
  const auto room = [&] { return static_cast<std::uint16_t>(area.right() > x ? area.right() - x : 0); };
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (i > 0) x = buf.set_text(x, area.y, "│", room(), {});
    x = buf.set_text(x, area.y, " ", room(), {});
    x = buf.set_text(x, area.y, titles[i], room(), i == selected ? highlight : Style{});
    x = buf.set_text(x, area.y, " ", room(), {});
    if (room() == 0) break;
  }
}

TableWriter::TableWriter(Buffer& buf, Rect area, std::span<const Constraint> widths)
    : buf_(buf), area_(area), columns_(std::min(widths.size(), max_columns)), next_y_(area.y) {
  share_out(area.width, widths.first(columns_), column_spacing, std::span(width_).first(columns_));
  std::uint16_t x = area.x;
  for (std::size_t c = 0; c < columns_; ++c) {
    x_[c] = x;
    x = static_cast<std::uint16_t>(std::min<std::uint32_t>(area.right(), std::uint32_t{x} + width_[c] + column_spacing));
  }
}

bool TableWriter::row(std::span<const std::string_view> cells, Style style) {
  if (next_y_ >= area_.bottom()) return false;
  buf_.set_style(Rect{area_.x, next_y_, area_.width, 1}, style);
  for (std::size_t c = 0; c < columns_ && c < cells.size(); ++c)
    if (width_[c] > 0) buf_.set_text(x_[c], next_y_, cells[c], width_[c], style);
  ++next_y_;
  return true;
}

}  // namespace quarnel::tui
