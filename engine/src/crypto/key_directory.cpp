#include "crypto/key_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/core.h>

namespace quarnel::crypto {
namespace fs = std::filesystem;

common::Result<void> check_key_directory(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return common::fail_errno(fmt::format("cannot inspect {}", dir.string()), errno);
  if (!S_ISDIR(st.st_mode)) return common::fail(fmt::format("{} is not a directory", dir.string()), ENOTDIR);
  if (st.st_uid != ::geteuid()) return common::fail(fmt::format("{} is owned by another user", dir.string()), EPERM);
  if ((st.st_mode & 022) != 0) return common::fail(fmt::format("{} is writable by other users", dir.string()), EPERM);
  return {};
}

common::Result<void> ensure_key_directory(const fs::path& dir) {
  // The missing components, innermost last.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return common::fail_errno(fmt::format("cannot inspect {}", p.string()), errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return common::fail_errno(fmt::format("cannot create {}", it->string()), errno);
  }
  return check_key_directory(dir);
}

}  // namespace quarnel::crypto
