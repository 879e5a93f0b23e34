#include "common/utf8.h"

namespace quarnel::common {
namespace {

// Length of the well-formed sequence at s[i], or 0 when none starts there;
// `*consumed` receives the length of the maximal invalid subpart otherwise.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t* consumed) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  *consumed = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    const unsigned char min = (k == 1) ? lo : 0x80;
    const unsigned char max = (k == 1) ? hi : 0xBF;
    if (b < min || b > max) return 0;
    *consumed = k + 1;
  }
  return need + 1;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed;
    const std::size_t n = sequence_at(bytes, i, &consumed);
    if (n == 0) break;
    i += n;
  }
  return i;
}

bool valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::string utf8_error_text(std::string_view bytes) {
  const std::size_t at = valid_utf8_prefix(bytes);
  if (at == bytes.size()) return {};
  std::size_t consumed;
  sequence_at(bytes, at, &consumed);
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead >= 0xC2 && lead <= 0xF4 && at + consumed == bytes.size())
    return "incomplete utf-8 byte sequence from index " + std::to_string(at);
  return "invalid utf-8 sequence of " + std::to_string(consumed) + " bytes from index " + std::to_string(at);
}

EscapedUnit escape_unit_at(std::string_view text, std::size_t i, bool keep_line_feeds) {
  EscapedUnit u;
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto put = [&u](std::string_view form) {
    std::size_t n = 0;
    for (char c : form) u.buffer[n++] = c;
    u.escape_length = n;
  };
  std::size_t consumed = 1;
  const std::size_t n = sequence_at(text, i, &consumed);
  const auto b = static_cast<unsigned char>(text[i]);
  if (n == 0) {
    u.length = 1;  // one byte at a time, so that what follows is still read as text
    const char form[] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
    put(std::string_view(form, 4));
    return u;
  }
  u.length = n;
  if (n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
    const auto c1 = static_cast<unsigned char>(text[i + 1]);
    const char form[] = {'\\', 'u', '{', kHex[c1 >> 4], kHex[c1 & 0xF], '}'};
    put(std::string_view(form, 6));
    return u;
  }
  if (n != 1 || (b >= 0x20 && b != 0x7F) || b == '\t' || (b == '\n' && keep_line_feeds)) return u;
  switch (b) {
    case '\r': put("\\r"); break;
    case '\n': put("\\n"); break;
    case 0: put("\\0"); break;
    case 0x1B: put("\\e"); break;
    default: {
      const char form[] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
      put(std::string_view(form, 4));
    }
  }
  return u;
}

std::string escape_control_bytes(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const EscapedUnit u = escape_unit_at(text, i, keep_line_feeds);
    if (u.escape_length == 0)
      out.append(text.substr(i, u.length));
    else
      out.append(u.escape());
    i += u.length;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed;
    const std::size_t n = sequence_at(bytes, i, &consumed);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += consumed;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

namespace {

// The code point of the well-formed sequence of `n` bytes at s[i].
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

}  // namespace

std::string_view trim_unicode_space_start(std::string_view text) {
  while (!text.empty()) {
    std::size_t consumed;
    const std::size_t n = sequence_at(text, 0, &consumed);
    if (n == 0 || !is_unicode_white_space(code_point_at(text, 0, n))) break;
    text.remove_prefix(n);
  }
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  return trim_unicode_space_end(trim_unicode_space_start(text));
}

std::string_view trim_unicode_space_end(std::string_view text) {
  while (!text.empty()) {
    // Step back over at most three continuation bytes to the sequence start.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t consumed;
    const std::size_t n = sequence_at(text, start, &consumed);
    if (n == 0 || start + n != text.size() || !is_unicode_white_space(code_point_at(text, start, n))) break;
    text.remove_suffix(n);
  }
  return text;
}

std::size_t count_chars(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t consumed;
    const std::size_t n = sequence_at(text, i, &consumed);
    i += n != 0 ? n : consumed;
    ++chars;
  }
  return chars;
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < max_chars; ++chars) {
    std::size_t consumed;
    const std::size_t n = sequence_at(text, i, &consumed);
    i += n != 0 ? n : consumed;
  }
  return text.substr(0, i);
}

std::string quoted_excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Never end inside a multi-byte sequence: back off over continuation bytes.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, word_start = 0;
  while (i < text.size()) {
    std::size_t consumed;
    const std::size_t n = sequence_at(text, i, &consumed);
    if (n != 0 && is_unicode_white_space(code_point_at(text, i, n))) {
      if (i > word_start) words.push_back(text.substr(word_start, i - word_start));
      i += n;
      word_start = i;
    } else {
      i += n != 0 ? n : consumed;
    }
  }
  if (i > word_start) words.push_back(text.substr(word_start, i - word_start));
  return words;
}

}  // namespace quarnel::common
