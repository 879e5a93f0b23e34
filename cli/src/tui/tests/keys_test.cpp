#include <gtest/gtest.h>

#include "tui/keys.h"

namespace quarnel::tui::keys_test {
namespace {

// Feeds the pieces one after another, then (when `quiet`) lets the input go
// quiet, as the reader's wait running out does.
std::vector<KeyPress> decode(std::initializer_list<std::string_view> pieces, bool quiet = false) {
  KeyDecoder d;
  std::vector<KeyPress> out;
  for (const auto piece : pieces) d.feed(piece, out);
  if (quiet) d.flush(out);
  return out;
}

TEST(TuiKeys, DecodingTable) {
  struct Case {
    std::vector<std::string_view> pieces;
    bool quiet;
    std::vector<KeyPress> keys;
  };
  const Case cases[] = {
      {{"q"}, false, {char_key(U'q')}},
      {{"\x03"}, false, {char_key(U'c', kControl)}},
      {{"\r"}, false, {key(KeyCode::Enter)}},
      {{"\n"}, false, {key(KeyCode::Enter)}},
      {{"\t"}, false, {key(KeyCode::Tab)}},
      {{"\x7f"}, false, {key(KeyCode::Backspace)}},
      {{"\x08"}, false, {key(KeyCode::Backspace)}},
      {{"\x1b[A\x1b[B\x1b[C\x1b[D"}, false,
       {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
      {{"\x1bOA\x1bOD"}, false, {key(KeyCode::Up), key(KeyCode::Left)}},
      {{"\x1b[Z"}, false, {key(KeyCode::BackTab, kShift)}},
      {{"\x1b[1;5C"}, false, {key(KeyCode::Right, kControl)}},
      {{"\x1b[5~\x1b[6~\x1b[3~\x1b[2~\x1b[H\x1b[4~\x1b[15~"}, false,
       {key(KeyCode::PageUp), key(KeyCode::PageDown), key(KeyCode::Delete), key(KeyCode::Insert),
        key(KeyCode::Home), key(KeyCode::End), key(KeyCode::Function)}},
      // A sequence split across reads is completed by the next read.
      {{"\x1b", "[", "A"}, false, {key(KeyCode::Up)}},
      {{"\x1b[1;", "5A"}, false, {key(KeyCode::Up, kControl)}},
      // A lone Esc waits for the silence that follows it.
      {{"\x1b"}, false, {}},
      {{"\x1b"}, true, {key(KeyCode::Esc)}},
      {{"\x1b\x1b"}, true, {key(KeyCode::Esc), key(KeyCode::Esc)}},
      // Esc and a character together: that character with Alt.
      {{"\x1bq"}, false, {char_key(U'q', kAlt)}},
      // A sequence cut short by silence: Esc, then its characters.
      {{"\x1b["}, true, {key(KeyCode::Esc), char_key(U'[')}},
      // Multi-byte characters, whole or split.
      {{"é例"}, false, {char_key(U'é'), char_key(U'例')}},
      {{"\xe4", "\xbe\x8b"}, false, {char_key(U'例')}},
      {{"\xf0\x9f\x98"}, false, {}},
      {{"\xf0\x9f\x98", "\x80"}, false, {char_key(U'😀')}},
      // Bytes that are not UTF-8 give nothing; what follows them still counts.
      {{"\xff\x80" "a"}, false, {char_key(U'a')}},
      {{"\xe4\xbe" "a"}, false, {char_key(U'a')}},
      {{"\xe4"}, true, {}},
      // Sequences without a key (mouse, focus, paste brackets) give nothing.
      {{"\x1b[<0;3;4M\x1b[I\x1b[200~x\x1b[201~"}, false, {char_key(U'x')}},
  };
  for (const auto& c : cases) {
    KeyDecoder d;
    std::vector<KeyPress> out;
    for (const auto piece : c.pieces) d.feed(piece, out);
    if (c.quiet) d.flush(out);
    std::string shown;
    for (const auto p : c.pieces) shown += std::string(p) + "|";
    EXPECT_EQ(out, c.keys) << shown;
  }
}

TEST(TuiKeys, JunkCannotGrowTheDecoder) {
  KeyDecoder d;
  std::vector<KeyPress> out;
  d.feed("\x1b[", out);
  for (int i = 0; i < 1000; ++i) d.feed("1;", out);
  // The over-long sequence was dropped; what followed it reads as the
  // characters it is, and nothing stays waiting.
  EXPECT_FALSE(d.pending());
  for (const KeyPress& k : out) EXPECT_TRUE(k == char_key(U'1') || k == char_key(U';'));
  out.clear();
  d.feed("\x1b[A", out);
  EXPECT_EQ(out, std::vector<KeyPress>{key(KeyCode::Up)});
  EXPECT_EQ(decode({"\x1b", "[", "B"}), std::vector<KeyPress>{key(KeyCode::Down)});
}

}  // namespace
}  // namespace quarnel::tui::keys_test
