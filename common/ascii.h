// ASCII character helpers: case folding, comparisons without regard to ASCII
// case, the ASCII white-space trimmer, hex digits and unsigned decimals.
//
// Protocol names, host names and header names compare with ASCII letters
// folded and every other byte exact, so these helpers never consult the
// locale and leave non-ASCII bytes alone (full Unicode lower-casing is ICU's
// job). Each exists once here so that every reader folds the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::common {

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr std::uint8_t ascii_lower(std::uint8_t b) noexcept {
  return (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b - 'A' + 'a') : b;
}

// A copy with the ASCII letters lower-cased.
inline std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}
inline void ascii_lowercase_in_place(std::string& s) noexcept {
  for (char& c : s) c = ascii_lower(c);
}

// Equal texts with ASCII letters folded.
constexpr bool eq_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) noexcept { return is_ascii_digit(c) || is_ascii_alpha(c); }

// The value of one hex digit (either case), or -1.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII white space in the narrow sense: tab, line feed, form feed, carriage
// return and space; vertical tab is not among them. Texts whose rules speak
// of Unicode white space use trim_unicode_space (common/utf8.h) instead.
constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

constexpr std::string_view trim_ascii_space(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned decimal number read the way the system's own tools read one
// (Rust's integer parser): an optional leading '+', then ASCII digits only,
// at most `max`. Nothing on success, else the parser's message: "cannot parse
// integer from empty string", "invalid digit found in string" or "number too
// large to fit in target type".
constexpr std::optional<std::string_view> parse_unsigned_decimal(std::string_view text, std::uint64_t max,
                                                                 std::uint64_t& out) noexcept {
  if (text.empty()) return "cannot parse integer from empty string";
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return "invalid digit found in string";
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (!is_ascii_digit(c)) return "invalid digit found in string";
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (overflow || digit > max || value > (max - digit) / 10) {
      overflow = true;
    } else {
      value = value * 10 + digit;
    }
  }
  if (overflow) return "number too large to fit in target type";
  out = value;
  return std::nullopt;
}

}  // namespace quarnel::common
