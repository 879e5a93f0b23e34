#include "crypto/pq/pq_error.h"

#include <fmt/format.h>

namespace quarnel::crypto::pq {

std::string describe(const PqError& e) {
  switch (e.code) {
    case PqErrc::InvalidLength:
      return fmt::format("invalid length (expected {}, got {})", e.expected, e.actual);
    case PqErrc::InvalidEncoding: return "value out of range in encoded key or signature";
    case PqErrc::PublicKeyHashMismatch: return "public-key hash in private key does not match";
    case PqErrc::InconsistentKey: return "private key parts do not belong together";
    case PqErrc::ContextTooLong: return "context string exceeds 255 bytes";
    case PqErrc::VerificationFailed: return "signature verification failed";
    case PqErrc::RandomUnavailable: return "random source unavailable";
    case PqErrc::SigningFailed: return "signing failed";
  }
  return "unknown post-quantum error";
}

common::Error to_error(const PqError& e) { return common::Error(describe(e)); }

}  // namespace quarnel::crypto::pq
