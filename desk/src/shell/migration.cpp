#include "shell/migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "common/log.h"
#include "common/unique_fd.h"

namespace quarnel::shell {

const std::string_view kMigratedFiles[6] = {"rules.json",  "settings.json",      "webhooks.json",
                                            "rules.toml",  "rules.sidecar.json", "profiles.json"};

namespace {

std::string errno_text(int err) { return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")"; }

// Copies an opened regular source into a freshly created destination.
// Returns an empty text on success, else the reason.
std::string copy_store_file(const std::filesystem::path& source, const std::filesystem::path& destination) {
  common::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) return errno_text(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno_text(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (static_cast<std::uint64_t>(st.st_size) > kMigrationMaxBytes)
    return "larger than " + std::to_string(kMigrationMaxBytes) + " bytes";
  common::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return errno_text(errno);
  std::string failure;
  char buf[65536];
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno_text(errno);
      break;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kMigrationMaxBytes) {
      failure = "larger than " + std::to_string(kMigrationMaxBytes) + " bytes";
      break;
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out.get(), buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = errno_text(errno);
        break;
      }
      off += w;
    }
    if (!failure.empty()) break;
  }
  if (failure.empty() && ::fsync(out.get()) != 0) failure = errno_text(errno);
  if (!failure.empty()) ::unlink(destination.c_str());  // ours: created O_EXCL above
  return failure;
}

}  // namespace

void migrate_data_dir(const std::filesystem::path& source, const std::filesystem::path& destination) {
  for (const auto* path : {&source, &destination}) {
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      LOG_WARN(kDataDirTarget, "migration skipped: reparse point (junction/symlink) at {} — refusing to copy through it",
               path->string());
      return;
    }
  }
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0) return;  // never replaced
  if (::lstat(source.c_str(), &st) != 0) return;
  if (auto failure = copy_store_file(source, destination); !failure.empty()) {
    LOG_WARN(kDataDirTarget, "migrate {} -> {} failed: {}", source.string(), destination.string(), failure);
    return;
  }
  std::filesystem::path marked = source;
  marked += ".migrated";
  std::error_code ec;
  std::filesystem::rename(source, marked, ec);  // a failure is ignored
}

void run_data_dir_migration(const MigrationPlaces& places) {
  if (!places.is_elevated || !places.is_elevated()) return;
  const auto data_dir = places.data_dir ? places.data_dir() : std::nullopt;
  if (!data_dir) return;
  for (const auto& from : {places.app_data_dir, places.program_dir}) {
    if (!from) continue;
    for (const auto name : kMigratedFiles) migrate_data_dir(*from / name, *data_dir / name);
  }
}

}  // namespace quarnel::shell
