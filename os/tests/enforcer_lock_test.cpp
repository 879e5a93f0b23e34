#include "os/enforcer_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/testing/forked_child.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "os/elevation.h"
#include "os/paths.h"

namespace quarnel::os {
namespace {

using common::testing::ForkedChild;
using common::testing::ScratchDir;

std::string file_text(const std::filesystem::path& p) { return common::testing::read_text_file(p); }

TEST(EnforcerLock, FreeLockIsAcquiredRecordsThePidAndAnOrderlyReleaseLeavesItFree) {
  ScratchDir dir;
  const auto file = dir / "run" / "QuarnelEnforcerSingleton.lock";
  auto first = try_enforcer_lock(file);
  ASSERT_EQ(first.outcome, EnforcerLockOutcome::acquired);
  ASSERT_TRUE(first.lock.has_value());
  EXPECT_FALSE(first.previous_holder.has_value());
  EXPECT_EQ(file_text(file), std::to_string(::getpid()) + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  first.lock->release();
  EXPECT_FALSE(first.lock->held());
  EXPECT_EQ(file_text(file), "");
  auto second = try_enforcer_lock(file);
  EXPECT_EQ(second.outcome, EnforcerLockOutcome::acquired);
}

TEST(EnforcerLock, TheDefaultFileLivesInThePipeDirectory) {
  ScratchDir dir;
  common::testing::ScopedEnv env;
  env.set("QUARNEL_PIPE_DIR", (dir / "pipes").string());
  auto attempt = try_enforcer_lock();
  ASSERT_EQ(attempt.outcome, EnforcerLockOutcome::acquired);
  EXPECT_EQ(enforcer_lock_file(), dir / "pipes" / "QuarnelEnforcerSingleton.lock");
  EXPECT_TRUE(std::filesystem::exists(enforcer_lock_file()));
}

TEST(EnforcerLock, TwoProcessesContendHeldWhileTheHolderLivesThenAbandonedAfterItIsKilled) {
  ScratchDir dir;
  const auto file = dir / "QuarnelEnforcerSingleton.lock";
  ForkedChild holder([&] {
    // Kept until the child is killed, as by an enforcer that crashes.
    auto* attempt = new EnforcerLockAttempt(try_enforcer_lock(file));
    return static_cast<int>(attempt->outcome);
  });
  ASSERT_GT(holder.pid(), 0);
  ASSERT_EQ(holder.reported(), static_cast<int>(EnforcerLockOutcome::acquired));

  auto contended = try_enforcer_lock(file);
  EXPECT_EQ(contended.outcome, EnforcerLockOutcome::held);
  EXPECT_FALSE(contended.lock.has_value());
  EXPECT_EQ(contended.previous_holder, holder.pid());

  const pid_t dead = holder.pid();
  holder.kill_and_reap();
  auto recovered = try_enforcer_lock(file);
  ASSERT_EQ(recovered.outcome, EnforcerLockOutcome::abandoned);
  ASSERT_TRUE(recovered.lock.has_value());
  EXPECT_EQ(recovered.previous_holder, dead);
  EXPECT_EQ(file_text(file), std::to_string(::getpid()) + "\n");

  // The recovering process releases in order: the next taker finds it free.
  recovered.lock->release();
  EXPECT_EQ(try_enforcer_lock(file).outcome, EnforcerLockOutcome::acquired);
}

TEST(EnforcerLock, AHolderInThisProcessMakesASecondAttemptHeld) {
  ScratchDir dir;
  const auto file = dir / "QuarnelEnforcerSingleton.lock";
  auto first = try_enforcer_lock(file);
  ASSERT_EQ(first.outcome, EnforcerLockOutcome::acquired);
  auto second = try_enforcer_lock(file);
  EXPECT_EQ(second.outcome, EnforcerLockOutcome::held);
  EXPECT_EQ(second.previous_holder, ::getpid());
}

TEST(EnforcerLock, CreationFailsForALinkAFileOfAnotherUserAndAUserKeptOutByTheMode) {
  ScratchDir dir;
  const auto file = dir / "QuarnelEnforcerSingleton.lock";
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), file.c_str()), 0);
  auto linked = try_enforcer_lock(file);
  EXPECT_EQ(linked.outcome, EnforcerLockOutcome::creation_failed);
  ASSERT_TRUE(linked.error.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  std::filesystem::remove(file);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  // A file planted by another user would let that user hold enforcement off.
  {
    auto made = try_enforcer_lock(file);
    ASSERT_EQ(made.outcome, EnforcerLockOutcome::acquired);
  }
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto planted = try_enforcer_lock(file);
  EXPECT_EQ(planted.outcome, EnforcerLockOutcome::creation_failed);
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);

  // Root's 0600 file keeps an unprivileged process out (EACCES).
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    auto attempt = try_enforcer_lock(file);
    const bool eacces = attempt.error && attempt.error->os_code == EACCES;
    ::_exit(eacces ? static_cast<int>(attempt.outcome) : 91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(EnforcerLockOutcome::creation_failed));
}

TEST(Elevation, TheAnswerIsEffectiveRootAndTestsCanFixIt) {
  EXPECT_EQ(is_elevated_probe(), ::geteuid() == 0);
  EXPECT_EQ(is_elevated(), ::geteuid() == 0);
  set_elevated_for_testing(false);
  EXPECT_FALSE(is_elevated());
  set_elevated_for_testing(true);
  EXPECT_TRUE(is_elevated());
  set_elevated_for_testing(std::nullopt);
  EXPECT_EQ(is_elevated(), ::geteuid() == 0);
}

}  // namespace
}  // namespace quarnel::os
