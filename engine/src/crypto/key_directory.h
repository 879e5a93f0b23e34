// The directories that hold private keys.
//
// A key is only as safe as its directory: whoever may write there may
// replace the key (or plant links), and the directory's owner may change its
// mode. So a key is written only into a directory that this user owns and
// that group and others may not write; the mode of an existing directory is
// never changed (the user chose it), and one that fails the test is refused.
// A directory that does not exist yet is created owner-only (0700), with any
// missing parents.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace quarnel::crypto {

// Refuses (EPERM) a directory owned by another user or writable by group or
// others; the stat(2) error when it cannot be inspected.
common::Result<void> check_key_directory(const std::filesystem::path& dir);

// Creates the missing components of `dir` with mode 0700, then checks it as
// check_key_directory does.
common::Result<void> ensure_key_directory(const std::filesystem::path& dir);

}  // namespace quarnel::crypto
