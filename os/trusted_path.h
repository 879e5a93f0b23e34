// Checking a path below a trusted folder, one component at a time.
//
// The product's folders sit below a folder the system or the operator gave
// (`$ProgramData`, /var/lib, the user's state folder). That folder is
// trusted as given; everything below it that the product uses must be the
// product's own: no component may be a symbolic link (a linked data folder
// would make every store and the DNS sentinel those of the folder it points
// to), and each must belong to root or to the expected owner (anyone else
// could rename things inside it at any time). Checking only the last
// component is not enough, so the walk opens each component relative to the
// one before with O_NOFOLLOW and checks it on the open descriptor: a link
// swapped in during the walk is refused too, and since every component then
// belongs to root or the owner, nobody else can swap one afterwards.
//
// Components that do not exist yet end the walk without error (the caller
// creates them, owner-only); callers that need the file itself open it
// without following a link.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "common/result.h"

namespace quarnel::os {

// Checks every existing component of `path` below `root`. `path` must be
// `root` or lie below it (lexically). Errors, each naming the component:
// ELOOP "<component> is a symbolic link", EPERM "<component> is owned by uid
// N, not uid M or root" (", not uid 0" when the owner is root), ENOTDIR "<component> is not a directory" for a
// component that has more below it, EINVAL when `path` is not below `root`,
// and the system's error when the root or a component cannot be opened.
common::Result<void> check_path_below(const std::filesystem::path& root, const std::filesystem::path& path,
                                      uid_t owner);

// The folder a path of the per-user application data is trusted from: the
// roaming application-data folder when `dir` lies below it, else `dir`'s
// parent (a private temporary fallback, or a test's folder).
std::filesystem::path app_data_trusted_root(const std::filesystem::path& dir);

// Creates `dir` (its last component with `mode`, as the umask leaves it)
// and its missing parents, every component below `root` checked with
// check_path_below before the creation and again after it: a linked or
// foreign folder anywhere on the way, there before or swapped in meanwhile,
// is refused with that check's error, so nothing kept in `dir` is written
// wherever a link points. The creation's own failure is the system's error.
common::Result<void> create_dir_below(const std::filesystem::path& root, const std::filesystem::path& dir, uid_t owner,
                                      mode_t mode);

}  // namespace quarnel::os
