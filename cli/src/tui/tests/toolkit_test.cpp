#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "tui/terminal.h"
#include "tui/toolkit.h"

namespace quarnel::tui::toolkit_test {
namespace {

std::string row(const Buffer& b, std::uint16_t y) {
  std::string out;
  b.append_row_text(out, y);
  return out;
}

TEST(TuiToolkit, OutsideTextIsInertAndMeasured) {
  struct Case {
    std::string_view text;
    std::string_view shown;  // the row of a 12-column buffer
  };
  const Case cases[] = {
      {"plain", "plain       "},
      // Escape sequences lose their ESC (and a CSI its C1 byte): the rest
      // is ordinary text.
      {"a\x1b]0;pwned\x07z", "a�]0;pwned�z"},
      {"\x1b[2J\x1b[H", "�[2J�[H     "},
      {"x\xc2\x9b" "31m", "x�31m       "},
      {"tab\there\r\n", "tab�here��  "},
      {"del\x7f", "del�        "},
      {"bad\xff\xfeutf8", "bad��utf8   "},
      // Wide characters take two columns and are cut whole at the edge.
      {"例え例え例え例", "例え例え例え"},
      {"ab例え例え例え", "ab例え例え例"},
      // A combining mark joins its letter.
      {"e\xcc\x81tabc", "e\xcc\x81tabc       "},
      // Characters that reorder the text are shown by name, never sent:
      // "txt.exe" cannot be made to read "exe.txt".
      {"a\xe2\x80\xae" "exe.txt", "a<RLO>exe.tx"},
      {"\xe2\x80\x8f\xd8\x9c\xe2\x81\xa6", "<RLM><ALM>  "},
      {"x\xe2\x80\xac\xcc\x81", "x<PDF>      "},  // and a combining mark after it has nothing to join
  };
  for (const auto& c : cases) {
    Buffer b(12, 1);
    b.set_text(0, 0, c.text, 12, {});
    EXPECT_EQ(row(b, 0), c.shown) << c.text;
    // Nothing that reaches a cell is a control character, nor a
    // bidirectional control (all of them begin E2 80 / E2 81 or D8 9C).
    for (const Cell& cell : b.cells()) {
      for (const char ch : cell.text()) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) << c.text;
      for (const std::string_view bidi : {"\xe2\x80\xae", "\xe2\x80\x8f", "\xd8\x9c", "\xe2\x81\xa6", "\xe2\x80\xac"})
        EXPECT_EQ(cell.text().find(bidi), std::string_view::npos) << c.text;
    }
  }
  EXPECT_EQ(display_width("a\xe2\x80\xae" "b"), 7u);
  EXPECT_EQ(display_width("例え"), 4u);
  EXPECT_EQ(display_width("a\x1b"), 2u);
  EXPECT_EQ(display_width("e\xcc\x81"), 1u);
}

TEST(TuiToolkit, WideCharacterCutInTwoIsBlanked) {
  Buffer b(6, 1);
  b.set_text(0, 0, "例例例", 6, {});
  b.set_symbol(1, 0, "│", {});  // over the right half of the first
  b.set_text(4, 0, "x", 1, {});  // over the left half of the third
  EXPECT_EQ(row(b, 0), " │例x ");
}

TEST(TuiToolkit, SharingOutAndCentring) {
  struct Case {
    std::uint16_t total;
    std::vector<Constraint> constraints;
    std::uint16_t spacing;
    std::vector<std::uint16_t> sizes;
  };
  const Case cases[] = {
      // The surplus goes to the minimum.
      {94, {length(8), length(10), length(5), length(22), length(21), min(10)}, 1, {8, 10, 5, 22, 21, 23}},
      {22, {length(3), length(1), min(0), length(1)}, 0, {3, 1, 17, 1}},
      // Too little room: served in order, down to nothing.
      {4, {length(3), length(1), min(0), length(1)}, 0, {3, 1, 0, 0}},
      {30, {length(8), length(10), length(5), length(22), length(21), min(10)}, 1, {8, 10, 5, 4, 0, 0}},
      {0, {length(2), min(1)}, 1, {0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint16_t> sizes(c.constraints.size());
    share_out(c.total, c.constraints, c.spacing, sizes);
    EXPECT_EQ(sizes, c.sizes) << c.total;
  }
  EXPECT_EQ(centered(Rect{0, 0, 96, 22}, 70, 15), (Rect{13, 3, 70, 15}));
  EXPECT_EQ(centered(Rect{0, 0, 40, 10}, 70, 15), (Rect{0, 0, 40, 10}));
}

TEST(TuiToolkit, BoxTabsAndTable) {
  Buffer b(24, 6);
  const Rect inner = draw_box(b, b.area(), " A long title that is cut ");
  EXPECT_EQ(inner, (Rect{1, 1, 22, 4}));
  const std::array<std::string_view, 3> titles{"a", "b", "c"};
  draw_tabs(b, Rect{1, 1, 22, 1}, titles, 1, Style{Color::Black, Color::Cyan, true});
  const std::array<Constraint, 3> widths{length(3), length(4), min(2)};
  TableWriter table(b, Rect{1, 2, 22, 3}, widths);
  const std::array<std::string_view, 3> header{"ONE", "TWO", "THREE"};
  EXPECT_TRUE(table.row(header, fg_bold(Color::DarkGray)));
  const std::array<std::string_view, 3> cells{"abcdef", "x", "a long last column"};
  EXPECT_TRUE(table.row(cells, fg(Color::Red)));
  EXPECT_TRUE(table.row(cells, fg(Color::Red)));
  EXPECT_FALSE(table.row(cells, fg(Color::Red)));  // the area is full
  EXPECT_EQ(b.to_text(),
            "┌ A long title that is ┐\n"
            "│ a │ b │ c            │\n"
            "│ONE TWO  THREE        │\n"
            "│abc x    a long last c│\n"
            "│abc x    a long last c│\n"
            "└──────────────────────┘\n");
  EXPECT_EQ(b.at(6, 1).bg, Color::Cyan);   // "b", the selected title
  EXPECT_EQ(b.at(5, 1).bg, Color::Reset);  // its padding is not highlighted
  EXPECT_EQ(b.at(1, 3).fg, Color::Red);
  EXPECT_EQ(b.at(4, 3).fg, Color::Red);  // the spacing takes the row's colour too
  EXPECT_TRUE(b.at(1, 2).bold);
}

// Only changed cells are sent; a frame equal to the last one sends none.
TEST(TuiToolkit, RendererSendsOnlyChangedCells) {
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  AnsiBackend ansi(devnull, TermSize{20, 3});
  MemoryBackend memory(20, 3);
  Surface to_ansi(ansi), to_memory(memory);
  ASSERT_TRUE(to_ansi.init());
  ASSERT_TRUE(to_memory.init());
  std::string text = "hello";
  const auto render = [&](Buffer& b, Rect) { b.set_text(2, 1, text, 10, fg(Color::Green)); };

  ASSERT_TRUE(to_ansi.draw(render));
  ASSERT_TRUE(to_memory.draw(render));
  EXPECT_EQ(memory.cells_written(), 5u);
  EXPECT_TRUE(memory.cursor_hidden());
  const auto first = ansi.bytes_written();
  // Clear, move, one colour change, the text, reset, hidden cursor.
  EXPECT_EQ(first, std::string_view("\x1b[0m\x1b[2J\x1b[2;3H\x1b[0;32mhello\x1b[0m\x1b[?25l").size());

  ASSERT_TRUE(to_ansi.draw(render));
  ASSERT_TRUE(to_memory.draw(render));
  EXPECT_EQ(memory.cells_written(), 5u);
  EXPECT_EQ(ansi.bytes_written() - first, std::string_view("\x1b[?25l").size());

  text = "help!";
  ASSERT_TRUE(to_memory.draw(render));
  EXPECT_EQ(memory.cells_written(), 7u);  // "p" and "!"
  EXPECT_EQ(row(memory.screen(), 1), "  help!             ");
  EXPECT_EQ(memory.screen().at(6, 1).fg, Color::Green);

  // A new size blanks the screen and draws again.
  memory.resize(10, 2);
  ASSERT_TRUE(to_memory.draw(render));
  EXPECT_EQ(row(memory.screen(), 1), "  help!   ");
  ::close(devnull);
}

TEST(TuiToolkit, AnsiBytesOfAFrame) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  AnsiBackend ansi(fds[1], TermSize{8, 2});
  Surface surface(ansi);
  ASSERT_TRUE(surface.init());
  ASSERT_TRUE(surface.draw([](Buffer& b, Rect) {
    b.set_text(0, 0, "ab", 2, fg_bold(Color::Red));
    b.set_text(5, 0, "例", 2, Style{Color::Black, Color::Cyan, false});
    b.set_text(0, 1, "z", 1, {});
  }));
  char bytes[256];
  const auto n = ::read(fds[0], bytes, sizeof bytes);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(n)),
            "\x1b[0m\x1b[2J"
            "\x1b[1;1H\x1b[0;1;31mab"
            "\x1b[1;6H\x1b[0;30;46m例"
            "\x1b[2;1H\x1b[0mz\x1b[0m"
            "\x1b[?25l");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quarnel::tui::toolkit_test
