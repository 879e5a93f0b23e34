// Base64 and hex codecs.
//
// Decoding is strict because these texts carry signatures and keys: the
// standard alphabet must have canonical '=' padding, no whitespace or other
// stray characters, and zero unused bits in its last character, so that one
// byte string has exactly one accepted text. The URL-safe form is unpadded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"

namespace quarnel::common {

std::string base64_encode(std::span<const std::uint8_t> data);
Result<Bytes> base64_decode(std::string_view text);

// RFC 4648 section 5 alphabet ('-', '_'), no padding on output or input.
std::string base64url_encode(std::span<const std::uint8_t> data);
Result<Bytes> base64url_decode(std::string_view text);

// Lower-case hex; decoding accepts either case and refuses odd lengths.
std::string hex_encode(std::span<const std::uint8_t> data);
// Appends two lower-case hex digits per byte, high nibble first.
void hex_encode_into(std::string& out, std::span<const std::uint8_t> data);
Result<Bytes> hex_decode(std::string_view text);

}  // namespace quarnel::common
