// Is the executable behind a packet signed by a trusted publisher, and what
// is its SHA-256?
//
// A rule can demand a signed program (`require_signed`), and the desktop
// compares image digests with threat indicators. Both answers are expensive
// (the trust provider walks the file and maybe the system catalogs; the
// digest reads the whole file), so each is cached per file version: the key
// is the path as given (byte for byte), the last-write time in nanoseconds
// and the size, so a rebuilt executable is verified afresh as soon as its
// time or size changes. A same-size replacement that restores the old write
// time keeps the cached answer; that is the price of not hashing on every
// look-up. Both caches are emptied whole at 8,192 entries.
//
// The trust questions go through the os layer (os/code_trust.h), which on
// Linux answers "no signature" for every readable file, so the verdict there
// is "not signed" unless a simulation says otherwise. A path that cannot be
// examined (absent, a directory, a dangling link) gives no verdict and is not
// cached. No lock is held while a file is verified or hashed; two threads
// verifying one file at once store the same answer twice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/sharded_map.h"
#include "os/code_trust.h"

namespace quarnel::process {

enum class SignatureStatus : std::uint8_t { Signed, UntrustedRoot, Unsigned, Tampered, Unavailable, Error };

// The status of one trust-provider result code.
SignatureStatus signature_status_from_trust_error(std::uint32_t result) noexcept;

struct FileIdentity {
  std::string path;
  std::uint64_t modified_ns = 0;
  std::uint64_t size = 0;

  bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const noexcept;
};

// Verdicts: signed (true), not signed (false), unknown (nothing).
using SignatureCache = common::ShardedMap<FileIdentity, std::optional<bool>, FileIdentityHash>;
// Lower-case hex SHA-256, or nothing when the file could not be hashed.
using ImageDigestCache = common::ShardedMap<FileIdentity, std::optional<std::string>, FileIdentityHash>;

// Files larger than this are not hashed.
inline constexpr std::uint64_t kImageDigestMaxBytes = 512ull * 1024 * 1024;

// The file's SHA-256 as lower-case hex; nothing when the path is not a
// regular file, on an open or read error, or once more than `max_bytes` came
// in (the file may have grown or been swapped since its size was looked at).
std::optional<std::string> sha256_of_file(const std::string& path, std::uint64_t max_bytes);

class CodeSignatureChecker {
 public:
  explicit CodeSignatureChecker(std::shared_ptr<os::CodeTrust> trust,
                                std::size_t shard_count = common::default_shard_count());

  // True when signed by a trusted publisher (embedded or through a catalog),
  // false when not, nothing when the file cannot be examined. Thread-safe.
  std::optional<bool> verify_code_signature(const std::string& path);
  // The file's SHA-256 as 64 lower-case hex digits, or nothing. Blocking:
  // reads the whole file.
  std::optional<std::string> image_sha256(const std::string& path);

  // What the digest cache holds for `path`, without reading the file, for a
  // caller that must not wait for a hash: Hit puts the cached answer into
  // `digest` (none when the file could not be hashed), Miss means a hash is
  // due (image_sha256 computes and caches it), Unavailable that the path is
  // no regular file. `scratch` is the caller's reusable key: once it has
  // room for the path, a look-up allocates nothing.
  enum class CachedDigest : std::uint8_t { Hit, Miss, Unavailable };
  CachedDigest cached_image_sha256(std::string_view path, FileIdentity& scratch, std::optional<std::string>& digest);

  SignatureCache& signature_cache() { return signatures_; }
  ImageDigestCache& digest_cache() { return digests_; }

 private:
  std::optional<bool> verdict_of(const std::string& path);

  std::shared_ptr<os::CodeTrust> trust_;
  SignatureCache signatures_;
  ImageDigestCache digests_;
};

// The process-wide checker on the system's trust layer, created on first use.
CodeSignatureChecker& code_signature_checker();
std::optional<bool> verify_code_signature(const std::string& path);
std::optional<std::string> image_sha256(const std::string& path);

}  // namespace quarnel::process
