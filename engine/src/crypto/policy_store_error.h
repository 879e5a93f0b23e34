// Errors of the signed-store layer.
//
// PolicyStoreError is what the ML-DSA operations of the stores report; the
// variants and their texts are shown to operators (and by name in the
// post-quantum self-test), so they are a closed list with fixed wording.
// StoreSigningError is what writing a sidecar reports: a crypto failure, an
// operating-system failure or a serialisation failure, each with its cause,
// whose display text the store writers put into their warnings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quarnel::crypto {

enum class PolicyStoreError : std::uint8_t {
  KeyGeneration,
  Signing,
  Verification,
  InvalidVerifyingKey,
  ContextTooLong,
};

// "key generation failed", "signing failed", ...
std::string_view policy_store_error_text(PolicyStoreError e);
// "KeyGeneration", "Signing", ...
std::string_view policy_store_error_name(PolicyStoreError e);

struct StoreSigningError {
  enum class Kind : std::uint8_t { Crypto, Io, Serialize };

  Kind kind = Kind::Io;
  PolicyStoreError crypto = PolicyStoreError::Signing;  // for Crypto
  common::Error cause;                                  // for Io and Serialize

  static StoreSigningError from_crypto(PolicyStoreError e) { return {Kind::Crypto, e, {}}; }
  static StoreSigningError from_io(common::Error e) { return {Kind::Io, PolicyStoreError::Signing, std::move(e)}; }
  static StoreSigningError from_serialize(common::Error e) {
    return {Kind::Serialize, PolicyStoreError::Signing, std::move(e)};
  }

  // "ML-DSA crypto error: signing failed", "io error: <system text>",
  // "sidecar serialize error: <writer text>".
  std::string text() const;
  // The same text as a project-wide error, with the cause's error number.
  common::Error to_error() const;
};

}  // namespace quarnel::crypto
