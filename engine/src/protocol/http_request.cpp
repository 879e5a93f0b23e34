#include "protocol/http_request.h"

#include <algorithm>
#include <vector>

#include "common/ascii.h"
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

namespace {

// What a request head's fingerprint is built from, kept per thread between
// requests: the header names joined, the cookies as views into the payload
// and the texts that get hashed. Made anew for every request they cost a
// dozen allocations; kept, a request costs none once they have grown.
struct Ja4hScratch {
  std::string names;  // lower-case header names joined with ','
  std::vector<std::string_view> cookie_names;
  std::vector<std::string_view> cookie_fields;
  std::string language;
  std::string joined;
};

Ja4hScratch& ja4h_scratch() {
  thread_local Ja4hScratch scratch;
  scratch.names.clear();
  scratch.cookie_names.clear();
  scratch.cookie_fields.clear();
  scratch.language.clear();
  return scratch;
}

// The 12-digit hash of `items` joined with ',' (zeros for none).
void append_joined_hash12(std::string& out, std::string& joined, const std::vector<std::string_view>& items) {
  if (items.empty()) {
    out += kEmptyHash12;
    return;
  }
  joined.clear();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) joined += ',';
    joined += items[i];
  }
  out += sha256_hex12(joined);
}

}  // namespace

bool ja4h_fingerprint_into(std::span<const std::uint8_t> payload, std::string& out) {
  out.clear();
  const auto request = parse_http_request_line(payload);
  if (!request) return false;
  const std::string_view method = request->first;
  out += ascii_lower(method[0]);
  out += method.size() > 1 ? ascii_lower(method[1]) : '0';

  const std::string_view text = common::as_chars(payload);
  const auto lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string_view last = last_token(line);
  if (!last.starts_with("HTTP/")) {
    out.clear();
    return false;
  }
  out += version_code(last.substr(5));

  Ja4hScratch& scratch = ja4h_scratch();
  bool cookie = false, referer = false, language = false;
  std::size_t name_count = 0;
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

    if (common::eq_ignore_case(trimmed_name, "cookie")) {
      cookie = true;
      std::string_view cookies = value;
      while (true) {
        const auto semi = cookies.find(';');
        const std::string_view element = common::trim_unicode_space(cookies.substr(0, semi));
        if (!element.empty()) {
          const std::string_view cname = common::trim_unicode_space(element.substr(0, element.find('=')));
          if (!cname.empty()) {
            scratch.cookie_names.push_back(cname);
            scratch.cookie_fields.push_back(element);
          }
        }
        if (semi == std::string_view::npos) break;
        cookies.remove_prefix(semi + 1);
      }
      continue;
    }
    if (common::eq_ignore_case(trimmed_name, "referer")) {
      referer = true;
      continue;
    }
    if (!language && common::eq_ignore_case(trimmed_name, "accept-language")) {
      language = true;
      for (char c : common::trim_unicode_space(value.substr(0, value.find(',')))) {
        if (c != '-') scratch.language += ascii_lower(c);
      }
    }
    if (name_count++ != 0) scratch.names += ',';
    for (char c : trimmed_name) scratch.names += ascii_lower(c);
  }

  out += cookie ? 'c' : 'n';
  out += referer ? 'r' : 'n';
  const std::size_t shown = std::min<std::size_t>(name_count, 99);
  out += static_cast<char>('0' + shown / 10);
  out += static_cast<char>('0' + shown % 10);
  // The first language cut to four characters, not bytes (a non-ASCII
  // letter stays whole), and filled up with zeros.
  const std::string lang = utf8_prefix_chars(scratch.language, 4);
  out += lang;
  for (std::size_t n = utf8_char_count(lang); n < 4; ++n) out += '0';
  out += '_';
  if (name_count == 0) {
    out += kEmptyHash12;
  } else {
    out += sha256_hex12(scratch.names);
  }
  std::ranges::sort(scratch.cookie_names);
  std::ranges::sort(scratch.cookie_fields);
  out += '_';
  append_joined_hash12(out, scratch.joined, scratch.cookie_names);
  out += '_';
  append_joined_hash12(out, scratch.joined, scratch.cookie_fields);
  return true;
}

std::optional<std::string> ja4h_fingerprint(std::span<const std::uint8_t> payload) {
  thread_local std::string text;
  if (!ja4h_fingerprint_into(payload, text)) return std::nullopt;
  return text;
}

}  // namespace quarnel::protocol
