#include "crypto/policy_store_error.h"

#include <fmt/core.h>

namespace quarnel::crypto {

std::string_view policy_store_error_text(PolicyStoreError e) {
  switch (e) {
    case PolicyStoreError::KeyGeneration: return "key generation failed";
    case PolicyStoreError::Signing: return "signing failed";
    case PolicyStoreError::Verification: return "signature verification failed";
    case PolicyStoreError::InvalidVerifyingKey: return "invalid verifying key bytes";
    case PolicyStoreError::ContextTooLong: return "context string exceeds 255 bytes";
  }
  return "signing failed";
}

std::string_view policy_store_error_name(PolicyStoreError e) {
  switch (e) {
    case PolicyStoreError::KeyGeneration: return "KeyGeneration";
    case PolicyStoreError::Signing: return "Signing";
    case PolicyStoreError::Verification: return "Verification";
    case PolicyStoreError::InvalidVerifyingKey: return "InvalidVerifyingKey";
    case PolicyStoreError::ContextTooLong: return "ContextTooLong";
  }
  return "Signing";
}

std::string StoreSigningError::text() const {
  switch (kind) {
    case Kind::Crypto: return fmt::format("ML-DSA crypto error: {}", policy_store_error_text(crypto));
    case Kind::Io: return fmt::format("io error: {}", cause.full_text());
    case Kind::Serialize: return fmt::format("sidecar serialize error: {}", cause.full_text());
  }
  return {};
}

common::Error StoreSigningError::to_error() const {
  return common::Error(text(), kind == Kind::Crypto ? 0 : cause.os_code);
}

}  // namespace quarnel::crypto
