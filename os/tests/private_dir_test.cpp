#include "os/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/testing/scratch.h"

namespace quarnel::os {
namespace {
namespace fs = std::filesystem;

TEST(PrivateDir, CreatedOwnerOnlyWithMissingParentsAndNarrowedOnEveryCall) {
  common::testing::ScratchDir scratch;
  const fs::path dir = scratch / "a" / "b" / "Quarnel";
  const mode_t old_mask = ::umask(0);  // the mode must not depend on the umask
  auto first = ensure_private_dir(dir, ::geteuid());
  ::umask(old_mask);
  ASSERT_TRUE(first) << first.error().message;
  // The parents were missing, so the one-step creation failed and said why.
  ASSERT_TRUE(first->locked_create_error);
  EXPECT_EQ(first->locked_create_error->message, "CreateDirectoryW(locked): No such file or directory");
  EXPECT_FALSE(first->harden_error);
  EXPECT_EQ(common::testing::file_mode(dir), 0700u);

  // An existing directory keeps working; a widened mode is narrowed again.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto second = ensure_private_dir(dir, ::geteuid());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->locked_create_error);
  EXPECT_EQ(common::testing::file_mode(dir), 0700u);
  auto third = ensure_private_dir(dir, ::geteuid());
  ASSERT_TRUE(third);
  EXPECT_EQ(common::testing::file_mode(dir), 0700u);
}

TEST(PrivateDir, RefusesLinksFilesAndOtherOwners) {
  common::testing::ScratchDir scratch;
  const fs::path real = scratch / "real";
  ASSERT_TRUE(ensure_private_dir(real, ::geteuid()));

  const fs::path link = scratch / "link";
  fs::create_directory_symlink(real, link);
  ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
  auto linked = ensure_private_dir(link, ::geteuid());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().os_code, ELOOP);
  EXPECT_EQ(common::testing::file_mode(real), 0755u);  // nothing was changed through the link

  const fs::path file = scratch / "file";
  common::testing::write_text_file(file, "x");
  auto not_dir = ensure_private_dir(file, ::geteuid());
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().os_code, ENOTDIR);

  const uid_t someone_else = ::geteuid() + 4242;
  auto foreign = ensure_private_dir(real, someone_else);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().os_code, EPERM);
  EXPECT_EQ(foreign.error().message,
            real.string() + " is owned by uid " + std::to_string(::geteuid()) + ", not uid " + std::to_string(someone_else));
  EXPECT_EQ(common::testing::file_mode(real), 0755u);  // a refused directory is left alone
}

}  // namespace
}  // namespace quarnel::os
