// Small text helpers for protocol fields taken from payload bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarnel::protocol {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Number of code points in valid UTF-8 text, and its first `n` code points.
std::size_t utf8_char_count(std::string_view s);
std::string utf8_prefix_chars(std::string_view s, std::size_t n);

}  // namespace quarnel::protocol
