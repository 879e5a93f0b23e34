#include "common/testing/scratch.h"

#include <stdlib.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/scoped_env.h"

namespace quarnel::common::testing {
namespace {

// A death test's child runs as a fresh process and is often ended by the
// signal under test, so it cannot remove what it made: its scratch folders
// must lie inside its parent's, which the parent removes at its end.
TEST(TestScratch, ADeathTestChildKeepsItsScratchFolderInsideItsParents) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again and finds the parent's folder in the
  // variable the parent set.
  constexpr const char* kParentRoot = "QUARNEL_SCRATCH_TEST_PARENT_ROOT";
  ScopedEnv env;
  if (std::getenv(kParentRoot) == nullptr) {
    const char* own = std::getenv("QUARNEL_TEST_ENV_ROOT");
    ASSERT_NE(own, nullptr) << "the test main names its folder";
    env.set(kParentRoot, own);
  }
  const std::string parent = std::string(std::getenv(kParentRoot)) + "/";
  EXPECT_EXIT(
      {
        ScratchDir child;
        std::_Exit(child.path().string().starts_with(parent) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarnel::common::testing
