// Protecting secrets at rest for the current user: the stand-in for the
// Windows data-protection calls (CryptProtectData / CryptUnprotectData in the
// current user's scope).
//
// A blob is sealed with AES-256-GCM under a 32-byte key that belongs to this
// user alone: the file `secret-protection.key` in the user's local
// application-data folder (os/paths.h), created on first protection with
// mode 0600 in a directory locked to the user (os/private_dir.h). A key file
// that others may read or write, or that another user owns, is refused: it
// protects nothing. Blob layout: "QDP1", the 12-byte nonce, the ciphertext,
// the 16-byte tag; the four magic bytes are authenticated too. A blob sealed
// under another user's key, or changed in any byte, does not open.
//
// Unprotecting never creates a key. Key bytes are wiped after each use.
#pragma once

#include <filesystem>

#include "common/bytes.h"
#include "common/result.h"

namespace quarnel::os {

inline constexpr std::string_view kSecretKeyFileName = "secret-protection.key";

// Where this user's key lives.
std::filesystem::path secret_key_path();

// Seals `plain`; creates the user's key when there is none.
common::Result<common::Bytes> protect_data(common::ByteView plain);

// Opens a blob made by protect_data for this user; an error for anything else.
common::Result<common::Bytes> unprotect_data(common::ByteView blob);

}  // namespace quarnel::os
