// Code-signature checks: the questions the signature verdict asks of the
// system's trust provider, answered with the provider's result codes.
//
// On the system this firewall was designed for, the embedded signature of an
// executable is checked by the trust provider (generic verify action, no user
// interface, no revocation checks, cached URL retrieval only) and a file
// without one may still be listed, by its hash, in a signed system catalog.
// Linux has neither Authenticode signatures nor catalogs, so the system layer
// here answers as the provider does for a file it finds no signature in:
// "no signature" for a file it can open, "file not found" / "path not found"
// for a missing one, "file error" for one it cannot read, and no catalog for
// any file, so no signer is ever named. The simulated layer answers per path what a test scripts
// (embedded result and catalog result), so every branch of the verdict is
// exercised; a path it was not told about gets the system layer's answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/poison_lock.h"

namespace quarnel::os {

// Result codes of the trust provider that the verdict tells apart.
inline constexpr std::uint32_t kTrustSuccess = 0x00000000;            // S_OK
inline constexpr std::uint32_t kTrustProviderUnknown = 0x800B0001;    // TRUST_E_PROVIDER_UNKNOWN
inline constexpr std::uint32_t kTrustSubjectFormUnknown = 0x800B0003; // TRUST_E_SUBJECT_FORM_UNKNOWN
inline constexpr std::uint32_t kTrustNoSignature = 0x800B0100;        // TRUST_E_NOSIGNATURE
inline constexpr std::uint32_t kTrustUntrustedRoot = 0x800B0109;      // CERT_E_UNTRUSTEDROOT
inline constexpr std::uint32_t kTrustBadDigest = 0x80096010;          // TRUST_E_BAD_DIGEST
inline constexpr std::uint32_t kTrustFileNotFound = 0x80070002;       // HRESULT of ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kTrustPathNotFound = 0x80070003;       // HRESULT of ERROR_PATH_NOT_FOUND
inline constexpr std::uint32_t kTrustFileError = 0x80092003;          // CRYPT_E_FILE_ERROR

// Which verification's signer is asked for.
enum class TrustSubject : std::uint8_t { embedded, catalog };

// The signing (leaf) certificate of a verified file.
struct SignerCertificate {
  std::vector<std::uint8_t> der;            // the certificate as encoded; empty when unreadable
  std::optional<std::string> display_name;  // its simple display name
  bool operator==(const SignerCertificate&) const = default;
};

class CodeTrust {
 public:
  virtual ~CodeTrust() = default;
  // The leaf certificate of signer 0 of the file's last successful
  // verification of that kind; nothing when it has no signer or chain.
  virtual std::optional<SignerCertificate> signer(const std::string& path, TrustSubject subject) = 0;
  // The provider's result for the file's embedded signature.
  virtual std::uint32_t verify_embedded(const std::string& path) = 0;
  // The provider's result for the file as a member of the system catalog
  // that lists its hash; nothing when no catalog lists it or a step of the
  // catalog lookup fails (open, context, hash, catalog path).
  virtual std::optional<std::uint32_t> verify_catalog_member(const std::string& path) = 0;
};

// The system's answers (see above for what they are on Linux).
class SystemCodeTrust final : public CodeTrust {
 public:
  std::uint32_t verify_embedded(const std::string& path) override;
  std::optional<std::uint32_t> verify_catalog_member(const std::string& path) override;
  std::optional<SignerCertificate> signer(const std::string& path, TrustSubject subject) override;
};

// Scripted answers per path; counts the questions it was asked.
class SimulatedCodeTrust final : public CodeTrust {
 public:
  void set_embedded(const std::string& path, std::uint32_t result);
  // A catalog lists the file and its membership verifies with `result`.
  void set_catalog(const std::string& path, std::uint32_t result);
  // The signer that verification of that kind names for the file.
  void set_signer(const std::string& path, TrustSubject subject, SignerCertificate signer);
  // The same for any file holding exactly `content`, wherever it lies: a
  // signature travels with the file's bytes, so a copy written to a place
  // nobody knows beforehand (a staged download) verifies as the original.
  // A path's own script comes first.
  void set_embedded_for_content(std::string content, std::uint32_t result);
  void set_signer_for_content(std::string content, TrustSubject subject, SignerCertificate signer);
  std::uint32_t verify_embedded(const std::string& path) override;
  std::optional<std::uint32_t> verify_catalog_member(const std::string& path) override;
  std::optional<SignerCertificate> signer(const std::string& path, TrustSubject subject) override;
  std::size_t embedded_calls() const;
  std::size_t catalog_calls() const;

 private:
  struct Script {
    std::map<std::string, std::uint32_t> embedded;
    std::map<std::string, std::uint32_t> catalog;
    std::map<std::pair<std::string, TrustSubject>, SignerCertificate> signers;
    std::map<std::string, std::uint32_t> embedded_by_content;
    std::map<std::pair<std::string, TrustSubject>, SignerCertificate> signers_by_content;
    std::size_t largest_content = 0;
    std::size_t embedded_calls = 0;
    std::size_t catalog_calls = 0;
  };
  // The file's bytes when content scripts exist and it is no larger than the
  // largest of them; none otherwise.
  std::optional<std::string> content_of(const std::string& path) const;

  mutable common::PoisonMutex<Script> script_;
  SystemCodeTrust system_;
};

}  // namespace quarnel::os
