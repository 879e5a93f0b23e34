// The policy signing key: the ML-DSA-65 key pair of a store directory.
//
// The key lives in `policy-signing.key` beside the stores it signs, as the
// raw 4,032-byte private key and nothing else; the verifying key is derived
// at every load. Nothing is kept in memory between operations: each signature
// and each check loads the file afresh, and every buffer that held the file's
// bytes wipes itself when released.
//
// Checking never creates or changes the key. Signing creates it when the file
// is absent and replaces it when it is corrupt (every older signature of the
// directory then stops verifying). A key file that exists but cannot be read
// is reported, never overwritten: replacing it would silently invalidate
// every signature made with it. A new key is written owner-only (mode 0600
// from its creation) through a temporary file created exclusively, then
// renamed into place. Signing never changes the mode of the directory; it
// refuses, with an I/O error, a directory that group or others may write or
// that another user owns, since whoever may write there may replace the key.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "crypto/policy_store_error.h"
#include "crypto/pq/ml_dsa.h"

namespace quarnel::crypto {

inline constexpr std::string_view kPolicyKeyFileName = "policy-signing.key";
inline constexpr std::string_view kPolicyKeyLogTarget = "quarnel_engine::crypto::policy_store";

// The directory that holds a store's key: its parent, or "." for a bare name.
std::filesystem::path store_directory(const std::filesystem::path& store_path);
std::filesystem::path policy_key_path(const std::filesystem::path& dir);

// The key pair; nullopt when the file is absent or corrupt; an error (with
// its errno) when the file exists but cannot be read. Never writes.
common::Result<std::optional<pq::mldsa65::KeyPair>> load_policy_signing_key(const std::filesystem::path& dir);

// The key pair for signing, created or replaced where needed: Crypto
// KeyGeneration or Signing, or Io (unreadable key file, directory writable by
// group or others or owned by another user, failed write or rename).
std::expected<pq::mldsa65::KeyPair, StoreSigningError> obtain_policy_signing_key(const std::filesystem::path& dir);

}  // namespace quarnel::crypto
