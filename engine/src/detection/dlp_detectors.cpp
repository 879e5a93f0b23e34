#include "detection/dlp_detectors.h"

#include <re2/re2.h>

#include "common/utf8.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace quarnel::detection {

namespace {

constexpr std::string_view kCardPattern = R"((?:^|[^0-9])((?:[0-9][ -]?){12,18}[0-9])(?:[^0-9]|$))";
constexpr std::string_view kAccessKeyPattern = R"((?:^|[^A-Z0-9])(A[KS]IA[A-Z0-9]{16})(?:[^A-Z0-9]|$))";
constexpr std::string_view kTokenPattern =
    R"((?:^|[^A-Za-z0-9_-])(eyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}))";

// Compiles a constant pattern once; a failure is a programming error.
const RE2& compiled(std::string_view pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);  // one byte, one character
  options.set_log_errors(false);
  auto* re = new RE2(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) std::abort();
  return *re;
}

const RE2& card_re() {
  static const RE2& re = compiled(kCardPattern);
  return re;
}
const RE2& access_key_re() {
  static const RE2& re = compiled(kAccessKeyPattern);
  return re;
}
const RE2& token_re() {
  static const RE2& re = compiled(kTokenPattern);
  return re;
}

// Calls `on_group(group1)` for each non-overlapping match from left to right
// until it returns true. RE2 treats the whole input as context, so "^" only
// matches at its start, as in a plain left-to-right scan.
template <typename OnGroup>
bool any_match(const RE2& re, ByteView data, OnGroup&& on_group) {
  const re2::StringPiece text(reinterpret_cast<const char*>(data.data()), data.size());
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    if (on_group(std::string_view(groups[1].data(), groups[1].size()))) return true;
    const std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return false;
}

// Lenient unpadded base64url: any other character refuses, leftover bits are
// dropped.
std::optional<std::string> base64url_lenient(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

bool jwt_header_ok(std::string_view header_b64) {
  auto decoded = base64url_lenient(header_b64);
  if (!decoded) return false;
  if (!common::valid_utf8(*decoded)) return false;
  const auto rest = common::trim_unicode_space_start(*decoded);
  if (rest.empty()) return false;
  return rest.front() == '{' && rest.find("\"alg\"") != std::string_view::npos;
}

bool contains(ByteView data, std::string_view needle) {
  return common::as_chars(data).find(needle) != std::string_view::npos;
}

}  // namespace

namespace {

// A byte that can stand inside a run of card digits: a digit or a separator.
constexpr bool run_byte(std::uint8_t c) { return static_cast<std::uint8_t>(c - '0') < 10 || c == ' ' || c == '-'; }

// The run itself over bytes that are all run bytes: 13 digits in a row, at
// most one separator between two of them (a second one in a row starts the
// count afresh).
bool thirteen_digits_in(ByteView stretch) {
  unsigned digits = 0;
  bool after_separator = false;
  for (std::uint8_t c : stretch) {
    if (c >= '0' && c <= '9') {
      if (++digits == 13) return true;
      after_separator = false;
    } else if (digits != 0 && !after_separator) {
      after_separator = true;
    } else {
      digits = 0;
      after_separator = false;
    }
  }
  return false;
}

}  // namespace

bool may_hold_card_number(ByteView data) {
  // Any other byte ends a run, so a hit lies inside a stretch of at least 13
  // run bytes. Looking only at the 13th byte of each place a stretch could
  // begin skips 13 bytes at once wherever that byte cannot be in one, which
  // is nearly everywhere in binary payload and most of text; the count runs
  // only over stretches long enough to hold a hit.
  constexpr std::size_t kRun = 13;
  const std::size_t n = data.size();
  std::size_t from = 0;  // data[from - 1], if any, is not a run byte
  while (n - from >= kRun) {
    const std::size_t probe = from + kRun - 1;
    if (!run_byte(data[probe])) {
      from = probe + 1;
      continue;
    }
    std::size_t begin = probe;
    while (begin > from && run_byte(data[begin - 1])) --begin;
    std::size_t end = probe + 1;
    while (end < n && run_byte(data[end])) ++end;
    if (end - begin >= kRun && thirteen_digits_in(data.subspan(begin, end - begin))) return true;
    from = end + 1;
    if (from > n) break;
  }
  return false;
}

std::string_view dlp_card_pattern() { return kCardPattern; }
std::string_view dlp_access_key_pattern() { return kAccessKeyPattern; }
std::string_view dlp_token_pattern() { return kTokenPattern; }

bool luhn_valid(std::string_view digits) {
  unsigned sum = 0;
  bool doubled = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    unsigned d = static_cast<unsigned>(*it - '0');
    if (doubled) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

// Each detector first looks for what every match must contain with a plain
// scan; the payload of nearly every packet has none of it, and the pattern
// engine is only started for the few that do.
bool detect_credit_card(ByteView data) {
  if (!may_hold_card_number(data)) return false;
  return any_match(card_re(), data, [](std::string_view group) {
    std::string digits;
    for (char c : group) {
      if (c >= '0' && c <= '9') digits += c;
    }
    if (digits.size() < 13 || digits.size() > 19) return false;
    return luhn_valid(digits);
  });
}

bool detect_aws_access_key(ByteView data) {
  if (!contains(data, "AKIA") && !contains(data, "ASIA")) return false;
  return any_match(access_key_re(), data, [](std::string_view) { return true; });
}

bool detect_private_key(ByteView data) {
  constexpr std::string_view kLabelEnd = "PRIVATE KEY-----";
  constexpr std::string_view kBegin = "-----BEGIN ";
  if (data.size() < kLabelEnd.size()) return false;
  const auto text = common::as_chars(data);
  if (text.find(kLabelEnd) == std::string_view::npos) return false;
  return text.find(kBegin) != std::string_view::npos;
}

bool detect_jwt(ByteView data) {
  if (!contains(data, "eyJ")) return false;
  return any_match(token_re(), data, [](std::string_view token) {
    return jwt_header_ok(token.substr(0, token.find('.')));
  });
}

}  // namespace quarnel::detection
