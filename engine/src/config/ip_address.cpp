#include "config/ip_address.h"

#include <fmt/format.h>

#include "common/ascii.h"

namespace quarnel::config {

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress out;
  out.family = Family::V4;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) {
  IpAddress out;
  out.family = Family::V6;
  out.bytes = octets;
  return out;
}

IpAddress IpAddress::v6_groups(const std::array<std::uint16_t, 8>& groups) {
  IpAddress out;
  out.family = Family::V6;
  for (std::size_t i = 0; i < 8; ++i) {
    out.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return out;
}

namespace {

// A forward cursor over the text; every parse step either consumes what it
// accepts or leaves the position where it was.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos + ahead < text.size() ? text[pos + ahead] : '\0';
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One to three decimal digits, at most 255, no leading zero except "0" itself.
std::optional<std::uint8_t> read_v4_octet(Cursor& c) {
  const std::size_t start = c.pos;
  unsigned value = 0;
  std::size_t digits = 0;
  while (digits < 3 && is_digit(c.peek())) {
    value = value * 10 + static_cast<unsigned>(c.peek() - '0');
    ++c.pos;
    ++digits;
  }
  if (digits == 0 || value > 255 || (digits > 1 && c.text[start] == '0') || is_digit(c.peek())) {
    c.pos = start;
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<std::array<std::uint8_t, 4>> read_v4(Cursor& c) {
  const std::size_t start = c.pos;
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (c.peek() != '.') {
        c.pos = start;
        return std::nullopt;
      }
      ++c.pos;
    }
    auto octet = read_v4_octet(c);
    if (!octet) {
      c.pos = start;
      return std::nullopt;
    }
    out[i] = *octet;
  }
  return out;
}

// One to four hexadecimal digits.
std::optional<std::uint16_t> read_v6_group(Cursor& c) {
  const std::size_t start = c.pos;
  unsigned value = 0;
  std::size_t digits = 0;
  while (digits < 4 && common::hex_digit_value(c.peek()) >= 0) {
    value = value * 16 + static_cast<unsigned>(common::hex_digit_value(c.peek()));
    ++c.pos;
    ++digits;
  }
  if (digits == 0 || common::hex_digit_value(c.peek()) >= 0) {
    c.pos = start;
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Reads up to `limit` groups separated by single colons into `out`; a trailing
// dotted IPv4 address counts as two groups and ends the sequence. Returns the
// number of groups read. A separator is consumed only when a group follows it,
// so a "::" after the groups is left for the caller.
std::size_t read_v6_groups(Cursor& c, std::uint16_t* out, std::size_t limit) {
  std::size_t count = 0;
  while (count < limit) {
    const std::size_t before = c.pos;
    if (count > 0) {
      if (c.peek() != ':' || c.peek(1) == ':') break;
      ++c.pos;
    }
    // An embedded IPv4 address may stand only where two groups still fit.
    if (count + 2 <= limit) {
      Cursor probe = c;
      if (auto v4 = read_v4(probe); v4 && (probe.at_end() || probe.peek() != ':')) {
        c = probe;
        out[count++] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
        out[count++] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
        return count;
      }
    }
    auto group = read_v6_group(c);
    if (!group) {
      c.pos = before;
      break;
    }
    out[count++] = *group;
  }
  return count;
}

std::optional<IpAddress> read_v6(Cursor& c) {
  std::array<std::uint16_t, 8> head{};
  const std::size_t head_len = read_v6_groups(c, head.data(), 8);
  if (head_len == 8) return IpAddress::v6_groups(head);
  // Fewer than eight groups: a "::" must stand for the missing ones (at
  // least one group), followed by at most 7 - head_len further groups.
  if (c.peek() != ':' || c.peek(1) != ':') return std::nullopt;
  c.pos += 2;
  std::array<std::uint16_t, 8> tail{};
  const std::size_t tail_len = read_v6_groups(c, tail.data(), 7 - head_len);
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < head_len; ++i) groups[i] = head[i];
  for (std::size_t i = 0; i < tail_len; ++i) groups[8 - tail_len + i] = tail[i];
  return IpAddress::v6_groups(groups);
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  {
    Cursor c{text};
    if (auto v4 = read_v4(c); v4 && c.at_end()) {
      return IpAddress::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    }
  }
  Cursor c{text};
  auto v6 = read_v6(c);
  if (!v6 || !c.at_end()) return std::nullopt;
  return v6;
}

std::string format_ip_address(const IpAddress& address) {
  const auto& b = address.bytes;
  if (address.is_v4()) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);

  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (std::size_t i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);

  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  }
  // The longest run of two or more zero groups, the first one on a tie.
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = 8;

  std::string out;
  out.reserve(39);
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
  }
  return out;
}

}  // namespace quarnel::config
