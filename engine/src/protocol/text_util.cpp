#include "protocol/text_util.h"

#include <cstdint>

namespace quarnel::protocol {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the code point starting at s[i] of valid UTF-8; `len` receives its length.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t* len) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  const std::uint32_t b0 = b(0);
  if (b0 < 0x80) { *len = 1; return b0; }
  if (b0 < 0xE0) { *len = 2; return (b0 & 0x1F) << 6 | (b(1) & 0x3F); }
  if (b0 < 0xF0) { *len = 3; return (b0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F); }
  *len = 4;
  return (b0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_white_space(decode_at(s, 0, &len))) s.remove_prefix(len);
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    if (!is_white_space(decode_at(s, start, &len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::size_t utf8_char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += !is_continuation(c);
  return n;
}

std::string utf8_prefix_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, taken = 0, len = 0;
  while (i < s.size() && taken < n) {
    decode_at(s, i, &len);
    i += len;
    ++taken;
  }
  return std::string(s.substr(0, i));
}

}  // namespace quarnel::protocol
