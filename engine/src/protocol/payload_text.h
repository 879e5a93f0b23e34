// Small bounded readers shared by the payload extractors.
//
// Every extractor reads outside bytes that may be truncated, foreign or
// hostile, so the primitives here never read past the view they are given:
// integer reads take an offset the caller has already checked, searches and
// line splits return positions inside the view, and the text checks say yes
// or no rather than cleaning anything up. A text that breaks its byte-range
// rule is absent, never repaired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "common/bytes.h"
#include "common/utf8.h"
#include "protocol/wire_read.h"

namespace quarnel::protocol {

using common::ByteView;

inline constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// Printable bytes are 0x20 to 0x7E; visible bytes exclude the space.
constexpr bool is_printable_byte(std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }
constexpr bool is_visible_byte(std::uint8_t b) { return b >= 0x21 && b <= 0x7E; }

bool all_printable(ByteView b);
bool all_visible(ByteView b);

// The bytes as text when their count is within [min_len, max_len] and every
// byte is printable (or visible); otherwise nothing.
std::optional<std::string> printable_text(ByteView b, std::size_t min_len, std::size_t max_len);
std::optional<std::string> visible_text(ByteView b, std::size_t min_len, std::size_t max_len);

inline std::string_view as_text(ByteView b) { return common::as_chars(b); }

inline bool valid_utf8(ByteView b) { return common::valid_utf8(as_text(b)); }

// Trims only tab, line feed, form feed, carriage return and space (Unicode
// white-space trimming is common::trim_unicode_space).
using common::trim_ascii_space;

inline bool starts_with(ByteView b, std::string_view prefix) { return as_text(b).starts_with(prefix); }

// Position of the first `needle` at or after `from`, or kNotFound.
std::size_t find_bytes(ByteView hay, std::string_view needle, std::size_t from = 0);
// The same, comparing ASCII letters without regard to case.
std::size_t find_bytes_icase(ByteView hay, std::string_view needle, std::size_t from = 0);
// Position of the first byte equal to one of `set`, or kNotFound.
std::size_t find_any(ByteView hay, std::string_view set, std::size_t from = 0);

bool equals_icase(ByteView b, std::string_view text);

// Splits text into lines at line feeds; a carriage return at the end of a
// line is not part of it, and a final line feed does not start an empty line.
class LineReader {
 public:
  explicit LineReader(ByteView b) : data_(b) {}
  std::optional<ByteView> next();

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// The bytes before the first carriage return or line feed (all of `b` when
// there is none).
ByteView first_line_crlf(ByteView b);

}  // namespace quarnel::protocol
