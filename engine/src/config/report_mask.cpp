// Starring out credentials in the document line that a parse report quotes.
//
// The report goes to the log and its tail, which operators share freely, so a
// faulty line such as `token = "abc` must not carry the token with it. The
// match is deliberately loose (any assignment to one of the credential key
// names, bare or quoted, also inside an inline table): masking too much only
// hides a little context, masking too little leaks a secret.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/toml.h"
#include "common/typed_read.h"
#include "common/utf8.h"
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

// End (exclusive) of a bare value (a number, a date, a misspelt word) that
// starts at `b`, within [b, n).
std::size_t bare_end(std::string_view s, std::size_t b, std::size_t n) {
  std::size_t j = b;
  while (j < n && s[j] != ',' && s[j] != '}' && s[j] != ']' && s[j] != '#' && s[j] != ' ' && s[j] != '\t') ++j;
  return j;
}

// End (exclusive) of the TOML value that starts at `b`; the end of the line
// when the value does not close on it (a multi-line string may run over
// several lines, to the end of the text when it never closes). Text glued to
// a closing quote belongs to the value: starred, it reads as one bare value,
// and a second pass over the masked line must find what the first found.
std::size_t value_end(std::string_view s, std::size_t b) {
  if (b >= s.size()) return s.size();
  const auto line_end = s.find('\n', b);
  const auto n = line_end == std::string_view::npos ? s.size() : line_end;
  if (s.substr(b, 3) == "\"\"\"" || s.substr(b, 3) == "'''") {
    const auto close = s.find(s.substr(b, 3), b + 3);
    if (close == std::string_view::npos) return s.size();
    const auto after = close + 3;
    const auto close_line_end = s.find('\n', after);
    return bare_end(s, after, close_line_end == std::string_view::npos ? s.size() : close_line_end);
  }
  if (s[b] == '"') {
    for (std::size_t j = b + 1; j < n; ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '"') {
        return bare_end(s, j + 1, n);
      }
    }
    return n;
  }
  if (s[b] == '\'') {
    const auto close = s.find('\'', b + 1);
    if (close == std::string_view::npos) return n;
    return close < n ? bare_end(s, close + 1, n) : close + 1;
  }
  if (s[b] == '[' || s[b] == '{') return n;
  return bare_end(s, b, n);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name of the quoted key at s[k] with its escapes resolved (a basic
// string's; a literal string has none), and the index after its closing
// quote.
std::optional<std::pair<std::string, std::size_t>> quoted_key_at(std::string_view s, std::size_t k) {
  const char quote = s[k];
  std::string name;
  for (std::size_t j = k + 1; j < s.size() && s[j] != '\n' && name.size() <= 64;) {
    const char c = s[j];
    if (c == quote) return std::pair{std::move(name), j + 1};
    if (quote == '"' && c == '\\' && j + 1 < s.size()) {
      const char e = s[j + 1];
      const std::size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (digits == 0) {
        name += e == 'b' ? '\b' : e == 't' ? '\t' : e == 'n' ? '\n' : e == 'f' ? '\f' : e == 'r' ? '\r' : e;
        j += 2;
        continue;
      }
      char32_t cp = 0;
      for (std::size_t d = 0; d < digits; ++d) {
        const int v = j + 2 + d < s.size() ? hex_value(s[j + 2 + d]) : -1;
        if (v < 0) return std::nullopt;
        cp = cp * 16 + static_cast<char32_t>(v);
      }
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      common::append_utf8(name, cp);
      j += 2 + digits;
      continue;
    }
    name += c;
    ++j;
  }
  return std::nullopt;
}

bool is_secret_key(std::string_view name) {
  for (auto secret : kSecretKeys)
    if (name == secret) return true;
  return false;
}

// When a credential key (bare or quoted, the last part of a dotted key) is
// assigned at `i`, the span of its value.
std::optional<std::pair<std::size_t, std::size_t>> secret_value_at(std::string_view s, std::size_t i) {
  if (i > 0 && (is_bare_key_char(s[i - 1]) || s[i - 1] == '"' || s[i - 1] == '\'')) return std::nullopt;
  std::size_t e = i;
  if (s[i] == '"' || s[i] == '\'') {
    auto key = quoted_key_at(s, i);
    if (!key || !is_secret_key(key->first)) return std::nullopt;
    e = key->second;
  } else {
    while (e < s.size() && is_bare_key_char(s[e])) ++e;
    if (!is_secret_key(s.substr(i, e - i))) return std::nullopt;
  }
  e = skip_blanks(s, e);
  if (e >= s.size() || s[e] != '=') return std::nullopt;
  const std::size_t b = skip_blanks(s, e + 1);
  return std::pair{b, value_end(s, b)};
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

// The values of credential keys in a configuration document: their spans
// (for the quoted line) and the texts a message could quote them by.
struct SecretValues {
  std::vector<common::toml::ByteRange> spans;
  std::vector<std::string> texts;

  void add_text(std::string_view text) {
    if (!text.empty()) texts.emplace_back(text);
  }
  // A value as written: the whole, its content inside the quotes, each line
  // of a multi-line one, and the escaped form a message describes it by.
  void add_written(std::string_view doc, std::size_t offset, std::size_t length) {
    spans.push_back({offset, length});
    std::string_view raw = doc.substr(offset, length);
    add_text(raw);
    for (std::string_view q : {"\"\"\"", "'''", "\"", "'"}) {
      if (!raw.starts_with(q)) continue;
      raw.remove_prefix(q.size());
      if (raw.ends_with(q)) raw.remove_suffix(q.size());
      break;
    }
    add_text(raw);
    for (std::size_t pos = 0; pos < raw.size();) {
      const auto nl = raw.find('\n', pos);
      const auto end = nl == std::string_view::npos ? raw.size() : nl;
      add_text(raw.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  void add_decoded(std::string_view text) {
    add_text(text);
    const std::string described = common::describe_string(text);  // string "..."
    add_text(std::string_view(described).substr(8, described.size() - 9));
  }
};

// Every value under a credential key in a parsed document, at any depth.
void collect_from_tree(std::string_view doc, const common::toml::Node& node, bool secret, SecretValues& out) {
  using common::toml::NodeKind;
  if (secret && node.has_span() && !node.is_table()) out.add_written(doc, node.offset, node.length);
  if (secret && node.has_span() && node.kind == NodeKind::inline_table) out.add_written(doc, node.offset, node.length);
  if (secret && node.kind == NodeKind::string) out.add_decoded(node.string());
  if (secret && node.kind == NodeKind::integer) {
    // As messages quote it: the decimal value (the written text, hex or
    // with underscores, is added above).
    switch (node.integer_range()) {
      case common::toml::IntegerRange::fits: out.add_text(std::to_string(node.integer())); break;
      case common::toml::IntegerRange::above: out.add_text(std::to_string(node.integer_magnitude())); break;
      case common::toml::IntegerRange::below: {
        // Built by appending: GCC 12's -Wrestrict misreads `"-" + std::string` once inlined.
        std::string text(1, '-');
        text += std::to_string(node.integer_magnitude());
        out.add_text(text);
        break;
      }
      case common::toml::IntegerRange::beyond: break;
    }
  }
  for (const auto& e : node.entries()) collect_from_tree(doc, e.value, secret || is_secret_key(e.key), out);
  for (const auto& element : node.elements()) collect_from_tree(doc, element, secret, out);
}

SecretValues find_secret_values(std::string_view doc) {
  SecretValues out;
  // The text itself, for a document that does not parse (or a value the
  // parser never reached)...
  for (std::size_t i = 0; i < doc.size(); ++i)
    if (auto span = secret_value_at(doc, i); span && span->second > span->first)
      out.add_written(doc, span->first, span->second - span->first);
  // ...and the tree, for every form the parser resolves (escaped key names,
  // values over several lines, nested tables).
  // Parsed as the typed readers parse, so that a document they read has a tree here.
  if (auto parsed = common::toml::parse(doc, {.keep_wide_integers = true})) collect_from_tree(parsed->text(), parsed->root(), false, out);
  // Longest first, so that a value is starred whole before any part of it.
  std::sort(out.texts.begin(), out.texts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  out.texts.erase(std::unique(out.texts.begin(), out.texts.end()), out.texts.end());
  return out;
}

// Every quotation of a secret text in a message, starred one per character.
// Messages quote a value whole, between backticks (integer `5`, invalid
// number `1x`) or double quotes (string "a"), so only such occurrences are
// starred: a one-character secret does not star every such letter.
std::string star_texts(std::string_view text, const std::vector<std::string>& secrets) {
  const auto is_quote = [](char c) { return c == '`' || c == '"'; };
  std::string out(text);
  for (const auto& secret : secrets) {
    std::string stars;
    for (unsigned char c : secret)
      if ((c & 0xC0) != 0x80) stars.push_back('*');
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 1)) {
      const std::size_t end = at + secret.size();
      if (at == 0 || !is_quote(out[at - 1]) || end >= out.size() || !is_quote(out[end])) continue;
      out.replace(at, secret.size(), stars);
    }
  }
  return out;
}


// Every quoted part of a message (between backticks or double quotes) starred.
std::string star_quotations(std::string_view message) {
  std::string out;
  char open = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (open) {
      if (c == open && message[i - 1] != '\\') {
        open = 0;
        out.push_back(c);
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
        out.push_back('*');
      }
      continue;
    }
    if (c == '`' || c == '"') open = c;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string config_error_report(std::string_view text, const common::ReadError& error) {
  std::string_view doc = text;
  if (doc.substr(0, 3) == "\xEF\xBB\xBF") doc.remove_prefix(3);
  SecretValues secrets = find_secret_values(doc);
  common::ReadError masked = error;
  masked.message = star_texts(error.message, secrets.texts);
  // A fault in a credential field, in whatever form it was written (a
  // positional array gives no key): whatever the message quotes is its value.
  if (error.field && is_secret_key(*error.field)) {
    masked.message = star_quotations(masked.message);
    if (error.place) secrets.spans.push_back({error.place->offset, error.place->length});
  }
  return common::toml::error_report(text, masked, secrets.spans);
}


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
