// Code-signature verification of a file on disk and its signer, for the
// signature command and the update installer's check of a downloaded file.
//
// The embedded signature is checked first; a file without one may still be
// signed through a system catalog that lists its hash, and only a catalog
// verification that comes out fully trusted counts. The signer is the leaf
// certificate of signer 0: its simple display name and the SHA-1 digest of
// its encoding (the thumbprint). Every problem becomes a status, never an
// error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "os/code_trust.h"
#include "process/code_signature.h"

namespace quarnel::commands {

struct FileSignature {
  process::SignatureStatus status = process::SignatureStatus::Error;
  std::uint32_t trust_result = 0;  // the embedded check's result; 0 when a catalog vouched
  std::optional<std::string> signer;
  std::optional<std::string> thumbprint;  // 40 upper-case hex digits
  bool operator==(const FileSignature&) const = default;
};

// Blocking: the trust provider reads the whole file.
FileSignature verify_file_signature(os::CodeTrust& trust, const std::string& path);

// Appends `text` to `out` without white space (any Unicode white space) and
// ':', with a-z upper-cased; other characters are kept as they are.
void normalize_cert_fingerprint(std::string_view text, std::string& out);

// "valid-trusted", "valid-untrusted-root", "unsigned", "tampered",
// "unreadable", "other-failure".
std::string_view signature_status_text(process::SignatureStatus status);

struct SignatureInfo {
  std::string_view status;
  std::optional<std::string> signer;
  std::optional<std::string> thumbprint_sha1;
  bool operator==(const SignatureInfo&) const = default;
};

// The answers of the signature command per path and modification second.
// Bounded: an insertion into a full cache empties it first. Its lock is held
// only to look up and to insert, never while a file is verified.
class SignatureCache {
 public:
  static constexpr std::size_t kCapacity = 1024;
  std::optional<SignatureInfo> find(const std::string& path, std::int64_t mtime_secs) const;
  void insert(const std::string& path, std::int64_t mtime_secs, SignatureInfo info);
  std::size_t size() const;

 private:
  struct Entry {
    std::int64_t mtime_secs = 0;
    SignatureInfo info;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// Asynchronous: the path as the page gave it under the key `path`.
CommandAnswer handle_get_signature_info(CommandHost& host, const Invocation& call);

}  // namespace quarnel::commands
