#include "state/secret_text.h"

#include <openssl/crypto.h>

#include "common/base64.h"
#include "common/utf8.h"
#include "os/secret_protect.h"

namespace quarnel::state {

std::optional<std::string> dpapi_protect(std::string_view secret) {
  auto blob = os::protect_data(common::as_bytes(secret));
  if (!blob) return std::nullopt;
  return common::hex_encode(*blob);
}

std::optional<std::string> dpapi_unprotect(std::string_view stored) {
  if (stored.empty() || stored.size() % 2 != 0) return std::nullopt;
  auto blob = common::hex_decode(stored);
  if (!blob) return std::nullopt;
  auto plain = os::unprotect_data(*blob);
  if (!plain) return std::nullopt;
  std::string secret(common::as_chars(*plain));
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!common::valid_utf8(secret)) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return std::nullopt;
  }
  return secret;
}

}  // namespace quarnel::state
