// The error of the desktop store loaders, and the write step every desktop
// store shares.
//
// The texts of the error are shown to the operator in alerts and log lines,
// so they are fixed: "could not resolve app-data dir" (followed by ": " and
// the reason when one is known), "io error: " and the
// system's text, "json error: " and the reader's message, "unsupported
// rules.json version: " and the number (every store says "rules.json" here),
// and "signature mismatch: " with the file's name for a signed store whose
// signature does not verify, which is refused like an unreadable one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/bytes.h"
#include "common/result.h"
#include "crypto/policy_store.h"

namespace quarnel::state {

struct PersistError {
  enum class Kind : std::uint8_t { DataDir, Io, Json, UnsupportedVersion, InvalidSignature };

  Kind kind = Kind::Io;
  std::string detail;         // Io: the system's text; Json: the reader's message; InvalidSignature: the file;
                              // DataDir: the reason, when known
  std::uint64_t version = 0;  // UnsupportedVersion

  // `reason`: why the data directory is unavailable (the link or owner that
  // refused it, the creation's error); said after the fixed text.
  static PersistError data_dir(std::string reason = {}) { return {Kind::DataDir, std::move(reason), 0}; }
  // The system's text of the error number when there is one, else the message.
  static PersistError io(const common::Error& error);
  // A failure of the store reader (common/file_read.h), whose message is the
  // system's text or its own reason ("not a regular file", a size limit),
  // kept as it is: the number alone would make a FIFO "Invalid argument".
  static PersistError read(const common::Error& error) { return {Kind::Io, error.message, 0}; }
  static PersistError json(std::string message) { return {Kind::Json, std::move(message), 0}; }
  static PersistError unsupported_version(std::uint64_t v) { return {Kind::UnsupportedVersion, {}, v}; }
  static PersistError invalid_signature(std::string file_name) {
    return {Kind::InvalidSignature, std::move(file_name), 0};
  }

  std::string text() const;
  bool operator==(const PersistError&) const = default;
};

// Whether a verified store loads without a usable signature (none, or one
// that cannot be read): loaded, but said at warn level and raised as an alert.
bool is_unsigned_store(crypto::VerifyOutcome outcome);
// "<file> has no signature — loaded unsigned; a change made outside Quarnel
// would go unnoticed (path: <path>)"; "a signature that cannot be checked"
// for an unreadable one.
std::string unsigned_store_message(const std::filesystem::path& path, crypto::VerifyOutcome outcome);

// Replaces `target` with `bytes` through a temporary file in the same
// directory, flushed before it is renamed over the target. The temporary's
// name begins with `tmp_name` less its ".tmp" and is unique to the call
// ("settings.json.<pid>-<n>.tmp"), so two writers never share one; it is
// created with `mode` (0600 for files holding secrets) and removed when a
// step fails. An I/O error with the system's error number.
common::Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view tmp_name,
                                       common::ByteView bytes, mode_t mode = 0644);

}  // namespace quarnel::state
