// Errors of the post-quantum primitives.
//
// The primitives report a small closed set of failures, each with the sizes
// involved where a length was wrong, so that callers in the signed-store and
// identity code can map them onto their own error variants without parsing
// texts. `to_error` turns one into the project-wide Error for everything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "common/result.h"

namespace quarnel::crypto::pq {

enum class PqErrc : std::uint8_t {
  InvalidLength,         // input of the wrong size (expected/actual filled in)
  InvalidEncoding,       // a coefficient or field outside its allowed range
  PublicKeyHashMismatch, // the hash of the public key stored in a private key does not match
  InconsistentKey,       // the parts of a private key do not belong together
  ContextTooLong,        // context string longer than 255 bytes
  VerificationFailed,    // signature does not verify
  RandomUnavailable,     // the operating system's random source failed
  SigningFailed,         // signing gave up (rejection loop exhausted, bad key for the set)
};

struct PqError {
  PqErrc code;
  std::size_t expected = 0;
  std::size_t actual = 0;

  bool operator==(const PqError&) const = default;
};

template <typename T>
using PqResult = std::expected<T, PqError>;

inline std::unexpected<PqError> pq_fail(PqErrc code, std::size_t expected = 0, std::size_t actual = 0) {
  return std::unexpected<PqError>(PqError{code, expected, actual});
}

// Checks a length, giving InvalidLength with both sizes when it differs.
inline PqResult<void> check_length(std::size_t expected, std::size_t actual) {
  if (expected != actual) return pq_fail(PqErrc::InvalidLength, expected, actual);
  return {};
}

// Readable text, e.g. "invalid length (expected 1952, got 1951)".
std::string describe(const PqError& e);
common::Error to_error(const PqError& e);

}  // namespace quarnel::crypto::pq
