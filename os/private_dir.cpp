#include "os/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/core.h>

#include "common/unique_fd.h"
#include "os/trusted_path.h"

namespace quarnel::os {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateMode = 0700;

// Opens the directory itself, never what a link at its name points to, and
// checks it on the descriptor; narrows its mode when wider than 0700.
common::Result<void> lock_down(const fs::path& dir, uid_t owner, PrivateDirReport& report) {
  const auto is_link = [&] { return common::fail(fmt::format("{} is a symbolic link", dir.string()), ELOOP); };
  const auto not_dir = [&] { return common::fail(fmt::format("{} is not a directory", dir.string()), ENOTDIR); };
  struct stat named{};
  if (::lstat(dir.c_str(), &named) != 0) return common::fail_errno(fmt::format("cannot inspect {}", dir.string()), errno);
  if (S_ISLNK(named.st_mode)) return is_link();
  if (!S_ISDIR(named.st_mode)) return not_dir();
  common::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    // Swapped for a link or a file since the look above.
    if (err == ELOOP) return is_link();
    if (err == ENOTDIR) return not_dir();
    return common::fail_errno(fmt::format("cannot open {}", dir.string()), err);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return common::fail_errno(fmt::format("cannot inspect {}", dir.string()), errno);
  if (st.st_uid != owner)
    return common::fail(fmt::format("{} is owned by uid {}, not uid {}", dir.string(), st.st_uid, owner), EPERM);
  if ((st.st_mode & 07777) != kPrivateMode && ::fchmod(fd.get(), kPrivateMode) != 0)
    report.harden_error = common::Error(fmt::format("chmod 0700: {}", std::generic_category().message(errno)), errno);
  return {};
}

}  // namespace

common::Result<PrivateDirReport> ensure_private_dir(const fs::path& dir, uid_t owner) {
  PrivateDirReport report;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return common::fail_errno(fmt::format("cannot inspect {}", dir.string()), errno);
    // Born private: the mode is set by the creation itself (the umask can
    // only narrow 0700), so there is no moment at which others may enter.
    if (::mkdir(dir.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
      report.locked_create_error = common::Error(
          fmt::format("CreateDirectoryW(locked): {}", std::generic_category().message(errno)), errno);
      // The missing parents are ordinary folders; the directory itself is
      // still created 0700.
      std::error_code ec;
      if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
      if (ec) return common::fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()), ec.value());
      if (::mkdir(dir.c_str(), kPrivateMode) != 0 && errno != EEXIST)
        return common::fail_errno(fmt::format("cannot create {}", dir.string()), errno);
    }
  }
  if (auto r = lock_down(dir, owner, report); !r) return std::unexpected(std::move(r.error()));
  return report;
}

common::Result<PrivateDirReport> ensure_private_dir(const fs::path& root, const fs::path& dir, uid_t owner) {
  if (auto checked = check_path_below(root, dir, owner); !checked) return std::unexpected(std::move(checked.error()));
  auto report = ensure_private_dir(dir, owner);
  if (!report) return report;
  // Parents made just now are checked too.
  if (auto checked = check_path_below(root, dir, owner); !checked) return std::unexpected(std::move(checked.error()));
  return report;
}

}  // namespace quarnel::os
