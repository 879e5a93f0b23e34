#include "protocol/http_request.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/bytes.h"
#include "common/utf8.h"
#include "protocol/text_util.h"
#include "protocol/tls_fingerprint.h"

namespace quarnel::protocol {
namespace {


// Last space-separated token (empty tokens from repeated spaces are skipped).
std::string_view last_token(std::string_view line) {
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  const auto sp = line.rfind(' ');
  return sp == std::string_view::npos ? line : line.substr(sp + 1);
}

std::string_view version_code(std::string_view t) {
  if (t.size() >= 3 && t[1] == '.') {
    if (t[0] == '0' && t[2] == '9') return "09";
    if (t[0] == '1' && t[2] == '0') return "10";
    if (t[0] == '2') return "20";
  }
  return "11";
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += v[i];
  }
  return out;
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> parse_http_request_line(std::span<const std::uint8_t> payload) {
  const std::string_view text = common::as_chars(payload);
  // A request line opens with its upper-case method: any other first byte
  // fails below anyway, and the search for the line's end would otherwise
  // visit every byte of every non-HTTP payload, once per field extracted.
  if (text.empty() || text.front() < 'A' || text.front() > 'Z') return std::nullopt;
  const auto eol = text.find_first_of("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, eol);
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return std::nullopt;
  const std::string_view method = line.substr(0, sp1);
  if (!std::ranges::all_of(method, [](char c) { return c >= 'A' && c <= 'Z'; })) return std::nullopt;
  const std::string_view last = last_token(line);
  if (last.size() < 5 || !last.starts_with("HTTP/")) return std::nullopt;
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  return std::pair{method, line.substr(sp1 + 1, sp2 - sp1 - 1)};
}

std::optional<std::string> ja4h_fingerprint(std::span<const std::uint8_t> payload) {
  const auto request = parse_http_request_line(payload);
  if (!request) return std::nullopt;
  const std::string_view method = request->first;
  std::string code;
  code += ascii_lower(method[0]);
  code += method.size() > 1 ? ascii_lower(method[1]) : '0';

  const std::string_view text = common::as_chars(payload);
  const auto lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string_view last = last_token(line);
  if (!last.starts_with("HTTP/")) return std::nullopt;
  code += version_code(last.substr(5));

  bool cookie = false, referer = false;
  std::optional<std::string> language;
  std::vector<std::string> names, cookie_names, cookie_fields;
  std::string_view rest = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  while (!rest.empty()) {
    const auto next = rest.find('\n');
    std::string_view header = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    if (header.ends_with('\r')) header.remove_suffix(1);
    if (header.empty()) break;
    const auto colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view raw_name = header.substr(0, colon);
    if (!common::valid_utf8(raw_name)) continue;
    const std::string_view trimmed_name = common::trim_unicode_space(raw_name);
    if (trimmed_name.empty()) continue;
    std::string_view value = header.substr(colon + 1);
    value = common::valid_utf8(value) ? common::trim_unicode_space(value) : std::string_view();
    const std::string name = ascii_lowercase(trimmed_name);

    if (name == "cookie") {
      cookie = true;
      std::string_view cookies = value;
      while (true) {
        const auto semi = cookies.find(';');
        const std::string_view element = common::trim_unicode_space(cookies.substr(0, semi));
        if (!element.empty()) {
          const std::string_view cname = common::trim_unicode_space(element.substr(0, element.find('=')));
          if (!cname.empty()) {
            cookie_names.emplace_back(cname);
            cookie_fields.emplace_back(element);
          }
        }
        if (semi == std::string_view::npos) break;
        cookies.remove_prefix(semi + 1);
      }
      continue;
    }
    if (name == "referer") {
      referer = true;
      continue;
    }
    if (name == "accept-language" && !language) {
      std::string lang;
      for (char c : common::trim_unicode_space(value.substr(0, value.find(',')))) {
        if (c != '-') lang += ascii_lower(c);
      }
      // Cut to four characters, not bytes: a non-ASCII letter stays whole.
      language = utf8_prefix_chars(lang, 4);
    }
    names.push_back(name);
  }

  std::string lang = language.value_or("");
  while (utf8_char_count(lang) < 4) lang += '0';

  std::string out = code;
  out += cookie ? 'c' : 'n';
  out += referer ? 'r' : 'n';
  out += fmt::format("{:02}", std::min<std::size_t>(names.size(), 99));
  out += lang;
  out += '_';
  out += names.empty() ? std::string(kEmptyHash12) : sha256_hex12(join(names));
  if (cookie_names.empty()) {
    out += '_';
    out += kEmptyHash12;
    out += '_';
    out += kEmptyHash12;
  } else {
    std::ranges::sort(cookie_names);
    std::ranges::sort(cookie_fields);
    out += '_';
    out += sha256_hex12(join(cookie_names));
    out += '_';
    out += sha256_hex12(join(cookie_fields));
  }
  return out;
}

}  // namespace quarnel::protocol
