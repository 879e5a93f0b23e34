#include "state/persist_error.h"

#include <system_error>

#include <fmt/core.h>

#include "common/atomic_file.h"

namespace quarnel::state {

PersistError PersistError::io(const common::Error& error) {
  std::string text = error.os_code != 0 ? std::generic_category().message(error.os_code) : error.message;
  return {Kind::Io, std::move(text), 0};
}

std::string PersistError::text() const {
  switch (kind) {
    case Kind::DataDir:
      return detail.empty() ? std::string("could not resolve app-data dir") : "could not resolve app-data dir: " + detail;
    case Kind::Io: return "io error: " + detail;
    case Kind::Json: return "json error: " + detail;
    case Kind::UnsupportedVersion: return fmt::format("unsupported rules.json version: {}", version);
    case Kind::InvalidSignature: return "signature mismatch: " + detail;
  }
  return "io error: " + detail;
}

bool is_unsigned_store(crypto::VerifyOutcome outcome) {
  return outcome == crypto::VerifyOutcome::Missing || outcome == crypto::VerifyOutcome::IoError;
}

std::string unsigned_store_message(const std::filesystem::path& path, crypto::VerifyOutcome outcome) {
  return fmt::format("{} has {} — loaded unsigned; a change made outside Quarnel would go unnoticed (path: {})",
                     path.filename().string(),
                     outcome == crypto::VerifyOutcome::Missing ? "no signature" : "a signature that cannot be checked",
                     path.string());
}

common::Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view tmp_name,
                                       common::ByteView bytes, mode_t mode) {
  common::AtomicWriteOptions options;
  options.mode = mode;
  std::string_view stem = tmp_name;
  if (stem.ends_with(".tmp")) stem.remove_suffix(4);
  return common::write_file_atomic_as(target, stem, bytes, options);
}

}  // namespace quarnel::state
