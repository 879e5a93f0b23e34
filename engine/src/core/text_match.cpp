#include "core/text_match.h"

namespace quarnel::core {

namespace {

bool ends_with_ignore_case(std::string_view text, std::string_view tail) noexcept;

// Plain loops: these run per rule on short texts, where a memchr per byte
// (as find_first_of does) costs more than the test itself.
bool has_wildcard(std::string_view s) noexcept {
  for (char c : s)
    if (c == '*' || c == '?') return true;
  return false;
}

bool has_star(std::string_view s) noexcept {
  for (char c : s)
    if (c == '*') return true;
  return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view subject) noexcept {
  // The common "*<literal>" pattern against a subject without '*' (which the
  // walk below could take literally) is a suffix test.
  if (!pattern.empty() && pattern[0] == '*' && !has_wildcard(pattern.substr(1)) && !has_star(subject)) {
    return ends_with_ignore_case(subject, pattern.substr(1));
  }
  constexpr std::size_t kNoStar = std::string_view::npos;
  std::size_t p = 0;
  std::size_t s = 0;
  std::size_t star = kNoStar;
  std::size_t star_s = 0;
  while (s < subject.size()) {
    if (p < pattern.size() && pattern[p] == '?') {
      ++p, ++s;
    } else if (p < pattern.size() && common::ascii_lower(pattern[p]) == common::ascii_lower(subject[s])) {
      ++p, ++s;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p;
      star_s = s;
      ++p;
    } else if (star != kNoStar) {
      ++star_s;
      s = star_s;
      p = star + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool ends_with_ignore_case(std::string_view text, std::string_view tail) noexcept {
  return text.size() >= tail.size() && eq_ignore_case(text.substr(text.size() - tail.size()), tail);
}

}  // namespace

bool domain_matches(std::string_view name, std::string_view pattern) noexcept {
  if (pattern.starts_with("*.")) pattern.remove_prefix(2);
  if (eq_ignore_case(name, pattern)) return true;
  if (name.size() < pattern.size() + 2) return false;
  const std::size_t tail = name.size() - pattern.size();
  return name[tail - 1] == '.' && eq_ignore_case(name.substr(tail), pattern);
}

bool contains_ignore_case(std::string_view text, std::string_view needle) noexcept {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  const char first = common::ascii_lower(needle[0]);
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
    if (common::ascii_lower(text[i]) == first && eq_ignore_case(text.substr(i, needle.size()), needle)) return true;
  return false;
}

bool list_contains_ignore_case(std::string_view list, std::string_view item) noexcept {
  for (;;) {
    const auto comma = list.find(',');
    if (eq_ignore_case(list.substr(0, comma), item)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool any_part_glob_match(std::optional<std::string_view> text, std::string_view pattern) noexcept {
  if (!text) return false;
  std::string_view rest = *text;
  for (;;) {
    const auto sep = rest.find(", ");
    if (glob_match(pattern, rest.substr(0, sep))) return true;
    if (sep == std::string_view::npos) return false;
    rest.remove_prefix(sep + 2);
  }
}

}  // namespace quarnel::core
