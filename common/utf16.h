// UTF-16 text handed over by operating-system interfaces (event properties,
// wide-character strings), turned into the UTF-8 the rest of the code keeps.
//
// Such text comes zero-terminated from a buffer we do not own, so the reader
// stops at the first zero unit or at a caller-given unit limit, whichever
// comes first, and never reads beyond it. Unlike the strict decoder of the
// protocol extractors, a damaged text is kept: each unpaired surrogate
// becomes U+FFFD, so a name with one bad unit still names something.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarnel::common {

// Number of units before the first zero unit, reading at most `max_units`
// (`max_units` when none of them is zero).
std::size_t utf16_bounded_length(const char16_t* text, std::size_t max_units);

// UTF-8 form of UTF-16 units; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// UTF-16 form of UTF-8 text; invalid bytes become U+FFFD first.
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace quarnel::common
