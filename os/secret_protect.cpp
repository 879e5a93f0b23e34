#include "os/secret_protect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/atomic_file.h"
#include "common/file_read.h"
#include "os/paths.h"
#include "os/private_dir.h"
#include "os/trusted_path.h"
#include "os/random.h"

namespace quarnel::os {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "QDP1";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

// The key, wiped when it goes.
struct Key {
  std::array<std::uint8_t, kKeyBytes> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Reads the key; ENOENT when there is none.
common::Result<void> read_key(const fs::path& path, Key& key) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return common::fail_errno(fmt::format("cannot inspect {}", path.string()), errno);
  if (!S_ISREG(st.st_mode)) return common::fail(fmt::format("{} is not a regular file", path.string()), EINVAL);
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return common::fail(fmt::format("{} is open to other users", path.string()), EPERM);
  auto bytes = common::read_file_bytes(path, kKeyBytes + 1, common::FileLinks::refuse);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const bool fits = bytes->size() == kKeyBytes;
  if (fits) std::memcpy(key.bytes.data(), bytes->data(), kKeyBytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!fits) return common::fail(fmt::format("{} is not a {}-byte key", path.string(), kKeyBytes), EINVAL);
  return {};
}

// Creates the key unless another caller got there first, then reads
// whichever key stands: a new key is staged owner-only and linked into place,
// which fails rather than replace a key made in the meantime.
common::Result<void> obtain_key(Key& key) {
  const fs::path path = secret_key_path();
  // A key read through a linked folder would be whoever planted it.
  if (auto r = check_path_below(local_app_data_root(), path, ::geteuid()); !r) return r;
  if (auto r = read_key(path, key); r || r.error().os_code != ENOENT) return r;
  if (auto dir = ensure_private_dir(local_app_data_root(), path.parent_path(), ::geteuid()); !dir)
    return std::unexpected(dir.error());
  Key fresh;
  if (auto r = fill_random(fresh.bytes); !r) return r;
  const fs::path tmp = common::unique_temp_path(path.parent_path(), kSecretKeyFileName);
  common::AtomicWriteOptions secret;
  secret.mode = 0600;
  if (auto r = common::stage_file(tmp, fresh.bytes, secret); !r) return r;
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && link_errno != EEXIST)
    return common::fail_errno(fmt::format("cannot create {}", path.string()), link_errno);
  return read_key(path, key);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

common::Result<common::Bytes> seal(const Key& key, common::ByteView plain) {
  common::Bytes out(kMagic.size() + kNonceBytes + plain.size() + kTagBytes);
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  std::uint8_t* nonce = out.data() + kMagic.size();
  if (auto r = fill_random({nonce, kNonceBytes}); !r) return std::unexpected(r.error());
  std::uint8_t* body = nonce + kNonceBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), static_cast<int>(kMagic.size())) != 1 ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), body + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) != 1)
    return common::fail("AES-256-GCM sealing failed");
  return out;
}

common::Result<common::Bytes> open_blob(const Key& key, common::ByteView blob) {
  if (blob.size() < kMagic.size() + kNonceBytes + kTagBytes ||
      std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0)
    return common::fail("not a protected blob", EINVAL);
  const std::uint8_t* nonce = blob.data() + kMagic.size();
  const std::uint8_t* body = nonce + kNonceBytes;
  const std::size_t body_len = blob.size() - kMagic.size() - kNonceBytes - kTagBytes;
  common::Bytes plain(body_len);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::array<std::uint8_t, kTagBytes> tag{};
  std::memcpy(tag.data(), body + body_len, kTagBytes);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), static_cast<int>(kMagic.size())) != 1 ||
      (body_len > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(body_len)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + body_len, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return common::fail("the blob does not open under this user's key", EINVAL);
  }
  return plain;
}

}  // namespace

fs::path secret_key_path() { return local_app_data_dir() / kSecretKeyFileName; }

common::Result<common::Bytes> protect_data(common::ByteView plain) {
  Key key;
  if (auto r = obtain_key(key); !r) return std::unexpected(std::move(r.error()));
  return seal(key, plain);
}

common::Result<common::Bytes> unprotect_data(common::ByteView blob) {
  Key key;
  if (auto r = read_key(secret_key_path(), key); !r) return std::unexpected(std::move(r.error()));
  return open_blob(key, blob);
}

}  // namespace quarnel::os
