#include "os/enforcer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

#include "os/paths.h"

namespace quarnel::os {
namespace {

namespace fs = std::filesystem;

// A recorded id is a decimal number and a newline; more is not an id.
constexpr std::size_t kMaxRecordBytes = 32;

EnforcerLockAttempt failed(std::string message, int code) {
  EnforcerLockAttempt out;
  out.outcome = EnforcerLockOutcome::creation_failed;
  out.error = common::Error(std::move(message), code);
  return out;
}

std::string sys_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The id recorded in the file, none when it is empty or holds no id.
std::optional<pid_t> read_recorded_holder(int fd) {
  std::array<char, kMaxRecordBytes> buf{};
  ssize_t n;
  do {
    n = ::pread(fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  const char* begin = buf.data();
  const char* end = begin + n;
  while (end > begin && (end[-1] == '\n' || end[-1] == ' ')) --end;
  long value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

bool write_all_at_start(int fd, const std::string& text) {
  if (::ftruncate(fd, 0) != 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void EnforcerLock::release() {
  if (!fd_.valid()) return;
  // An empty file tells the next taker that this was an orderly release.
  (void)::ftruncate(fd_.get(), 0);
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

EnforcerLockAttempt try_enforcer_lock() { return try_enforcer_lock(enforcer_lock_file()); }

EnforcerLockAttempt try_enforcer_lock(const fs::path& lock_file) {
  if (const fs::path dir = lock_file.parent_path(); !dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return failed("create " + dir.string() + ": " + ec.message(), ec.value());
  }
  common::UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    const int err = errno;
    return failed("open " + lock_file.string() + ": " + sys_text(err), err);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return failed("stat " + lock_file.string() + ": " + sys_text(err), err);
  }
  if (!S_ISREG(st.st_mode)) return failed(lock_file.string() + " is not a regular file", EINVAL);
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return failed(lock_file.string() + " belongs to user " + std::to_string(st.st_uid) + ", not root", EACCES);
  if ((st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid()) (void)::fchmod(fd.get(), 0600);

  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      EnforcerLockAttempt out;
      out.outcome = EnforcerLockOutcome::held;
      out.previous_holder = read_recorded_holder(fd.get());
      return out;
    }
    return failed("lock " + lock_file.string() + ": " + sys_text(err), err);
  }

  EnforcerLockAttempt out;
  out.previous_holder = read_recorded_holder(fd.get());
  out.outcome = out.previous_holder ? EnforcerLockOutcome::abandoned : EnforcerLockOutcome::acquired;
  // Recording the id only tells a later taker about a crash; a failure to
  // write it does not make the lock less ours.
  (void)write_all_at_start(fd.get(), std::to_string(::getpid()) + "\n");
  out.lock.emplace(EnforcerLock(std::move(fd)));
  return out;
}

}  // namespace quarnel::os
