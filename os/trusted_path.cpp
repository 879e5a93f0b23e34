#include "os/trusted_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/unique_fd.h"
#include "os/paths.h"

namespace quarnel::os {
namespace fs = std::filesystem;

common::Result<void> check_path_below(const fs::path& root, const fs::path& path, uid_t owner) {
  fs::path base = root.lexically_normal();
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();  // "x/" names "x"
  const fs::path full = path.lexically_normal();
  const fs::path rest = full.lexically_relative(base);
  if (rest.empty() || *rest.begin() == "..")
    return common::fail(fmt::format("{} is not below {}", path.string(), root.string()), EINVAL);
  std::vector<fs::path> parts;
  for (const auto& part : rest)
    if (!part.empty() && part != ".") parts.push_back(part);

  common::UniqueFd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT) return {};  // nothing below it made yet either
    return common::fail_errno(fmt::format("cannot open {}", base.string()), errno);
  }
  fs::path at = base;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    at /= parts[i];
    common::UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ENOENT) return {};  // not made yet
      return common::fail_errno(fmt::format("cannot open {}", at.string()), errno);
    }
    struct stat st{};
    if (::fstat(next.get(), &st) != 0) return common::fail_errno(fmt::format("cannot inspect {}", at.string()), errno);
    if (S_ISLNK(st.st_mode)) return common::fail(fmt::format("{} is a symbolic link", at.string()), ELOOP);
    if (st.st_uid != 0 && st.st_uid != owner)
      return common::fail(fmt::format("{} is owned by uid {}, not uid {}{}", at.string(), st.st_uid, owner,
                                      owner == 0 ? "" : " or root"),
                          EPERM);
    if (i + 1 < parts.size() && !S_ISDIR(st.st_mode))
      return common::fail(fmt::format("{} is not a directory", at.string()), ENOTDIR);
    dir = std::move(next);
  }
  return {};
}

fs::path app_data_trusted_root(const fs::path& dir) {
  const fs::path roaming = roaming_app_data();
  if (!roaming.empty()) {
    const auto rest = dir.lexically_normal().lexically_relative(roaming.lexically_normal());
    if (!rest.empty() && *rest.begin() != ".." && *rest.begin() != ".") return roaming;
  }
  return dir.parent_path();
}

common::Result<void> create_dir_below(const fs::path& root, const fs::path& dir, uid_t owner, mode_t mode) {
  if (auto checked = check_path_below(root, dir, owner); !checked) return checked;
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    const int err = errno;
    return common::fail(std::generic_category().message(err) + " (os error " + std::to_string(err) + ")", err);
  }
  // The folders made just now, and any swapped in meanwhile, are checked too.
  return check_path_below(root, dir, owner);
}

}  // namespace quarnel::os
