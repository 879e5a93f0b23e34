// Starring out credentials in the document line that a parse report quotes.
//
// The report goes to the log and its tail, which operators share freely, so a
// faulty line such as `token = "abc` must not carry the token with it. The
// match is deliberately loose (any assignment to one of the credential key
// names, bare or quoted, also inside an inline table): masking too much only
// hides a little context, masking too little leaks a secret.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/engine_config.h"

namespace quarnel::config {

namespace {

constexpr std::array<std::string_view, 4> kSecretKeys{"api_key", "token", "auth_token", "registration_token"};

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// End (exclusive) of the TOML value that starts at `b`; the end of the line
// when the value does not close on it.
std::size_t value_end(std::string_view s, std::size_t b) {
  const auto n = s.size();
  if (b >= n) return n;
  if (s.substr(b, 3) == "\"\"\"" || s.substr(b, 3) == "'''") {
    const auto close = s.find(s.substr(b, 3), b + 3);
    return close == std::string_view::npos ? n : close + 3;
  }
  if (s[b] == '"') {
    for (std::size_t j = b + 1; j < n; ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    return n;
  }
  if (s[b] == '\'') {
    const auto close = s.find('\'', b + 1);
    return close == std::string_view::npos ? n : close + 1;
  }
  if (s[b] == '[' || s[b] == '{') return n;
  std::size_t j = b;
  while (j < n && s[j] != ',' && s[j] != '}' && s[j] != ']' && s[j] != '#' && s[j] != ' ' && s[j] != '\t') ++j;
  return j;
}

// When a credential key is assigned at `i`, the span of its value.
std::optional<std::pair<std::size_t, std::size_t>> secret_value_at(std::string_view s, std::size_t i) {
  if (i > 0 && (is_bare_key_char(s[i - 1]) || s[i - 1] == '"' || s[i - 1] == '\'')) return std::nullopt;
  std::size_t k = i;
  char quote = 0;
  if (s[k] == '"' || s[k] == '\'') quote = s[k++];
  for (auto name : kSecretKeys) {
    if (s.substr(k, name.size()) != name) continue;
    std::size_t e = k + name.size();
    if (quote) {
      if (e >= s.size() || s[e] != quote) continue;
      ++e;
    } else if (e < s.size() && is_bare_key_char(s[e])) {
      continue;
    }
    e = skip_blanks(s, e);
    if (e >= s.size() || s[e] != '=') continue;
    const std::size_t b = skip_blanks(s, e + 1);
    return std::pair{b, value_end(s, b)};
  }
  return std::nullopt;
}

std::string mask_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    if (auto span = secret_value_at(line, i)) {
      out.append(line.substr(i, span->first - i));
      // One star per character keeps the report's column and carets aligned.
      for (std::size_t j = span->first; j < span->second; ++j)
        if ((static_cast<unsigned char>(line[j]) & 0xC0) != 0x80) out.push_back('*');
      i = span->second;
    } else {
      out.push_back(line[i++]);
    }
  }
  return out;
}

// "<digits> | " opens the quoted document line of a report.
std::optional<std::size_t> quoted_line_text_start(std::string_view line) {
  std::size_t d = 0;
  while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
  if (d == 0 || line.substr(d, 3) != " | ") return std::nullopt;
  return d + 3;
}

}  // namespace

std::string mask_secrets_in_report(std::string_view report) {
  std::string out;
  out.reserve(report.size());
  bool done = false;
  std::size_t pos = 0;
  while (pos < report.size()) {
    auto nl = report.find('\n', pos);
    const auto end = nl == std::string_view::npos ? report.size() : nl + 1;
    const auto line = report.substr(pos, end - pos);
    const auto start = done ? std::nullopt : quoted_line_text_start(line);
    if (start) {
      done = true;  // a report quotes one document line
      const bool has_nl = !line.empty() && line.back() == '\n';
      out.append(line.substr(0, *start));
      out += mask_line(line.substr(*start, line.size() - *start - (has_nl ? 1 : 0)));
      if (has_nl) out.push_back('\n');
    } else {
      out.append(line);
    }
    pos = end;
  }
  return out;
}

}  // namespace quarnel::config
