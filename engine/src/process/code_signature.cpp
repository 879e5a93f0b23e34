#include "process/code_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>

#include <openssl/evp.h>

#include "common/base64.h"
#include "common/hash_mix.h"
#include "common/unique_fd.h"
#include "os/file_metadata.h"
#include "process/bounded_cache.h"

namespace quarnel::process {
namespace {

constexpr std::size_t kDigestReadSize = 65'536;

std::optional<FileIdentity> identity_of(const std::string& path) {
  const auto m = os::read_file_metadata(path);
  if (!m || !m->regular) return std::nullopt;
  return FileIdentity{path, m->modified_ns, m->size};
}

}  // namespace

// Read in pieces of 64 KiB until a read returns nothing.
std::optional<std::string> sha256_of_file(const std::string& path, std::uint64_t max_bytes) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  // The path may have been swapped for a pipe or device since it was looked
  // at: only a regular file's bytes are an image's digest.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<std::uint8_t> buf(kDigestReadSize);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > max_bytes) return std::nullopt;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) return std::nullopt;
  return common::hex_encode(std::span<const std::uint8_t>(md.data(), len));
}

SignatureStatus signature_status_from_trust_error(std::uint32_t result) noexcept {
  switch (result) {
    case os::kTrustSuccess:
      return SignatureStatus::Signed;
    case os::kTrustUntrustedRoot:
      return SignatureStatus::UntrustedRoot;
    case os::kTrustProviderUnknown:
    case os::kTrustSubjectFormUnknown:
    case os::kTrustNoSignature:
      return SignatureStatus::Unsigned;
    case os::kTrustBadDigest:
      return SignatureStatus::Tampered;
    case os::kTrustFileNotFound:
    case os::kTrustPathNotFound:
    case os::kTrustFileError:
      return SignatureStatus::Unavailable;
    default:
      return SignatureStatus::Error;
  }
}

std::size_t FileIdentityHash::operator()(const FileIdentity& id) const noexcept {
  return static_cast<std::size_t>(common::mix64(std::hash<std::string>{}(id.path) ^
                                                common::mix64(id.modified_ns ^ common::mix64(id.size))));
}

CodeSignatureChecker::CodeSignatureChecker(std::shared_ptr<os::CodeTrust> trust, std::size_t shard_count)
    : trust_(std::move(trust)), signatures_(shard_count), digests_(shard_count) {}

std::optional<bool> CodeSignatureChecker::verdict_of(const std::string& path) {
  switch (signature_status_from_trust_error(trust_->verify_embedded(path))) {
    case SignatureStatus::Signed:
      return true;
    case SignatureStatus::Unavailable:
      return std::nullopt;
    case SignatureStatus::Unsigned: {
      // No embedded signature: the file may still be listed in a signed
      // system catalog. Any failed step of the look-up means not signed.
      const auto catalog = trust_->verify_catalog_member(path);
      return catalog && signature_status_from_trust_error(*catalog) == SignatureStatus::Signed;
    }
    case SignatureStatus::UntrustedRoot:
    case SignatureStatus::Tampered:
    case SignatureStatus::Error:
      return false;
  }
  return false;
}

std::optional<bool> CodeSignatureChecker::verify_code_signature(const std::string& path) {
  auto id = identity_of(path);
  if (!id) return std::nullopt;
  if (auto hit = signatures_.get(*id)) return *hit;
  const std::optional<bool> verdict = verdict_of(path);
  store_bounded(signatures_, *id, verdict);
  return verdict;
}

std::optional<std::string> CodeSignatureChecker::image_sha256(const std::string& path) {
  auto id = identity_of(path);
  if (!id) return std::nullopt;
  if (auto hit = digests_.get(*id)) return *hit;
  std::optional<std::string> digest = id->size > kImageDigestMaxBytes ? std::nullopt : sha256_of_file(path, kImageDigestMaxBytes);
  store_bounded(digests_, *id, digest);
  return digest;
}

CodeSignatureChecker::CachedDigest CodeSignatureChecker::cached_image_sha256(std::string_view path,
                                                                             FileIdentity& scratch,
                                                                             std::optional<std::string>& digest) {
  scratch.path.assign(path);
  const auto m = os::read_file_metadata(scratch.path);
  if (!m || !m->regular) return CachedDigest::Unavailable;
  scratch.modified_ns = m->modified_ns;
  scratch.size = m->size;
  const bool hit = digests_.read(scratch, [&digest](const std::optional<std::string>& cached) {
    if (cached && digest) {
      digest->assign(*cached);  // keeps the caller's buffer
    } else {
      digest = cached;
    }
  });
  return hit ? CachedDigest::Hit : CachedDigest::Miss;
}

CodeSignatureChecker& code_signature_checker() {
  static CodeSignatureChecker checker(std::make_shared<os::SystemCodeTrust>());
  return checker;
}

std::optional<bool> verify_code_signature(const std::string& path) {
  return code_signature_checker().verify_code_signature(path);
}

std::optional<std::string> image_sha256(const std::string& path) { return code_signature_checker().image_sha256(path); }

}  // namespace quarnel::process
