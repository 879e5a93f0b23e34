#include "crypto/identity.h"

#include <cerrno>

#include <fmt/core.h>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/file_read.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "crypto/ca_key_file.h"
#include "crypto/key_directory.h"
#include "crypto/pq/ml_kem.h"
#include "crypto/pq/secure_bytes.h"

namespace quarnel::crypto {
namespace fs = std::filesystem;
namespace slhdsa = pq::slhdsa;

// ---- SLH-DSA operations ----------------------------------------------------

std::string slh_dsa_error_text(const SlhDsaError& e) {
  switch (e.kind) {
    case SlhDsaError::Kind::KeyGeneration: return "SLH-DSA key generation failed";
    case SlhDsaError::Kind::Signing: return "SLH-DSA signing failed";
    case SlhDsaError::Kind::Verification: return "SLH-DSA verification failed — signature is invalid or tampered";
    case SlhDsaError::Kind::InvalidPublicKeyLength:
      return fmt::format("invalid public key length (expected {}, got {})", e.expected, e.got);
    case SlhDsaError::Kind::InvalidSignatureLength:
      return fmt::format("invalid signature length (expected {}, got {})", e.expected, e.got);
    case SlhDsaError::Kind::FeatureNotEnabled: return "the pqc feature is required for SLH-DSA operations";
  }
  return "SLH-DSA signing failed";
}

std::string slh_dsa_error_name(const SlhDsaError& e) {
  switch (e.kind) {
    case SlhDsaError::Kind::KeyGeneration: return "KeyGeneration";
    case SlhDsaError::Kind::Signing: return "Signing";
    case SlhDsaError::Kind::Verification: return "Verification";
    case SlhDsaError::Kind::InvalidPublicKeyLength:
      return fmt::format("InvalidPublicKey {{ expected: {}, actual: {} }}", e.expected, e.got);
    case SlhDsaError::Kind::InvalidSignatureLength:
      return fmt::format("InvalidSignature {{ expected: {}, actual: {} }}", e.expected, e.got);
    case SlhDsaError::Kind::FeatureNotEnabled: return "FeatureNotEnabled";
  }
  return "Signing";
}

std::expected<slhdsa::KeyPair, SlhDsaError> slh_dsa_generate_128s() {
  auto key = slhdsa::KeyPair::generate(slhdsa::ParameterSet::Sha2_128s);
  if (!key) return std::unexpected(SlhDsaError{SlhDsaError::Kind::KeyGeneration});
  return std::move(*key);
}

std::expected<common::Bytes, SlhDsaError> slh_dsa_sign(const slhdsa::KeyPair& key, common::ByteView message) {
  auto signature = slhdsa::sign_internal(key, message);
  if (!signature) return std::unexpected(SlhDsaError{SlhDsaError::Kind::Signing});
  return std::move(*signature);
}

std::expected<void, SlhDsaError> slh_dsa_verify_128s(common::ByteView public_key, common::ByteView message,
                                                     common::ByteView signature) {
  if (public_key.size() != kSlhDsaPublicKeyBytes)
    return std::unexpected(
        SlhDsaError{SlhDsaError::Kind::InvalidPublicKeyLength, kSlhDsaPublicKeyBytes, public_key.size()});
  if (signature.size() != kSlhDsaSignatureBytes)
    return std::unexpected(
        SlhDsaError{SlhDsaError::Kind::InvalidSignatureLength, kSlhDsaSignatureBytes, signature.size()});
  auto key = slhdsa::PublicKey::import(slhdsa::ParameterSet::Sha2_128s, public_key);
  if (!key || !slhdsa::verify_internal(*key, message, signature))
    return std::unexpected(SlhDsaError{SlhDsaError::Kind::Verification});
  return {};
}

// ---- files -------------------------------------------------------------------

const common::RecordSpec<StoredCaKey>& record_spec(common::Tag<StoredCaKey>) {
  using common::Presence;
  static const auto spec = common::RecordSpec<StoredCaKey>("StoredCaKey")
                               .field("public_key_b64", &StoredCaKey::public_key_b64, Presence::required)
                               .field("signing_key_b64", &StoredCaKey::signing_key_b64, Presence::required);
  return spec;
}

std::optional<DecodedCaKey> decode_stored_ca_key(std::string_view text) {
  auto stored = common::read_json<StoredCaKey>(text);
  if (!stored) return std::nullopt;
  auto public_key = common::base64_decode(stored->public_key_b64);
  auto signing_key = common::base64_decode(stored->signing_key_b64);
  pq::wipe(stored->signing_key_b64.data(), stored->signing_key_b64.size());
  if (!signing_key) return std::nullopt;
  DecodedCaKey out{pq::secure_copy(*signing_key), {}};
  pq::wipe(signing_key->data(), signing_key->size());
  if (!public_key) return std::nullopt;
  out.public_key = std::move(*public_key);
  return out;
}

const common::RecordSpec<AgentCertificate>& record_spec(common::Tag<AgentCertificate>) {
  using common::Presence;
  using C = AgentCertificate;
  static const auto spec =
      common::RecordSpec<C>("AgentCertificate")
          .field("node_id", &C::node_id, Presence::required)
          .field("tenant_id", &C::tenant_id, Presence::required)
          .field("ml_kem_encapsulation_key", &C::ml_kem_encapsulation_key, Presence::required)
          .field("ml_dsa_verifying_key", &C::ml_dsa_verifying_key, Presence::required)
          .field("issued_at", &C::issued_at, Presence::required)
          .field("valid_until", &C::valid_until, Presence::required)
          .field("enrollment_token_hash", &C::enrollment_token_hash, Presence::required)
          .field("serial", &C::serial, Presence::required)
          .field("ca_signature", &C::ca_signature)
          .omit_when_empty();
  return spec;
}

std::string certificate_signing_body(const AgentCertificate& cert) {
  // The signed bytes are the certificate without its signature.
  AgentCertificate body = cert;
  body.ca_signature.clear();
  return common::write_json(body);
}

std::string render_certificate(const AgentCertificate& cert) {
  return common::write_json(cert, common::JsonWriter::Style::pretty);
}

common::Result<AgentCertificate> parse_certificate(std::string_view text) {
  return common::read_json<AgentCertificate>(text);
}

// ---- errors and checks -------------------------------------------------------

std::string CertificateError::text() const {
  switch (kind) {
    case Kind::CaSigning: return fmt::format("SLH-DSA CA signing failed: {}", slh_dsa_error_text(ca_signing));
    case Kind::KeyGeneration:
      return fmt::format("ML-DSA key generation failed: {}", policy_store_error_text(key_generation));
    case Kind::Serialization: return fmt::format("certificate serialization failed: {}", serialization);
    case Kind::Expired: return fmt::format("certificate is expired (valid until: {}, now: {})", valid_until, now);
    case Kind::SignatureInvalid:
      return "certificate signature verification failed — certificate is invalid or tampered";
    case Kind::NodeIdMismatch:
      return fmt::format("node ID mismatch (cert says {}, expected {})", cert_node_id, expected_node_id);
  }
  return {};
}

CertificateCheck check_device_certificate(const AgentCertificate& cert, common::ByteView ca_public_key,
                                          std::string_view node_id, common::ByteView verifying_key,
                                          std::uint64_t now) {
  if (!std::ranges::equal(cert.ml_dsa_verifying_key, verifying_key)) return CertificateCheck::VerifyingKeyMismatch;
  if (!slh_dsa_verify_128s(ca_public_key, common::as_bytes(certificate_signing_body(cert)), cert.ca_signature))
    return CertificateCheck::SignatureInvalid;
  if (!(now < cert.valid_until)) return CertificateCheck::Expired;
  if (cert.node_id != node_id) return CertificateCheck::NodeIdMismatch;
  return CertificateCheck::Valid;
}

// ---- the identity -------------------------------------------------------------

namespace {

// Signed and checked with every CA key that is loaded, to tell a key pair
// that belongs together from a damaged one.
constexpr std::string_view kCaProbeText = "quarnel device CA key load probe v1 ok!";
static_assert(kCaProbeText.size() == 39);

fs::path ca_key_path(const fs::path& dir) { return dir / kDeviceCaKeyFileName; }
fs::path cert_path(const fs::path& dir) { return dir / kDeviceCertFileName; }

// The first save failure of a call is the one reported.
void note_save_error(std::optional<common::Error>& slot, common::Error e) {
  if (!slot) slot = std::move(e);
}

// Loads the CA key; nullopt when it must be (re)created.
std::optional<slhdsa::KeyPair> load_ca_key(const fs::path& path) {
  auto bytes = common::read_file_bytes<pq::SecureBytes>(path, kDeviceCaKeyMaxBytes);
  if (!bytes) return std::nullopt;
  auto stored = decode_stored_ca_key(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!stored) return std::nullopt;

  // The probe: a key of the wrong length, or a private key that does not
  // belong to the public key, fails it.
  auto key = slhdsa::KeyPair::import(slhdsa::ParameterSet::Sha2_128s, stored->signing_key);
  bool sound = false;
  if (key) {
    auto probe = slh_dsa_sign(*key, common::as_bytes(kCaProbeText));
    sound = probe && slh_dsa_verify_128s(stored->public_key, common::as_bytes(kCaProbeText), *probe).has_value();
  }
  if (!sound) {
    LOG_WARN(kIdentityLogTarget, "device CA key at {} is corrupt — regenerating", path.string());
    return std::nullopt;
  }
  return std::move(*key);
}

// A new CA key, saved owner-only when the directory allows it.
std::expected<slhdsa::KeyPair, CertificateError> create_ca_key(const fs::path& dir,
                                                               std::optional<common::Error>& save_error) {
  auto key = slh_dsa_generate_128s();
  if (!key) {
    return std::unexpected(CertificateError::from_ca_signing(key.error()));
  }
  StoredCaKey stored{common::base64_encode(key->public_key().bytes()), common::base64_encode(key->private_key())};
  std::string text = common::write_json(stored, common::JsonWriter::Style::pretty);
  pq::wipe(stored.signing_key_b64.data(), stored.signing_key_b64.size());

  const fs::path path = ca_key_path(dir);
  fs::path tmp = path;
  tmp.replace_extension("key.tmp");
  const common::AtomicWriteOptions secret{.mode = 0600, .before_step = {}};
  auto saved = ensure_key_directory(dir);
  if (saved) saved = common::stage_file(tmp, common::as_bytes(text), secret);
  if (saved) saved = common::commit_staged_file(tmp, path, secret);
  pq::wipe(text.data(), text.size());
  if (!saved) note_save_error(save_error, std::move(saved.error()));
  return std::move(*key);
}

std::expected<AgentCertificate, CertificateError> issue_certificate(const slhdsa::KeyPair& ca, std::uint64_t& serial,
                                                                    std::string_view node_id,
                                                                    common::ByteView verifying_key,
                                                                    std::uint64_t now) {
  // Only the encapsulation key is kept; the decapsulation key wipes itself.
  auto kem = pq::mlkem768::KeyPair::generate();
  if (!kem || kem->encapsulation_key().bytes().size() != pq::mlkem768::kEncapsulationKeyBytes) {
    return std::unexpected(CertificateError::from_key_generation(PolicyStoreError::KeyGeneration));
  }
  const auto ek = kem->encapsulation_key().bytes();
  AgentCertificate cert{
      .node_id = std::string(node_id),
      .tenant_id = std::string(kSelfIssuedTenant),
      .ml_kem_encapsulation_key = {ek.begin(), ek.end()},
      .ml_dsa_verifying_key = {verifying_key.begin(), verifying_key.end()},
      .issued_at = now,
      .valid_until = now + kSelfIssuedValiditySecs,
      .enrollment_token_hash = std::string(kSelfIssuedTokenHash),
      .serial = serial++,
      .ca_signature = {},
  };
  auto signature = slh_dsa_sign(ca, common::as_bytes(certificate_signing_body(cert)));
  if (!signature) {
    return std::unexpected(CertificateError::from_ca_signing(signature.error()));
  }
  cert.ca_signature = std::move(*signature);
  return cert;
}

}  // namespace

std::expected<DeviceIdentity, CertificateError> load_or_issue_device_identity(const fs::path& data_dir,
                                                                             std::string_view node_id,
                                                                             common::ByteView verifying_key,
                                                                             std::uint64_t now) {
  DeviceIdentity identity;
  std::optional<slhdsa::KeyPair> ca = load_ca_key(ca_key_path(data_dir));
  if (!ca) {
    auto created = create_ca_key(data_dir, identity.save_error);
    if (!created) return std::unexpected(created.error());
    ca.emplace(std::move(*created));
  }
  std::uint64_t serial = 1;

  auto text = common::read_file_bytes<std::string>(cert_path(data_dir), kDeviceCertMaxBytes);
  if (text) {
    auto stored = parse_certificate(*text);
    if (stored && check_device_certificate(*stored, ca->public_key().bytes(), node_id, verifying_key, now) ==
                      CertificateCheck::Valid) {
      identity.certificate = std::move(*stored);
      if (identity.save_error)
        LOG_WARN(kIdentityLogTarget, "device identity could not be saved: {}", identity.save_error->full_text());
      return identity;
    }
  }

  auto issued = issue_certificate(*ca, serial, node_id, verifying_key, now);
  if (!issued) return std::unexpected(issued.error());
  identity.certificate = std::move(*issued);
  identity.issued = true;
  // The certificate is public, but it goes through a temporary file all the
  // same: a reader never sees half of one.
  auto saved = ensure_key_directory(data_dir);
  if (saved) saved = common::write_file_atomic(cert_path(data_dir), render_certificate(identity.certificate));
  if (!saved) note_save_error(identity.save_error, std::move(saved.error()));
  if (identity.save_error)
    LOG_WARN(kIdentityLogTarget, "device identity could not be saved: {}", identity.save_error->full_text());
  return identity;
}

DeviceIdentityStatus device_identity_status(const std::expected<DeviceIdentity, CertificateError>& identity) {
  if (!identity) return DeviceIdentityStatus{std::nullopt, identity.error().text()};
  DeviceIdentityStatus status{identity->certificate.serial, std::nullopt};
  if (identity->save_error)
    status.error = fmt::format("device identity not saved, it will change at the next start: {}",
                               identity->save_error->full_text());
  return status;
}

}  // namespace quarnel::crypto
