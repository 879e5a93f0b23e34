// Small text helpers for protocol fields taken from payload bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/ascii.h"

namespace quarnel::protocol {

using common::ascii_lower;
using common::ascii_lowercase;
using common::eq_ignore_case;

// Number of code points in valid UTF-8 text, and its first `n` code points.
std::size_t utf8_char_count(std::string_view s);
std::string utf8_prefix_chars(std::string_view s, std::size_t n);

}  // namespace quarnel::protocol
