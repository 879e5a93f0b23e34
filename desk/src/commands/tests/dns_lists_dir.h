// A fixture whose tests see a data directory of their own (ProgramData under
// a scratch directory), with the path the DNS lists are saved to.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "state/data_dir.h"

namespace quarnel::commands::testing {

class DnsListsDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(scratch_ / "pd");
    env_.set("ProgramData", (scratch_ / "pd").string());
    auto dir = state::ensure_data_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    file_ = *dir / "dns-lists.json";
  }

  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
  std::filesystem::path file_;
};

}  // namespace quarnel::commands::testing
