// Secret fields of the stores at rest: the authentication header of a
// webhook and the token of a custom feed are kept as lower-case hexadecimal
// text (two digits per byte) of a blob protected for the current user
// (os/secret_protect.h, the stand-in for the Windows data-protection calls).
//
// Decoding gives the secret or nothing: an odd length, an empty text, a pair
// that is not hexadecimal, a blob that does not open for this user or a
// secret that is not UTF-8 all give nothing, and the caller decides what to
// keep. Neither direction logs the secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarnel::state {

// The stored form of `secret`; nothing when it cannot be protected (the
// caller must then not store the secret in clear).
std::optional<std::string> dpapi_protect(std::string_view secret);

std::optional<std::string> dpapi_unprotect(std::string_view stored);

}  // namespace quarnel::state
