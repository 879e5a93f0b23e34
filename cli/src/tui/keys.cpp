#include "tui/keys.h"

#include <charconv>

#include "tui/toolkit.h"

namespace quarnel::tui {

namespace {

constexpr char esc = 0x1B;

// "1;5" → the numbers 1 and 5; missing or odd numbers read as 0.
void read_params(std::string_view params, unsigned& first, unsigned& second) {
  first = 0;
  second = 0;
  const auto semi = params.find(';');
  const auto a = params.substr(0, semi);
  std::from_chars(a.data(), a.data() + a.size(), first);
  if (semi != std::string_view::npos) {
    const auto b = params.substr(semi + 1);
    std::from_chars(b.data(), b.data() + b.size(), second);
  }
}

// xterm's modifier parameter: 1 + (shift 1, alt 2, control 4).
std::uint8_t modifiers_of(unsigned param) {
  if (param < 2) return kNoModifier;
  const unsigned bits = param - 1;
  std::uint8_t m = kNoModifier;
  if (bits & 1) m |= kShift;
  if (bits & 2) m |= kAlt;
  if (bits & 4) m |= kControl;
  return m;
}

// The key of a letter ending CSI or SS3 ("A" Up ... "S" F4).
bool letter_key(char final, std::uint8_t mods, std::vector<KeyPress>& out) {
  switch (final) {
    case 'A': out.push_back(key(KeyCode::Up, mods)); return true;
    case 'B': out.push_back(key(KeyCode::Down, mods)); return true;
    case 'C': out.push_back(key(KeyCode::Right, mods)); return true;
    case 'D': out.push_back(key(KeyCode::Left, mods)); return true;
    case 'H': out.push_back(key(KeyCode::Home, mods)); return true;
    case 'F': out.push_back(key(KeyCode::End, mods)); return true;
    case 'Z': out.push_back(key(KeyCode::BackTab, static_cast<std::uint8_t>(mods | kShift))); return true;
    case 'P': case 'Q': case 'R': case 'S': out.push_back(key(KeyCode::Function, mods)); return true;
    default: return false;
  }
}

void tilde_key(unsigned number, std::uint8_t mods, std::vector<KeyPress>& out) {
  switch (number) {
    case 1: case 7: out.push_back(key(KeyCode::Home, mods)); return;
    case 2: out.push_back(key(KeyCode::Insert, mods)); return;
    case 3: out.push_back(key(KeyCode::Delete, mods)); return;
    case 4: case 8: out.push_back(key(KeyCode::End, mods)); return;
    case 5: out.push_back(key(KeyCode::PageUp, mods)); return;
    case 6: out.push_back(key(KeyCode::PageDown, mods)); return;
    default:
      if ((number >= 11 && number <= 15) || (number >= 17 && number <= 21) || number == 23 || number == 24)
        out.push_back(key(KeyCode::Function, mods));
      return;  // paste brackets (200, 201) and the unknown give nothing
  }
}

// A control byte as the key it stands for.
KeyPress control_key(unsigned char b) {
  switch (b) {
    case '\r': case '\n': return key(KeyCode::Enter);
    case '\t': return key(KeyCode::Tab);
    case 0x7F: case 0x08: return key(KeyCode::Backspace);
    case 0x00: return char_key(U' ', kControl);
    default:
      if (b <= 0x1A) return char_key(static_cast<char32_t>(U'a' + b - 1), kControl);
      return char_key(static_cast<char32_t>(U'4' + (b - 0x1C)), kControl);  // 0x1C..0x1F
  }
}

std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::size_t KeyDecoder::decode_one(std::vector<KeyPress>& out, bool at_end) {
  const std::string_view p = pending_;
  const auto b = static_cast<unsigned char>(p[0]);
  if (b == esc) {
    if (p.size() == 1) {
      if (!at_end) return 0;
      out.push_back(key(KeyCode::Esc));
      return 1;
    }
    const char intro = p[1];
    if (intro == '[') {
      for (std::size_t k = 2; k < p.size(); ++k) {
        const auto c = static_cast<unsigned char>(p[k]);
        if (c >= 0x40 && c <= 0x7E) {
          unsigned first = 0, second = 0;
          read_params(p.substr(2, k - 2), first, second);
          if (c == '~')
            tilde_key(first, modifiers_of(second), out);
          else
            letter_key(static_cast<char>(c), modifiers_of(second), out);
          return k + 1;
        }
        if (c < 0x20 || c > 0x3F) return k;  // not a sequence after all: drop what was read
      }
      if (p.size() >= max_sequence) return p.size();
      if (!at_end) return 0;
      out.push_back(key(KeyCode::Esc));
      return 1;
    }
    if (intro == 'O') {
      if (p.size() < 3) {
        if (!at_end) return 0;
        out.push_back(key(KeyCode::Esc));
        return 1;
      }
      letter_key(p[2], kNoModifier, out);
      return 3;
    }
    const auto next = static_cast<unsigned char>(intro);
    if (next >= 0x20 && next < 0x7F) {
      out.push_back(char_key(next, kAlt));
      return 2;
    }
    out.push_back(key(KeyCode::Esc));
    return 1;
  }
  if (b < 0x20 || b == 0x7F) {
    out.push_back(control_key(b));
    return 1;
  }
  if (b < 0x80) {
    out.push_back(char_key(b));
    return 1;
  }
  const std::size_t n = utf8_length(b);
  if (n == 0) return 1;  // a stray continuation byte or an impossible lead
  if (p.size() < n) return at_end ? 1 : 0;
  std::size_t used = 1;
  const char32_t cp = next_scalar(p, 0, used);
  if (used == n) out.push_back(char_key(cp));
  return used;
}

void KeyDecoder::feed(std::string_view bytes, std::vector<KeyPress>& out) {
  pending_.append(bytes);
  while (!pending_.empty()) {
    const std::size_t used = decode_one(out, false);
    if (used == 0) break;
    pending_.erase(0, used);
  }
}

void KeyDecoder::flush(std::vector<KeyPress>& out) {
  while (!pending_.empty()) {
    // A character still missing bytes waits for them: silence resolves
    // only what begins with Esc.
    const std::size_t n = utf8_length(static_cast<unsigned char>(pending_[0]));
    if (n != 0 && pending_.size() < n) return;
    pending_.erase(0, decode_one(out, true));
  }
}

}  // namespace quarnel::tui
