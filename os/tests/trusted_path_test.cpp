#include "os/trusted_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/testing/scratch.h"
#include "os/private_dir.h"

namespace quarnel::os {
namespace {
namespace fs = std::filesystem;

class TrustedPath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "Quarnel" / "sub");
    fs::create_directories(scratch / "elsewhere" / "sub");
    common::testing::write_text_file(root() / "Quarnel" / "rules.toml", "x");
  }
  fs::path root() const { return scratch / "root"; }
  common::testing::ScratchDir scratch;
};

TEST_F(TrustedPath, AcceptsOwnComponentsAndStopsAtTheFirstMissingOne) {
  for (const fs::path& p : {root(), root() / "Quarnel", root() / "Quarnel" / "rules.toml", root() / "Quarnel" / "sub",
                            root() / "Quarnel" / "missing" / "deeper" / "file", root() / "Quarnel" / "." / "sub"}) {
    auto checked = check_path_below(root(), p, ::geteuid());
    EXPECT_TRUE(checked) << p << ": " << checked.error().full_text();
    auto with_slash = check_path_below(root().string() + "/", p, ::geteuid());
    EXPECT_TRUE(with_slash) << p << ": " << with_slash.error().full_text();
  }
}

TEST_F(TrustedPath, RefusesALinkAnywhereBelowTheRootAndNamesIt) {
  struct Case {
    const char* name;
    fs::path link_at;    // made a link to elsewhere
    fs::path checked;    // what is checked
  };
  const fs::path q = root() / "Quarnel";
  const Case cases[] = {
      {"the data folder itself", q, q / "rules.toml"},
      {"a folder in the middle", q / "sub", q / "sub" / "file"},
      {"the last component", q / "rules.toml", q / "rules.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::create_directories(c.link_at.parent_path());
    fs::create_symlink(scratch / "elsewhere", c.link_at);
    auto checked = check_path_below(root(), c.checked, ::geteuid());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().os_code, ELOOP);
    EXPECT_EQ(checked.error().message, c.link_at.string() + " is a symbolic link");
  }
  // The root itself is trusted as given, link or not.
  fs::remove_all(root());
  fs::create_directory_symlink(scratch / "elsewhere", root());
  EXPECT_TRUE(check_path_below(root(), root() / "sub", ::geteuid()));
}

TEST_F(TrustedPath, RefusesForeignOwnersFilesOnTheWayAndPathsOutsideTheRoot) {
  const fs::path q = root() / "Quarnel";
  // As root a component is handed to someone else; otherwise our own
  // components are checked against another owner (root would pass).
  uid_t owner = ::geteuid();
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(q.c_str(), 4242, 4242), 0);
  } else {
    owner = ::geteuid() + 4242;
  }
  auto foreign = check_path_below(root(), q / "rules.toml", owner);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().os_code, EPERM);
  EXPECT_EQ(foreign.error().message, q.string() + " is owned by uid " +
                                         std::to_string(::geteuid() == 0 ? 4242 : ::geteuid()) + ", not uid " +
                                         std::to_string(owner) + (owner == 0 ? "" : " or root"));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(q.c_str(), 0, 0), 0);
  }

  auto through_file = check_path_below(root(), q / "rules.toml" / "x", ::geteuid());
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().os_code, ENOTDIR);

  for (const fs::path& outside : {scratch / "elsewhere", root() / ".." / "elsewhere", fs::path("/etc/passwd")}) {
    SCOPED_TRACE(outside);
    auto refused = check_path_below(root(), outside, ::geteuid());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code, EINVAL);
  }
}

// The private-directory form checks the way down before it creates
// anything, so nothing is created or narrowed through a linked folder.
TEST_F(TrustedPath, PrivateDirBelowARootRefusesALinkedParent) {
  fs::remove_all(root() / "Quarnel");
  fs::create_directory_symlink(scratch / "elsewhere", root() / "Quarnel");
  auto made = ensure_private_dir(root(), root() / "Quarnel" / "crash", ::geteuid());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, (root() / "Quarnel").string() + " is a symbolic link");
  EXPECT_FALSE(fs::exists(scratch / "elsewhere" / "crash"));

  fs::remove(root() / "Quarnel");
  auto fresh = ensure_private_dir(root(), root() / "Quarnel" / "crash", ::geteuid());
  ASSERT_TRUE(fresh) << fresh.error().full_text();
  EXPECT_EQ(common::testing::file_mode(root() / "Quarnel" / "crash"), 0700u);
}

}  // namespace
}  // namespace quarnel::os
