#include "dns/dns_name.h"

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

bool wire_equals_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

void lowercase_wire(std::string_view wire, char* out) noexcept {
  for (std::size_t i = 0; i < wire.size(); ++i) out[i] = ascii_lower(wire[i]);
}

}  // namespace quarnel::dns
