#include "common/typed_read.h"

#include "common/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

namespace quarnel::common {

std::string ReadError::key_path() const {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += '.';
    out += k;
  }
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; the input is valid UTF-8 by the time a
// reader holds it, but stay safe on anything.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

// Plain decimal (never an exponent) of the shortest digits that read back
// as the same double, with ".0" kept on whole numbers.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  int exp = std::stoi(sci.substr(e + 1));
  // value = 0.d1d2d3... * 10^(exp+1)
  int point = exp + 1;  // digits before the decimal point
  std::string intpart, frac;
  if (point <= 0) {
    intpart = "0";
    frac = std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    intpart = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    intpart = digits.substr(0, static_cast<std::size_t>(point));
    frac = digits.substr(static_cast<std::size_t>(point));
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out += intpart;
  out += '.';
  out += frac.empty() ? "0" : frac;
  return out;
}

}  // namespace

std::string describe_string(std::string_view whole) {
  // Only a bounded prefix of an outside value is quoted back.
  const std::string excerpt = quoted_excerpt(whole);
  const std::string_view text = excerpt;
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string describe_integer(Integer value) {
  return fmt::format("integer `{}{}`", value.negative && value.magnitude != 0 ? "-" : "", value.magnitude);
}

std::string describe_float(double value) { return "floating point `" + float_text(value) + "`"; }

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string missing_field_message(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field_message(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string unknown_variant_message(std::string_view whole_name, std::span<const std::string_view> names) {
  const std::string excerpt = quoted_excerpt(whole_name);
  const std::string_view name = excerpt;
  std::string out = fmt::format("unknown variant `{}`, expected ", name);
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  if (names.size() == 1) return out + fmt::format("`{}`", names[0]);
  if (names.size() == 2) return out + fmt::format("`{}` or `{}`", names[0], names[1]);
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

ReadStatus read_string_value(ValueSource& s, std::string& out) {
  if (s.kind() != ValueKind::string) return read_fail(s.error(invalid_type_message(s.describe(), "a string")));
  auto v = s.take_string();
  if (!v) return read_fail(std::move(v.error()));
  out = std::move(*v);
  return {};
}

ReadStatus read_bool_value(ValueSource& s, bool& out) {
  if (s.kind() != ValueKind::boolean) return read_fail(s.error(invalid_type_message(s.describe(), "a boolean")));
  auto v = s.take_bool();
  if (!v) return read_fail(std::move(v.error()));
  out = *v;
  return {};
}

ReadStatus read_f64_value(ValueSource& s, double& out) {
  switch (s.kind()) {
    case ValueKind::floating: {
      auto v = s.take_float();
      if (!v) return read_fail(std::move(v.error()));
      out = *v;
      return {};
    }
    case ValueKind::integer: {
      auto v = s.take_integer();
      if (!v) return read_fail(std::move(v.error()));
      out = v->negative ? -static_cast<double>(v->magnitude) : static_cast<double>(v->magnitude);
      return {};
    }
    default:
      return read_fail(s.error(invalid_type_message(s.describe(), "f64")));
  }
}

ReadStatus read_integer_value(ValueSource& s, Integer& out, Integer min, Integer max, std::string_view expected) {
  if (s.kind() != ValueKind::integer) return read_fail(s.error(invalid_type_message(s.describe(), expected)));
  auto v = s.take_integer();
  if (!v) return read_fail(std::move(v.error()));
  const Integer& x = *v;
  auto less = [](const Integer& a, const Integer& b) {
    if (a.negative != b.negative) return a.negative && !(a.magnitude == 0 && b.magnitude == 0);
    return a.negative ? a.magnitude > b.magnitude : a.magnitude < b.magnitude;
  };
  if (less(x, min) || less(max, x)) return read_fail(s.error(invalid_value_message(describe_integer(x), expected)));
  out = x;
  return {};
}

void unwritable_field(std::string_view record, std::string_view key) {
  std::fprintf(stderr, "record %.*s: field `%.*s` has no writer\n", static_cast<int>(record.size()), record.data(),
               static_cast<int>(key.size()), key.data());
  std::abort();
}

// ---- records -------------------------------------------------------------

RecordSpecCore::RecordSpecCore(std::string_view name) : name_(name), expected_("struct " + std::string(name)) {}
RecordSpecCore::RecordSpecCore(const RecordSpecCore& other) = default;
RecordSpecCore& RecordSpecCore::operator=(const RecordSpecCore& other) = default;
RecordSpecCore::~RecordSpecCore() = default;

std::optional<std::size_t> RecordSpecCore::find(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::string RecordSpecCore::array_expected() const {
  return expected_ + " with " + std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements");
}

std::string RecordSpecCore::length_message(std::size_t length) const {
  return invalid_length_message(length, array_expected());
}

void RecordSpecCore::add(Field field) {
  const std::string_view key = field.key;
  fields_.push_back(std::move(field));
  index_.emplace(key, fields_.size() - 1);
  // Kept sorted as fields are declared, so a sorted write costs no more
  // than a declared one.
  auto at = std::upper_bound(sorted_.begin(), sorted_.end(), key,
                             [&](std::string_view k, std::size_t i) { return k < fields_[i].key; });
  sorted_.insert(at, fields_.size() - 1);
}

void RecordSpecCore::set_last_omit(Omit omit) { fields_.back().omit = omit; }

}  // namespace quarnel::common
