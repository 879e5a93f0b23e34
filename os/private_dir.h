// Directories that only their owner may enter: the stand-in for a folder
// whose access list gives full access to administrators alone.
//
// On Windows such a folder is created with a protected access list and the
// list is applied again on every start. Here the owner is the administrator
// (root, or the user the caller names) and the mode is 0700: the directory
// is created 0700 when missing, and on every call it is opened without
// following a final symbolic link and checked on the open descriptor, so a
// name swapped between the check and the change cannot redirect it. A
// symbolic link, something that is not a directory, or a directory owned by
// anyone else is refused: its owner could change its mode back at any time,
// so nothing kept in it would be private. A wider mode is narrowed to 0700.
// The form with a trusted root checks the components above the directory
// the same way.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace quarnel::os {

struct PrivateDirReport {
  // Creating the directory owner-only in one step failed (typically a missing
  // parent), and it was created with its parents in the ordinary way instead.
  std::optional<common::Error> locked_create_error;
  // Narrowing the mode to 0700 failed; the directory is used as it is.
  std::optional<common::Error> harden_error;
};

// Creates `dir` when missing and locks it to `owner` with mode 0700. Errors:
// the creation's own, ELOOP for a symbolic link, ENOTDIR for a non-directory,
// EPERM for a directory owned by another user.
common::Result<PrivateDirReport> ensure_private_dir(const std::filesystem::path& dir, uid_t owner);
// The same for a directory below a trusted folder `root`: every component
// between them is checked before and after the creation
// (os/trusted_path.h), so a linked or foreign folder anywhere on the way is
// refused, not only at the end.
common::Result<PrivateDirReport> ensure_private_dir(const std::filesystem::path& root,
                                                    const std::filesystem::path& dir, uid_t owner);

}  // namespace quarnel::os
