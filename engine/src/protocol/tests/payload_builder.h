// Builds test payloads byte by byte: integers in either byte order, texts,
// and BER elements with the length form chosen for their size; and runs the
// table of one extractor.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace quarnel::protocol::testing {

class Payload {
 public:
  Payload() = default;
  Payload(std::initializer_list<std::uint8_t> init) : b_(init) {}

  Payload& u8(std::uint8_t v) { b_.push_back(v); return *this; }
  Payload& be16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
  Payload& le16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Payload& be32(std::uint32_t v) { return be16(v >> 16).be16(v & 0xFFFF); }
  Payload& le32(std::uint32_t v) { return le16(v & 0xFFFF).le16(v >> 16); }
  Payload& str(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); return *this; }
  Payload& zeros(std::size_t n) { b_.insert(b_.end(), n, 0); return *this; }
  Payload& fill(std::size_t n, std::uint8_t v) { b_.insert(b_.end(), n, v); return *this; }
  Payload& raw(const Payload& other) { b_.insert(b_.end(), other.b_.begin(), other.b_.end()); return *this; }
  // Pads with zero bytes up to `size`.
  Payload& pad_to(std::size_t size) { if (b_.size() < size) b_.resize(size, 0); return *this; }
  Payload& set(std::size_t at, std::uint8_t v) { b_.at(at) = v; return *this; }
  // UTF-16LE of ASCII text.
  Payload& utf16(std::string_view s) { for (char c : s) le16(static_cast<std::uint8_t>(c)); return *this; }

  std::size_t size() const { return b_.size(); }
  common::ByteView view() const { return b_; }
  operator common::ByteView() const { return b_; }
  Payload first(std::size_t n) const { Payload p; p.b_.assign(b_.begin(), b_.begin() + static_cast<std::ptrdiff_t>(n)); return p; }
  const std::vector<std::uint8_t>& bytes() const { return b_; }

 private:
  std::vector<std::uint8_t> b_;
};

// A BER element: tag, definite length in its shortest form, content.
inline Payload ber(std::uint8_t tag, const Payload& content) {
  Payload p;
  p.u8(tag);
  const std::size_t n = content.size();
  if (n < 0x80) p.u8(static_cast<std::uint8_t>(n));
  else if (n < 0x100) p.u8(0x81).u8(static_cast<std::uint8_t>(n));
  else p.u8(0x82).be16(static_cast<std::uint16_t>(n));
  return p.raw(content);
}
inline Payload ber(std::uint8_t tag, std::string_view text) { return ber(tag, Payload().str(text)); }

inline Payload text(std::string_view s) { return Payload().str(s); }

// One row of an extractor's table: a named payload and the text expected.
struct ExtractCase {
  const char* what;
  Payload bytes;
  std::optional<std::string> expected;
};

inline void run_table(const std::function<std::optional<std::string>(common::ByteView)>& extract,
                      const std::vector<ExtractCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(extract(c.bytes), c.expected) << c.what;
}

}  // namespace quarnel::protocol::testing
