#include "dns/dns_name.h"

#include <cstring>

#include <fmt/core.h>

#include "common/ascii.h"

namespace quarnel::dns {

using common::ascii_lower;

common::Result<Name> Name::from_text(std::string_view text) {
  if (text.empty()) return common::fail("empty domain name");
  if (text == ".") return Name();
  std::string wire;
  wire.reserve(text.size() + 2);
  std::string label;
  auto close_label = [&]() -> common::Result<void> {
    if (label.empty()) return common::fail(fmt::format("empty label in domain name \"{}\"", text));
    if (label.size() > kMaxLabelLength)
      return common::fail(fmt::format("label longer than {} bytes in domain name \"{}\"", kMaxLabelLength, text));
    wire.push_back(static_cast<char>(label.size()));
    wire += label;
    label.clear();
    return {};
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '.') {
      if (auto r = close_label(); !r) return std::unexpected(r.error());
      ++i;
      if (i == text.size()) break;  // the final root dot
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return common::fail(fmt::format("dangling escape in domain name \"{}\"", text));
      char n = text[i + 1];
      if (n >= '0' && n <= '9') {
        if (i + 4 > text.size()) return common::fail(fmt::format("short \\DDD escape in domain name \"{}\"", text));
        int v = 0;
        for (std::size_t k = 1; k <= 3; ++k) {
          char d = text[i + k];
          if (d < '0' || d > '9') return common::fail(fmt::format("bad \\DDD escape in domain name \"{}\"", text));
          v = v * 10 + (d - '0');
        }
        if (v > 255) return common::fail(fmt::format("bad \\DDD escape in domain name \"{}\"", text));
        label.push_back(static_cast<char>(v));
        i += 4;
      } else {
        label.push_back(n);
        i += 2;
      }
      continue;
    }
    label.push_back(c);
    ++i;
  }
  if (!label.empty()) {
    if (auto r = close_label(); !r) return std::unexpected(r.error());
  }
  wire.push_back('\0');
  if (wire.size() > kMaxNameWireLength)
    return common::fail(fmt::format("domain name \"{}\" is longer than {} bytes", text, kMaxNameWireLength));
  return Name(std::move(wire));
}

void Name::append_text(std::string& out) const {
  if (is_root()) {
    out.push_back('.');
    return;
  }
  std::size_t p = 0;
  while (p < wire_.size()) {
    auto len = static_cast<std::uint8_t>(wire_[p]);
    if (len == 0) break;
    for (std::size_t k = 1; k <= len; ++k) {
      auto b = static_cast<std::uint8_t>(wire_[p + k]);
      if (b == '.' || b == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(b));
      } else if (b > 0x20 && b < 0x7f) {
        out.push_back(static_cast<char>(b));
      } else {
        char buf[5] = {'\\', static_cast<char>('0' + b / 100), static_cast<char>('0' + (b / 10) % 10),
                       static_cast<char>('0' + b % 10), 0};
        out.append(buf, 4);
      }
    }
    out.push_back('.');
    p += 1 + len;
  }
}

std::string Name::to_text() const {
  std::string out;
  out.reserve(wire_.size() + 1);
  append_text(out);
  return out;
}

bool Name::equals_ignore_case(const Name& other) const noexcept {
  return wire_equals_ignore_case(wire_, other.wire_);
}

namespace {

// Eight bytes at a time, as the receive loop compares and keys every cached
// name it answers: a byte loop spent more than the lookup itself.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;

// The word with its ASCII capitals lower-cased and every other byte (non-ASCII
// ones included) unchanged. No byte's sums carry into the next: a byte's low
// seven bits plus 0x3F stay below 0x100.
constexpr std::uint64_t ascii_lower_word(std::uint64_t x) noexcept {
  const std::uint64_t low7 = x & (0x7F * kOnes);
  const std::uint64_t at_least_a = low7 + (0x80 - 'A') * kOnes;  // high bit: low7 >= 'A'
  const std::uint64_t above_z = low7 + (0x7F - 'Z') * kOnes;     // high bit: low7 > 'Z'
  const std::uint64_t capital = at_least_a & ~above_z & ~x & (0x80 * kOnes);
  return x | (capital >> 2);  // 0x80 >> 2 = 0x20, the case bit
}

std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The last `n` (< 8) bytes as a word, zero above them.
std::uint64_t load_tail(const char* p, std::size_t n) noexcept {
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

}  // namespace

bool wire_equals_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t x = load_word(a.data() + i);
    const std::uint64_t y = load_word(b.data() + i);
    if (x != y && ascii_lower_word(x) != ascii_lower_word(y)) return false;
  }
  if (i == n) return true;
  const std::uint64_t x = load_tail(a.data() + i, n - i);
  const std::uint64_t y = load_tail(b.data() + i, n - i);
  return x == y || ascii_lower_word(x) == ascii_lower_word(y);
}

void lowercase_wire(std::string_view wire, char* out) noexcept {
  const std::size_t n = wire.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = ascii_lower_word(load_word(wire.data() + i));
    std::memcpy(out + i, &w, sizeof w);
  }
  if (i == n) return;
  const std::uint64_t w = ascii_lower_word(load_tail(wire.data() + i, n - i));
  std::memcpy(out + i, &w, n - i);
}

}  // namespace quarnel::dns
