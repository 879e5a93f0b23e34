// Device identity: the local device CA and the device certificate it issues.
//
// An installation identifies itself with `device_cert.json`, which binds the
// device's node identifier to its ML-DSA-65 verifying key (the policy signing
// key) and to an ML-KEM-768 encapsulation key, under the SLH-DSA-SHA2-128s
// signature of a device CA whose key pair lives in `device_ca.key`, both in
// the data directory. The certificate is always self-issued by the local CA:
// `load_or_issue_device_identity` loads both files, checks them, and creates
// or reissues whatever is missing, corrupt, expired or no longer matching
// (another verifying key, another node identifier, another CA key). A
// self-issued certificate is valid for 30 days and always has serial 1.
//
// The CA signs the certificate's signing body: the compact JSON of its first
// eight fields in their fixed order, with minimal string escaping, so that
// the writer and every later check produce the very same bytes.
//
// The CA's private key is written owner-only (0600) through an exclusively
// created temporary file, into a directory that is created owner-only (0700)
// when missing and refused when others may write it or another user owns it.
// When the files cannot be saved the new identity is still used for this
// call, but the result says so (`save_error`), and so does the status built
// from it: an identity that will be different at the next call is not a
// success. Both files are read through the capped file reader.
//
// Signing with SLH-DSA-SHA2-128s is slow (a good fraction of a second), and
// every call signs once to probe the stored CA key and once more when it
// issues; callers run it off any latency-sensitive path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "common/typed_read.h"
#include "crypto/policy_store_error.h"
#include "crypto/pq/slh_dsa.h"

namespace quarnel::crypto {

inline constexpr std::string_view kIdentityLogTarget = "quarnel_engine::crypto::identity";
inline constexpr std::string_view kDeviceCaKeyFileName = "device_ca.key";
inline constexpr std::string_view kDeviceCertFileName = "device_cert.json";
inline constexpr std::string_view kSelfIssuedTenant = "local";
inline constexpr std::string_view kSelfIssuedTokenHash = "unenrolled:local-self-issue";
inline constexpr std::uint64_t kSelfIssuedValiditySecs = 2'592'000;  // 30 days

// SLH-DSA-SHA2-128s sizes.
inline constexpr std::size_t kSlhDsaPublicKeyBytes = 32;
inline constexpr std::size_t kSlhDsaPrivateKeyBytes = 64;
inline constexpr std::size_t kSlhDsaSignatureBytes = 7856;

// ---- SLH-DSA operations ----------------------------------------------------

struct SlhDsaError {
  enum class Kind : std::uint8_t {
    KeyGeneration,
    Signing,
    Verification,
    InvalidPublicKeyLength,
    InvalidSignatureLength,
    FeatureNotEnabled,
  };
  Kind kind = Kind::Signing;
  std::size_t expected = 0;  // the two length variants
  std::size_t got = 0;

  bool operator==(const SlhDsaError&) const = default;
};

// "SLH-DSA signing failed", "invalid public key length (expected 32, got 31)", ...
std::string slh_dsa_error_text(const SlhDsaError& e);
// The variant-name form: "Signing", "InvalidPublicKey { expected: 32, actual: 31 }", ...
std::string slh_dsa_error_name(const SlhDsaError& e);

// A fresh SHA2-128s key pair from the operating system's random source.
std::expected<pq::slhdsa::KeyPair, SlhDsaError> slh_dsa_generate_128s();
// Signs exactly the message bytes (no context string) with a key of any of
// the supported parameter sets; any failure is Signing.
std::expected<common::Bytes, SlhDsaError> slh_dsa_sign(const pq::slhdsa::KeyPair& key, common::ByteView message);
// Checks a SHA2-128s signature over exactly the message bytes.
std::expected<void, SlhDsaError> slh_dsa_verify_128s(common::ByteView public_key, common::ByteView message,
                                                     common::ByteView signature);

// ---- files -------------------------------------------------------------------

// `device_ca.key`: both keys in standard Base64.
struct StoredCaKey {
  std::string public_key_b64;
  std::string signing_key_b64;  // secret
};
const common::RecordSpec<StoredCaKey>& record_spec(common::Tag<StoredCaKey>);

// `device_cert.json`.
struct AgentCertificate {
  std::string node_id;
  std::string tenant_id;
  std::vector<std::uint8_t> ml_kem_encapsulation_key;  // 1184 bytes
  std::vector<std::uint8_t> ml_dsa_verifying_key;      // 1952 bytes
  std::uint64_t issued_at = 0;
  std::uint64_t valid_until = 0;
  std::string enrollment_token_hash;
  std::uint64_t serial = 0;
  std::vector<std::uint8_t> ca_signature;  // 7856 bytes; empty when unsigned

  bool operator==(const AgentCertificate&) const = default;
};
// All keys but `ca_signature` required; also read as an array in field order.
const common::RecordSpec<AgentCertificate>& record_spec(common::Tag<AgentCertificate>);

// The bytes the CA signs: compact JSON of the first eight fields.
std::string certificate_signing_body(const AgentCertificate& cert);
// The file's text: pretty JSON, every byte of an array on its own line,
// `ca_signature` left out when empty.
std::string render_certificate(const AgentCertificate& cert);
common::Result<AgentCertificate> parse_certificate(std::string_view text);

// Largest files read: a certificate is about 110 KiB pretty-printed, a CA key
// file under 200 bytes.
inline constexpr std::size_t kDeviceCertMaxBytes = std::size_t{1} << 20;
inline constexpr std::size_t kDeviceCaKeyMaxBytes = std::size_t{64} << 10;

// ---- errors and checks -------------------------------------------------------

struct CertificateError {
  enum class Kind : std::uint8_t { CaSigning, KeyGeneration, Serialization, Expired, SignatureInvalid, NodeIdMismatch };
  Kind kind = Kind::SignatureInvalid;
  SlhDsaError ca_signing;                                   // CaSigning
  PolicyStoreError key_generation = PolicyStoreError::KeyGeneration;  // KeyGeneration
  std::string serialization;                                // Serialization: the writer's error
  std::uint64_t valid_until = 0, now = 0;                   // Expired
  std::string cert_node_id, expected_node_id;               // NodeIdMismatch

  static CertificateError from_ca_signing(SlhDsaError e) {
    CertificateError out;
    out.kind = Kind::CaSigning;
    out.ca_signing = e;
    return out;
  }
  static CertificateError from_key_generation(PolicyStoreError e) {
    CertificateError out;
    out.kind = Kind::KeyGeneration;
    out.key_generation = e;
    return out;
  }

  // "SLH-DSA CA signing failed: ...", "certificate is expired (valid until: 5, now: 6)", ...
  std::string text() const;
};

// The checks of a stored certificate, in order; the first that fails is the
// reason it is reissued.
enum class CertificateCheck : std::uint8_t { Valid, VerifyingKeyMismatch, SignatureInvalid, Expired, NodeIdMismatch };
CertificateCheck check_device_certificate(const AgentCertificate& cert, common::ByteView ca_public_key,
                                          std::string_view node_id, common::ByteView verifying_key, std::uint64_t now);

// ---- the identity -------------------------------------------------------------

struct DeviceIdentity {
  AgentCertificate certificate;
  bool issued = false;                     // this call issued the certificate
  std::optional<common::Error> save_error; // a new CA key or certificate could not be saved
};

// Loads, checks and where needed (re)creates the CA key and the certificate
// in `data_dir`. Only the three issuing errors fail the call.
std::expected<DeviceIdentity, CertificateError> load_or_issue_device_identity(const std::filesystem::path& data_dir,
                                                                             std::string_view node_id,
                                                                             common::ByteView verifying_key,
                                                                             std::uint64_t now);

// What a status reply shows of the identity: the serial, or the error's text.
// An identity that could not be saved shows its serial and an error saying
// so, and is not a success.
struct DeviceIdentityStatus {
  std::optional<std::uint64_t> serial;
  std::optional<std::string> error;
  bool ok() const { return !error.has_value(); }
};
DeviceIdentityStatus device_identity_status(const std::expected<DeviceIdentity, CertificateError>& identity);

}  // namespace quarnel::crypto
