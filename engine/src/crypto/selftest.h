// Post-quantum self-test: each primitive the engine relies on, exercised once
// with fresh keys and fixed inputs before it is trusted.
//
// Five checks, in order: ML-KEM-768 encapsulation round trip, ML-DSA-65 sign
// and verify, SLH-DSA-SHA2-128s sign and verify, HKDF-SHA-256 domain
// separation, AES-256-GCM round trip. Each check stops at its first failing
// step and says which step and why (errors in their variant-name form); a
// failure never stops the later checks and never fails the run as a whole:
// the caller reads the report and decides (the start-up logs and goes on).
//
// The primitives are reached through a table of functions so that tests can
// break one step and read the report a real fault would give; the engine
// always runs the real table. The SLH-DSA check signs once, which takes a
// good fraction of a second: the start-up runs the self-test once, and the
// status command keeps its first report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "crypto/identity.h"
#include "crypto/policy_store_error.h"
#include "crypto/pq/ml_dsa.h"
#include "crypto/pq/ml_kem.h"
#include "crypto/pq/secure_bytes.h"
#include "crypto/pq/slh_dsa.h"

namespace quarnel::crypto {

// The library behind the KEM and DSA primitives, and the one behind SLH-DSA.
inline constexpr std::string_view kPqcProvider = "quarnel-pq (ML-KEM,ML-DSA) and quarnel-pq (SLH-DSA)";

struct PrimitiveOutcome {
  std::string name;
  std::uint64_t elapsed_us = 0;  // monotonic microseconds spent on the check
  std::string detail;
  bool passed = false;

  bool operator==(const PrimitiveOutcome&) const = default;
};

struct PqcSelfTestReport {
  std::uint64_t elapsed_us = 0;  // monotonic microseconds for the whole run
  std::vector<PrimitiveOutcome> outcomes;  // always five, in check order
  std::string provider;
  std::uint64_t completed_at = 0;  // wall-clock seconds since 1970 (0 before it)
  std::uint64_t passed_count = 0;
  std::uint64_t failed_count = 0;
  bool all_passed = false;
};

// ---- the errors the checks name ---------------------------------------------

struct KemError {
  enum class Kind : std::uint8_t {
    KeyGeneration,
    Encapsulation,
    Decapsulation,
    InvalidEncapsulationKey,
    InvalidCiphertext,
    Serialization,
  };
  Kind kind = Kind::Encapsulation;
  std::size_t expected = 0;  // the two length variants
  std::size_t actual = 0;
};
// "KeyGeneration", "InvalidEncapsulationKey { expected: 1184, actual: 1183 }", ...
std::string kem_error_name(const KemError& e);

struct HkdfError {
  enum class Kind : std::uint8_t { Extract, Expand, InvalidOutputLength };
  Kind kind = Kind::Expand;
  std::size_t requested = 0;  // Expand
};
// "Extract", "Expand { requested: 32 }", "InvalidOutputLength".
std::string hkdf_error_name(const HkdfError& e);

// The AEAD reports no more than that it failed; its name is "Error".
struct AeadError {};
inline constexpr std::string_view kAeadErrorName = "Error";

// ---- primitives ------------------------------------------------------------------

// HKDF-SHA-256 (RFC 5869) with a salt of 32 zero bytes, the label as info and
// 32 bytes of output; the intermediate key is wiped.
std::expected<pq::SecureBytes, HkdfError> hkdf_sha256_derive_32(common::ByteView ikm, std::string_view label);

inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;
// AES-256-GCM without associated data: ciphertext followed by the 16-byte tag.
std::expected<common::Bytes, AeadError> aes_256_gcm_seal(common::ByteView key, common::ByteView nonce,
                                                         common::ByteView plaintext);
std::expected<pq::SecureBytes, AeadError> aes_256_gcm_open(common::ByteView key, common::ByteView nonce,
                                                           common::ByteView sealed);

struct KemEncapsulated {
  common::Bytes ciphertext;
  pq::SecureBytes shared_secret;
};

// Every step the checks take. `default_pqc_primitives` holds the real ones.
struct PqcSelfTestPrimitives {
  std::function<std::expected<pq::mlkem768::KeyPair, KemError>()> kem_generate;
  std::function<std::expected<common::Bytes, KemError>(const pq::mlkem768::KeyPair&)> kem_export;
  // Imports the bytes as an encapsulation key (1184 bytes) and encapsulates to it.
  std::function<std::expected<KemEncapsulated, KemError>(common::ByteView)> kem_encapsulate;
  std::function<std::expected<pq::SecureBytes, KemError>(const pq::mlkem768::KeyPair&, common::ByteView)>
      kem_decapsulate;
  std::function<std::expected<pq::mldsa65::KeyPair, PolicyStoreError>()> dsa_generate;
  std::function<std::expected<common::Bytes, PolicyStoreError>(const pq::mldsa65::KeyPair&, common::ByteView)>
      dsa_sign;
  // Verifying key, message, signature.
  std::function<std::expected<void, PolicyStoreError>(common::ByteView, common::ByteView, common::ByteView)>
      dsa_verify;
  std::function<std::expected<pq::slhdsa::KeyPair, SlhDsaError>()> slh_generate;
  std::function<std::expected<common::Bytes, SlhDsaError>(const pq::slhdsa::KeyPair&, common::ByteView)> slh_sign;
  // Public key, message, signature.
  std::function<std::expected<void, SlhDsaError>(common::ByteView, common::ByteView, common::ByteView)> slh_verify;
  std::function<std::expected<pq::SecureBytes, HkdfError>(common::ByteView, std::string_view)> hkdf;
  // Fills the buffer from the operating system's random source.
  std::function<bool(std::span<std::uint8_t>)> random;
  std::function<std::expected<common::Bytes, AeadError>(common::ByteView, common::ByteView, common::ByteView)>
      aead_seal;
  std::function<std::expected<pq::SecureBytes, AeadError>(common::ByteView, common::ByteView, common::ByteView)>
      aead_open;
};
const PqcSelfTestPrimitives& default_pqc_primitives();

// ---- the self-test -----------------------------------------------------------------

PqcSelfTestReport run_pqc_selftest(const common::Clock& clock = *common::system_clock());
PqcSelfTestReport run_pqc_selftest_with(const PqcSelfTestPrimitives& primitives,
                                        const common::Clock& clock = *common::system_clock());

}  // namespace quarnel::crypto
