// The machine-wide enforcer singleton: one process per machine may own packet
// enforcement (the engine service or one desktop instance).
//
// On the system this firewall was designed for it is a named mutex in the
// machine-wide namespace whose access list admits LocalSystem and the
// Administrators only. Here it is a lock file in the pipe directory
// (os::enforcer_lock_file()), created mode 0600, so only its owner (root, for
// an elevated enforcer) can open it, and taken with an exclusive, non-waiting
// flock. The kernel drops a flock when its holder dies, so a crash never
// leaves the singleton stuck; to tell such a crash from an orderly release,
// the holder writes its process id into the file and empties it again when it
// lets go. A lock taken while an id is still recorded is "abandoned": the
// recorded holder no longer holds the lock, so it died holding it, and
// whatever it had installed (filters) is still in place.
//
// A lock file that belongs to neither root nor this process's user is not
// used: whoever planted it could hold it for ever and make every enforcer
// stand down. Such a file is reported like a mutex that cannot be opened.
//
// The four outcomes are those of a zero-time wait on the mutex:
//   acquired         the lock was free; now ours
//   abandoned        the previous holder died holding it; now ours
//   held             another live process holds it
//   creation_failed  the file cannot be opened (EACCES for a non-root
//                    process against root's file, a symbolic link, ...) or
//                    the lock call failed for another reason
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quarnel::os {

enum class EnforcerLockOutcome : std::uint8_t { acquired, abandoned, held, creation_failed };

struct EnforcerLockAttempt;
EnforcerLockAttempt try_enforcer_lock(const std::filesystem::path& lock_file);

// A held singleton; releasing empties the recorded id, so the next taker sees
// an orderly hand-over. Dropping the handle without release() (a crash, or a
// process that ends) leaves the id behind: the next taker sees "abandoned".
class EnforcerLock {
 public:
  EnforcerLock(EnforcerLock&&) noexcept = default;
  EnforcerLock& operator=(EnforcerLock&&) noexcept = default;
  EnforcerLock(const EnforcerLock&) = delete;
  EnforcerLock& operator=(const EnforcerLock&) = delete;
  ~EnforcerLock() { release(); }

  // Empties the recorded id, unlocks and closes; idempotent.
  void release();
  bool held() const { return fd_.valid(); }

 private:
  friend EnforcerLockAttempt try_enforcer_lock(const std::filesystem::path& lock_file);
  explicit EnforcerLock(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::UniqueFd fd_;
};

struct EnforcerLockAttempt {
  EnforcerLockOutcome outcome = EnforcerLockOutcome::creation_failed;
  // Present for acquired and abandoned.
  std::optional<EnforcerLock> lock;
  // abandoned: the dead holder's id; held: the live holder's id when recorded.
  std::optional<pid_t> previous_holder;
  // creation_failed: why.
  std::optional<common::Error> error;
};

// One zero-time attempt on `lock_file` (declared above; default:
// enforcer_lock_file()). The pipe directory is created (mode 0755) when
// missing.
EnforcerLockAttempt try_enforcer_lock();

}  // namespace quarnel::os
