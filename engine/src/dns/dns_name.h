// DNS domain names, held in uncompressed wire form.
//
// A name is stored as the label sequence the wire carries ("\x07example\x03com\x00"),
// never compressed, so comparing, hashing and re-encoding need no parsing. The
// text form used everywhere a name is shown or keyed (query log, cache key,
// log lines) is the presentation form of RFC 1035 section 5.1: labels joined
// by dots with the final root dot ("example.com.", the root alone is "."); a
// dot or backslash inside a label is escaped with a backslash and every byte
// outside printable ASCII as \DDD. Because non-ASCII bytes are always escaped,
// the text form is pure ASCII and its full Unicode lower-casing equals the
// ASCII one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quarnel::dns {

inline constexpr std::size_t kMaxNameWireLength = 255;
inline constexpr std::size_t kMaxLabelLength = 63;

class Name {
 public:
  // The root name.
  Name() : wire_(1, '\0') {}

  // From presentation text; the final dot is optional ("example.com" and
  // "example.com." are the same name). Escapes \X and \DDD are understood.
  static common::Result<Name> from_text(std::string_view text);

  // From an uncompressed wire label sequence that the caller has already
  // checked (the codec does). Not for outside input.
  static Name from_wire_trusted(std::string_view wire) { return Name(std::string(wire)); }

  std::string_view wire() const noexcept { return wire_; }
  bool is_root() const noexcept { return wire_.size() == 1; }

  // Presentation text with the final dot.
  std::string to_text() const;
  void append_text(std::string& out) const;

  // Letter case is ignored, as DNS compares names.
  bool equals_ignore_case(const Name& other) const noexcept;
  // Byte-exact comparison (letter case kept, as the wire had it).
  bool operator==(const Name& other) const noexcept = default;

 private:
  explicit Name(std::string wire) : wire_(std::move(wire)) {}
  std::string wire_;
};

// ASCII lower-casing of a wire name into `out` (which must hold wire.size()
// bytes); lengths bytes are below 64 and never letters, so they pass unchanged.
void lowercase_wire(std::string_view wire, char* out) noexcept;
// Two wire names compared as DNS compares them, ignoring ASCII letter case.
bool wire_equals_ignore_case(std::string_view a, std::string_view b) noexcept;

}  // namespace quarnel::dns
