// Shared set-up of the divert tests: the stand-in libraries built beside the
// tests, trusted through the test hook, and the simulated device behind them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/testing/eventually.h"
#include "interception/windivert_loader.h"
#include "os/divert_sim.h"

namespace quarnel::interception::testing {

inline std::filesystem::path standin(std::string_view file = "libWinDivert.so") {
  return std::filesystem::path(QUARNEL_DIVERT_STANDIN_DIR) / std::string(file);
}

// Adds the digest of the stand-in build to the allow-list.
inline void trust_standin(std::string_view file = "libWinDivert.so") {
  trust_windivert_digest_for_testing(sha256_file_hex(standin(file)).value());
}

// Effects of detached capture threads offer nothing to wait on: polled.
using common::testing::eventually;

// A fresh device, the four stand-in builds trusted, and no handle left open
// by an earlier test.
struct DivertFixture : ::testing::Test {
  os::DivertDevice& dev = os::DivertDevice::instance();
  void SetUp() override {
    ASSERT_TRUE(dev.wait_for_open_handles(0, common::testing::kHangGuard));
    dev.reset();
    clear_trusted_windivert_digests_for_testing();
    trust_standin();
    trust_standin("libWinDivert-nochecksum.so");
    trust_standin("libWinDivert-nosend.so");
    trust_standin("libWinDivert-nosendex.so");
  }
  void TearDown() override {
    clear_trusted_windivert_digests_for_testing();
    dev.reset();
  }
};

}  // namespace quarnel::interception::testing
