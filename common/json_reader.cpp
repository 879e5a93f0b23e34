#include "common/json_reader.h"

#include "common/ascii.h"
#include "common/utf8.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace quarnel::common {

using namespace json_text;

namespace {

bool is_digit(std::optional<char> c) { return c && *c >= '0' && *c <= '9'; }

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

std::unexpected<JsonError> failed(JsonError e) { return std::unexpected<JsonError>(std::move(e)); }

// For a number text that from_chars found out of range: whether it is too
// large (rather than too close to zero). The value is 0.d... times 10^p with
// p taken from the digits before the exponent plus the exponent itself.
bool number_too_large(std::string_view number) {
  const auto e_at = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, e_at);
  if (!mantissa.empty() && mantissa[0] == '-') mantissa.remove_prefix(1);
  const auto point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
  while (!whole.empty() && whole[0] == '0') whole.remove_prefix(1);
  long long p = static_cast<long long>(whole.size());
  if (whole.empty()) {
    std::size_t zeros = 0;
    while (zeros < fraction.size() && fraction[zeros] == '0') ++zeros;
    p = -static_cast<long long>(zeros);
  }
  long long exponent = 0;
  if (e_at != std::string_view::npos) {
    std::size_t i = e_at + 1;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    for (; i < number.size(); ++i)
      if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (number[i] - '0');
    if (negative) exponent = -exponent;
  }
  return p + exponent > 0;
}

}  // namespace

std::string JsonError::text() const {
  return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

std::string format_json_float(double value) {
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  if (value == 0.0) return out + "0.0";
  if (!std::isfinite(value)) return out + (std::isnan(value) ? "NaN" : "inf");

  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);

  // value = digits * 10^k, with 10^(kk-1) <= value < 10^kk
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// ---- positions ----------------------------------------------------------

JsonPosition JsonReader::position_of(std::size_t index) const {
  const std::string_view before = text_.substr(0, index);
  const auto last_newline = before.rfind('\n');
  const std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t lines = 1;
  for (std::size_t i = 0; i < start_of_line; ++i)
    if (before[i] == '\n') ++lines;
  return JsonPosition{lines, index - start_of_line, index};
}

JsonPosition JsonReader::position() const { return position_of(index_); }

JsonPosition JsonReader::peek_position() const { return peek_position_at(index_); }

JsonPosition JsonReader::peek_position_at(std::size_t offset) const {
  return position_of(std::min(text_.size(), offset + 1));
}

JsonError JsonReader::error(std::string message) const { return JsonError{std::move(message), position()}; }

JsonError JsonReader::peek_error(std::string message) const { return JsonError{std::move(message), peek_position()}; }

std::optional<char> JsonReader::peek_nonspace() {
  while (index_ < text_.size() && is_space(text_[index_])) ++index_;
  return peek();
}

// ---- scalars --------------------------------------------------------------

JsonStatus JsonReader::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return failed(error(std::string(eof_value)));
    const char c = text_[index_++];
    if (c != expected) return failed(error(std::string(expected_ident)));
  }
  return {};
}

JsonStatus JsonReader::read_null() {
  eat();
  return read_ident("ull");
}

JsonResult<bool> JsonReader::read_bool() {
  const bool value = peek() == 't';
  eat();
  if (auto st = read_ident(value ? "rue" : "alse"); !st) return failed(std::move(st.error()));
  return value;
}

JsonResult<std::uint16_t> JsonReader::read_hex4() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return failed(error(std::string(eof_string)));
  }
  std::uint16_t value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_digit_value(text_[index_ + static_cast<std::size_t>(i)]);
    if (h < 0) valid = false;
    value = static_cast<std::uint16_t>((value << 4) | (h & 0xF));
  }
  index_ += 4;
  if (!valid) return failed(error(std::string(invalid_escape)));
  return value;
}

JsonStatus JsonReader::read_escape(std::string& out) {
  if (index_ >= text_.size()) return failed(error(std::string(eof_string)));
  const char c = text_[index_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return failed(error(std::string(invalid_escape)));
  }
  auto first = read_hex4();
  if (!first) return failed(std::move(first.error()));
  const std::uint16_t n1 = *first;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return failed(error(std::string(lone_surrogate)));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  // A leading surrogate must be followed at once by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return failed(error(std::string(eof_string)));
    const char got = text_[index_++];
    if (got != expected) return failed(error(std::string(end_of_hex_escape)));
  }
  auto second = read_hex4();
  if (!second) return failed(std::move(second.error()));
  const std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return failed(error(std::string(lone_surrogate)));
  append_utf8(out, 0x10000u + ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)));
  return {};
}

JsonStatus JsonReader::read_string(std::string& out) {
  out.clear();
  eat();  // the opening quote
  std::size_t start = index_;
  for (;;) {
    while (index_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[index_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++index_;
    }
    if (index_ >= text_.size()) return failed(error(std::string(eof_string)));
    const auto b = static_cast<unsigned char>(text_[index_]);
    if (b < 0x20) {
      ++index_;
      return failed(error(std::string(control_character)));
    }
    // The raw run is copied only once it is known to be well-formed UTF-8.
    const std::string_view run = text_.substr(start, index_ - start);
    if (const std::size_t valid = valid_utf8_prefix(run); valid < run.size()) {
      index_ = start + valid + 1;
      return failed(error(std::string(invalid_code_point)));
    }
    out.append(run);
    ++index_;
    if (b == '"') return {};
    if (auto st = read_escape(out); !st) return st;
    start = index_;
  }
}

JsonStatus JsonReader::scan_number(bool& negative, bool& integral) {
  negative = false;
  integral = true;
  if (peek() == '-') {
    negative = true;
    eat();
  }
  const auto first = peek();
  if (!first) return failed(error(std::string(eof_value)));
  eat();
  if (*first == '0') {
    if (is_digit(peek())) return failed(peek_error(std::string(invalid_number)));
  } else if (*first >= '1' && *first <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return failed(error(std::string(invalid_number)));
  }
  if (peek() == '.') {
    integral = false;
    eat();
    if (!is_digit(peek()))
      return failed(peek_error(std::string(peek() ? invalid_number : eof_value)));
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    integral = false;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    const auto d = peek();
    if (!d) return failed(error(std::string(eof_value)));
    eat();
    if (!is_digit(d)) return failed(error(std::string(invalid_number)));
    while (is_digit(peek())) eat();
  }
  return {};
}

JsonResult<JsonNumber> JsonReader::read_number() {
  const std::size_t start = index_;
  bool negative = false, integral = true;
  if (auto st = scan_number(negative, integral); !st) return failed(std::move(st.error()));
  const std::string_view spelled = text_.substr(start, index_ - start);

  JsonNumber n;
  if (integral) {
    std::uint64_t magnitude = 0;
    const std::string_view digits = spelled.substr(negative ? 1 : 0);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc{}) {
      constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;  // of INT64_MIN
      if (!negative) {
        n.kind = JsonNumber::Kind::unsigned_integer;
        n.unsigned_value = magnitude;
        return n;
      }
      if (magnitude != 0 && magnitude <= min_magnitude) {
        n.kind = JsonNumber::Kind::negative_integer;
        n.signed_value = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(magnitude);
        return n;
      }
      // -0 and integers below the signed range are floating-point values.
    }
  }
  n.kind = JsonNumber::Kind::floating;
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(spelled.data(), spelled.data() + spelled.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (number_too_large(spelled)) return failed(error(std::string(number_out_of_range)));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc{} || ptr != spelled.data() + spelled.size() || !std::isfinite(value)) {
    return failed(error(std::string(number_out_of_range)));
  }
  n.float_value = value;
  return n;
}

// ---- containers -----------------------------------------------------------

JsonStatus JsonReader::take_level() {
  if (remaining_depth_ <= 1) return failed(peek_error(std::string(recursion_limit)));
  --remaining_depth_;
  eat();
  return {};
}

JsonStatus JsonReader::begin_array() { return take_level(); }

JsonStatus JsonReader::begin_object() { return take_level(); }

JsonResult<bool> JsonReader::next_element(bool& first) {
  const auto c = peek_nonspace();
  if (!c) return failed(peek_error(std::string(eof_list)));
  if (*c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') return failed(peek_error(std::string(expected_list_comma)));
  eat();
  const auto after = peek_nonspace();
  if (!after) return failed(peek_error(std::string(eof_value)));
  if (*after == ']') return failed(peek_error(std::string(trailing_comma)));
  return true;
}

JsonStatus JsonReader::end_array() {
  ++remaining_depth_;
  const auto c = peek_nonspace();
  if (!c) return failed(peek_error(std::string(eof_list)));
  if (*c == ']') {
    eat();
    return {};
  }
  if (*c == ',') {
    eat();
    const auto after = peek_nonspace();
    return failed(peek_error(std::string(after == ']' ? trailing_comma : trailing_characters)));
  }
  return failed(peek_error(std::string(trailing_characters)));
}

JsonResult<bool> JsonReader::next_key(bool& first, std::string& key) {
  auto c = peek_nonspace();
  if (!c) return failed(peek_error(std::string(eof_object)));
  if (*c == '}') return false;
  if (first) {
    first = false;
  } else if (*c == ',') {
    eat();
    c = peek_nonspace();
  } else {
    return failed(peek_error(std::string(expected_object_comma)));
  }
  if (!c) return failed(peek_error(std::string(eof_value)));
  if (*c == '"') {
    if (auto st = read_string(key); !st) return failed(std::move(st.error()));
    return true;
  }
  if (*c == '}') return failed(peek_error(std::string(trailing_comma)));
  return failed(peek_error(std::string(key_must_be_string)));
}

JsonStatus JsonReader::read_colon() {
  const auto c = peek_nonspace();
  if (!c) return failed(peek_error(std::string(eof_object)));
  if (*c != ':') return failed(peek_error(std::string(expected_colon)));
  eat();
  return {};
}

JsonStatus JsonReader::end_object() {
  ++remaining_depth_;
  const auto c = peek_nonspace();
  if (!c) return failed(peek_error(std::string(eof_object)));
  if (*c == '}') {
    eat();
    return {};
  }
  return failed(peek_error(std::string(*c == ',' ? trailing_comma : trailing_characters)));
}

JsonStatus JsonReader::end_variant_object() {
  ++remaining_depth_;
  const auto c = peek_nonspace();
  if (!c) return failed(error(std::string(eof_object)));
  if (*c != '}') return failed(error(std::string(expected_value)));
  eat();
  return {};
}

// ---- whole values -------------------------------------------------------

JsonStatus JsonReader::skip_value() {
  const auto c = peek_nonspace();
  if (!c) return failed(peek_error(std::string(eof_value)));
  switch (*c) {
    case 'n':
      return read_null();
    case 't':
    case 'f': {
      auto b = read_bool();
      if (!b) return failed(std::move(b.error()));
      return {};
    }
    case '"':
      return read_string(scratch_);
    case '[': {
      if (auto st = begin_array(); !st) return st;
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return failed(std::move(more.error()));
        if (!*more) break;
        if (auto st = skip_value(); !st) return st;
      }
      return end_array();
    }
    case '{': {
      if (auto st = begin_object(); !st) return st;
      bool first = true;
      for (;;) {
        auto more = next_key(first, scratch_);
        if (!more) return failed(std::move(more.error()));
        if (!*more) break;
        if (auto st = read_colon(); !st) return st;
        if (auto st = skip_value(); !st) return st;
      }
      return end_object();
    }
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) {
        // Only the form is checked: a value nobody reads may be too large
        // for a double.
        bool negative = false, integral = true;
        return scan_number(negative, integral);
      }
      return failed(peek_error(std::string(expected_value)));
  }
}

JsonStatus JsonReader::finish() {
  if (peek_nonspace()) return failed(peek_error(std::string(trailing_characters)));
  return {};
}

}  // namespace quarnel::common
