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
#include <vector>

namespace quarnel::common {

bool valid_utf8(std::string_view bytes);

// Length of the valid UTF-8 prefix of `bytes`.
std::size_t valid_utf8_prefix(std::string_view bytes);

std::string utf8_lossy(std::string_view bytes);
// Why `bytes` is not UTF-8, in the words of the usual validator:
// "invalid utf-8 sequence of N bytes from index I" (N the length of the
// invalid sequence, 1 to 3) or "incomplete utf-8 byte sequence from index I"
// when the text ends inside a sequence. Empty for valid text.
std::string utf8_error_text(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar value (the caller has checked it
// is one: at most U+10FFFF and no surrogate).
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property (tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t cp);

// Trims Unicode white space from valid UTF-8 text: both ends, or the start
// only. Bytes that are not valid UTF-8 stop the trimming where they stand.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_start(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);

// Characters (Unicode scalar values) in `text`, the width unit of text
// tables; each invalid sequence counts as one, as its U+FFFD would.
std::size_t count_chars(std::string_view text);
// The first `max_chars` characters of `text` (counted as count_chars does),
// never cut inside a character.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// Text for a log line: control characters (C0 but tab, DEL, C1) and bytes
// that are not UTF-8 are written as escapes, so that outside text (a file's
// line, a name, a path) can neither move the terminal's cursor (CR, ESC
// sequences), cut the line (NUL) nor forge a line of its own. "\r", "\n",
// "\0", "\e"; other C0 controls and DEL "\x1F"; C1 controls "\u{85}"; a byte
// that is not UTF-8 "\xFF". Line feeds stay when `keep_line_feeds` (a report
// of several lines logged as one message).
std::string escape_control_bytes(std::string_view text, bool keep_line_feeds = false);

// One unit of `text` at `i` for escape_control_bytes: the byte length of the
// character (or of one invalid byte) and its escape, empty when it is shown
// as it is.
struct EscapedUnit {
  std::size_t length = 1;
  std::size_t escape_length = 0;
  char buffer[8] = {};
  std::string_view escape() const { return {buffer, escape_length}; }
};
EscapedUnit escape_unit_at(std::string_view text, std::size_t i, bool keep_line_feeds = false);

// The part of an outside value that an error text quotes: the whole value
// when it is at most `max_bytes` long, else its first `max_bytes` bytes, cut
// back to the start of a UTF-8 sequence, followed by "…". An error reply
// that echoed a 10 MB value would cost the reply, the log and the screen
// that much; 128 bytes still show the operator what was sent.
inline constexpr std::size_t kQuotedValueMaxBytes = 128;
std::string quoted_excerpt(std::string_view text, std::size_t max_bytes = kQuotedValueMaxBytes);
// The words of `text` between runs of Unicode white space (no empty words).
// Bytes that are not valid UTF-8 never split a word.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace quarnel::common
