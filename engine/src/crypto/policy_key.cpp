#include "crypto/policy_key.h"

#include <cerrno>

#include <fmt/core.h>

#include "common/atomic_file.h"
#include "common/file_read.h"
#include "common/log.h"
#include "crypto/key_directory.h"

namespace quarnel::crypto {
namespace fs = std::filesystem;
namespace mldsa = pq::mldsa65;

namespace {

// The key file holds the raw private key and nothing else; anything much
// larger is corrupt, and is never read whole.
constexpr std::size_t kKeyFileMaxBytes = 4 * mldsa::kPrivateKeyBytes;

common::Result<pq::SecureBytes> read_key_file(const fs::path& path) {
  return common::read_file_bytes<pq::SecureBytes>(path, kKeyFileMaxBytes);
}

std::expected<mldsa::KeyPair, StoreSigningError> create_key(const fs::path& path) {
  auto generated = mldsa::KeyPair::generate();
  if (!generated) return std::unexpected(StoreSigningError::from_crypto(PolicyStoreError::KeyGeneration));
  const pq::SecureBytes exported = pq::secure_copy(generated->private_key());
  if (exported.size() != mldsa::kPrivateKeyBytes)
    return std::unexpected(StoreSigningError::from_crypto(PolicyStoreError::Signing));

  fs::path tmp = path;
  tmp.replace_extension("key.tmp");
  const common::AtomicWriteOptions secret{.mode = 0600, .before_step = {}};
  if (auto r = common::stage_file(tmp, exported, secret); !r)
    return std::unexpected(StoreSigningError::from_io(r.error()));
  if (auto r = common::commit_staged_file(tmp, path, secret); !r)
    return std::unexpected(StoreSigningError::from_io(r.error()));
  LOG_INFO(kPolicyKeyLogTarget, "generated persistent ML-DSA-65 policy signing key at {}", path.string());
  return std::move(*generated);
}

}  // namespace

fs::path store_directory(const fs::path& store_path) {
  return store_path.has_parent_path() ? store_path.parent_path() : fs::path(".");
}

fs::path policy_key_path(const fs::path& dir) { return dir / kPolicyKeyFileName; }

common::Result<std::optional<mldsa::KeyPair>> load_policy_signing_key(const fs::path& dir) {
  auto bytes = read_key_file(policy_key_path(dir));
  if (!bytes) {
    // Absent, or too large to be a key (so corrupt).
    if (bytes.error().os_code == ENOENT || bytes.error().os_code == EFBIG) return std::optional<mldsa::KeyPair>{};
    return std::unexpected(std::move(bytes.error()));
  }
  auto key = mldsa::KeyPair::import(*bytes);
  if (!key) return std::optional<mldsa::KeyPair>{};
  return std::optional<mldsa::KeyPair>(std::move(*key));
}

std::expected<mldsa::KeyPair, StoreSigningError> obtain_policy_signing_key(const fs::path& dir) {
  if (auto r = check_key_directory(dir); !r) return std::unexpected(StoreSigningError::from_io(std::move(r.error())));
  const fs::path path = policy_key_path(dir);
  auto bytes = read_key_file(path);
  if (!bytes) {
    if (bytes.error().os_code == ENOENT) return create_key(path);
    if (bytes.error().os_code != EFBIG) return std::unexpected(StoreSigningError::from_io(std::move(bytes.error())));
  }
  if (bytes) {
    auto key = mldsa::KeyPair::import(*bytes);
    if (key) return std::move(*key);
  }
  LOG_WARN(kPolicyKeyLogTarget, "policy signing key at {} is corrupt — regenerating", path.string());
  return create_key(path);
}

}  // namespace quarnel::crypto
