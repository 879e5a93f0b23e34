// UTF-8 checks for text taken from outside bytes (packet payloads, files).
//
// Validation follows RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF. The lossy conversion replaces each maximal invalid
// subsequence with U+FFFD, the Unicode-recommended practice, so the same
// bytes always give the same text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarnel::common {

bool valid_utf8(std::string_view bytes);

// Length of the valid UTF-8 prefix of `bytes`.
std::size_t valid_utf8_prefix(std::string_view bytes);

std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value (the caller has checked it
// is one: at most U+10FFFF and no surrogate).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace quarnel::common
