#include "protocol/text_util.h"

#include <algorithm>
#include <cstdint>

namespace quarnel::protocol {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the UTF-8 sequence that starts with `lead` (valid text assumed).
std::size_t sequence_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

}  // namespace

std::size_t utf8_char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += !is_continuation(c);
  return n;
}

std::string utf8_prefix_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, taken = 0;
  while (i < s.size() && taken < n) {
    i += sequence_length(static_cast<unsigned char>(s[i]));
    ++taken;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

}  // namespace quarnel::protocol
