// The error of the desktop store loaders, and the write step every desktop
// store shares.
//
// The texts of the error are shown to the operator in alerts and log lines,
// so they are fixed: "could not resolve app-data dir", "io error: " and the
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

namespace quarnel::state {

struct PersistError {
  enum class Kind : std::uint8_t { DataDir, Io, Json, UnsupportedVersion, InvalidSignature };

  Kind kind = Kind::Io;
  std::string detail;         // Io: the system's text; Json: the reader's message; InvalidSignature: the file
  std::uint64_t version = 0;  // UnsupportedVersion

  static PersistError data_dir() { return {Kind::DataDir, {}, 0}; }
  // The system's text of the error number when there is one, else the message.
  static PersistError io(const common::Error& error);
  static PersistError json(std::string message) { return {Kind::Json, std::move(message), 0}; }
  static PersistError unsupported_version(std::uint64_t v) { return {Kind::UnsupportedVersion, {}, v}; }
  static PersistError invalid_signature(std::string file_name) {
    return {Kind::InvalidSignature, std::move(file_name), 0};
  }

  std::string text() const;
  bool operator==(const PersistError&) const = default;
};

// Replaces `target` with `bytes` through a temporary file in the same
// directory, flushed before it is renamed over the target. The temporary's
// name begins with `tmp_name` less its ".tmp" and is unique to the call
// ("settings.json.<pid>-<n>.tmp"), so two writers never share one; it is
// created with `mode` (0600 for files holding secrets) and removed when a
// step fails. An I/O error with the system's error number.
common::Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view tmp_name,
                                       common::ByteView bytes, mode_t mode = 0644);

}  // namespace quarnel::state
