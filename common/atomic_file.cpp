#include "common/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "common/bytes.h"
#include "common/unique_fd.h"

namespace quarnel::common {
namespace fs = std::filesystem;
namespace {

std::atomic<std::uint64_t> g_tmp_counter{0};

using Fd = UniqueFd;

bool allowed(const AtomicWriteOptions& o, std::string_view step) { return !o.before_step || o.before_step(step); }

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The pid of a temporary's name "<stem>.<pid>-<n>.tmp", or none when the
// name is not one of `stem`'s temporaries.
std::optional<pid_t> temporary_pid(std::string_view name, std::string_view stem) {
  if (name.size() <= stem.size() + 1 || !name.starts_with(stem) || name[stem.size()] != '.' || !name.ends_with(".tmp"))
    return std::nullopt;
  const std::string_view middle = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - 4);
  const std::size_t dash = middle.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == middle.size()) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(middle.data(), middle.data() + dash, pid);
  if (ec != std::errc() || end != middle.data() + dash || pid <= 0) return std::nullopt;
  std::uint64_t n = 0;
  auto [end2, ec2] = std::from_chars(middle.data() + dash + 1, middle.data() + middle.size(), n);
  if (ec2 != std::errc() || end2 != middle.data() + middle.size()) return std::nullopt;
  return pid;
}

// Sweeps each directory and stem once in this process.
void sweep_once(const fs::path& dir, std::string_view stem) {
  static std::mutex lock;
  static std::set<std::string> swept;
  {
    std::lock_guard held(lock);
    if (!swept.insert((dir / std::string(stem)).string()).second) return;
  }
  (void)sweep_stale_temporaries(dir, stem);
}

}  // namespace

std::size_t sweep_stale_temporaries(const fs::path& dir, std::string_view stem) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto pid = temporary_pid(name, stem);
    if (!pid || *pid == ::getpid()) continue;
    // The writer still runs (or is not ours to ask about): its file stays.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<void> stage_file(const fs::path& tmp, std::span<const std::uint8_t> bytes, const AtomicWriteOptions& o) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
    return fail_errno(fmt::format("cannot remove stale {}", tmp.string()), errno);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, o.mode));
  if (fd.get() < 0) return fail_errno(fmt::format("cannot create {}", tmp.string()), errno);
  auto written = [&]() -> Result<void> {
    // The umask must not widen or narrow what the caller asked for.
    if (::fchmod(fd.get(), o.mode) != 0) return fail_errno(fmt::format("cannot set mode of {}", tmp.string()), errno);
    if (!allowed(o, "write")) return fail(fmt::format("cannot write {}", tmp.string()), EIO);
    if (auto r = write_all(fd.get(), bytes); !r)
      return fail(fmt::format("cannot write {}: {}", tmp.string(), r.error().message), r.error().os_code);
    errno = 0;
    if (!allowed(o, "fsync") || ::fsync(fd.get()) != 0)
      return fail_errno(fmt::format("cannot flush {}", tmp.string()), errno ? errno : EIO);
    if (::close(fd.release()) != 0) return fail_errno(fmt::format("cannot close {}", tmp.string()), errno);
    return {};
  }();
  if (!written) ::unlink(tmp.c_str());
  return written;
}

Result<void> commit_staged_file(const fs::path& tmp, const fs::path& target, const AtomicWriteOptions& o) {
  if (!allowed(o, "rename")) return fail(fmt::format("cannot replace {}", target.string()), EIO);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail_errno(fmt::format("cannot replace {}", target.string()), errno);
  // The rename is durable only once the directory itself is on disk. The new
  // content is in place already, so a failure here is reported but not undone.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (!allowed(o, "fsync-dir")) return fail(fmt::format("cannot flush directory {}", dir.string()), EIO);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0 || ::fsync(dfd.get()) != 0) return fail_errno(fmt::format("cannot flush directory {}", dir.string()), errno);
  return {};
}

fs::path unique_temp_path(const fs::path& dir, std::string_view stem) {
  return dir / fmt::format("{}.{}-{}.tmp", stem, ::getpid(), g_tmp_counter.fetch_add(1, std::memory_order_relaxed));
}

fs::path swept_temp_path(const fs::path& dir, std::string_view stem) {
  sweep_once(dir, stem);
  return unique_temp_path(dir, stem);
}

Result<void> write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes,
                               const AtomicWriteOptions& options) {
  return write_file_atomic_as(target, target.filename().string(), bytes, options);
}

Result<void> write_file_atomic_as(const fs::path& target, std::string_view tmp_stem,
                                  std::span<const std::uint8_t> bytes, const AtomicWriteOptions& options) {
  const fs::path tmp = swept_temp_path(target.has_parent_path() ? target.parent_path() : fs::path("."), tmp_stem);
  if (auto r = stage_file(tmp, bytes, options); !r) return r;
  auto committed = commit_staged_file(tmp, target, options);
  // The unique temporary is ours alone: nothing is left behind when the
  // rename itself failed.
  if (!committed) ::unlink(tmp.c_str());
  return committed;
}

Result<void> write_file_atomic(const fs::path& target, std::string_view text, const AtomicWriteOptions& options) {
  return write_file_atomic(target, as_bytes(text), options);
}

}  // namespace quarnel::common
