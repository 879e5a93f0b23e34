#include "os/secret_protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"

namespace quarnel::os {
namespace {
namespace fs = std::filesystem;
using common::testing::file_mode;

class SecretProtect : public ::testing::Test {
 protected:
  void SetUp() override { use_user("alice"); }
  // Each "user" is a local application-data folder of its own.
  void use_user(const std::string& name) { env_.set("LOCALAPPDATA", (scratch_ / name).string()); }

  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
};

TEST_F(SecretProtect, RoundTripUnderAnOwnerOnlyKey) {
  EXPECT_EQ(secret_key_path(), scratch_ / "alice" / "Quarnel" / "secret-protection.key");
  auto none = unprotect_data(common::as_bytes(std::string_view("QDP1................................")));
  ASSERT_FALSE(none);  // no key yet, and unprotecting never makes one
  EXPECT_EQ(none.error().os_code, ENOENT);
  EXPECT_FALSE(fs::exists(secret_key_path()));

  const std::string secret = "Bearer s3cr3t";
  auto blob = protect_data(common::as_bytes(secret));
  ASSERT_TRUE(blob) << blob.error().message;
  EXPECT_EQ(blob->size(), 4 + 12 + secret.size() + 16);
  EXPECT_EQ(std::string(common::as_chars(*blob).substr(0, 4)), "QDP1");
  EXPECT_EQ(std::string(common::as_chars(*blob)).find(secret), std::string::npos);
  EXPECT_EQ(file_mode(secret_key_path()), 0600u);
  EXPECT_EQ(file_mode(secret_key_path().parent_path()), 0700u);
  EXPECT_EQ(fs::file_size(secret_key_path()), 32u);

  auto plain = unprotect_data(*blob);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(std::string(common::as_chars(*plain)), secret);

  // Every seal draws a fresh nonce; the empty secret seals too.
  auto again = protect_data(common::as_bytes(secret));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  auto empty = protect_data({});
  ASSERT_TRUE(empty);
  auto opened = unprotect_data(*empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST_F(SecretProtect, AnyChangedByteOrAnotherUsersBlobDoesNotOpen) {
  auto blob = protect_data(common::as_bytes(std::string_view("token-123")));
  ASSERT_TRUE(blob);
  for (std::size_t i = 0; i < blob->size(); ++i) {
    auto changed = *blob;
    changed[i] ^= 0x01;
    EXPECT_FALSE(unprotect_data(changed)) << "byte " << i;
  }
  EXPECT_FALSE(unprotect_data(common::ByteView(blob->data(), blob->size() - 1)));
  EXPECT_FALSE(unprotect_data({}));

  use_user("bob");
  ASSERT_TRUE(protect_data(common::as_bytes(std::string_view("bob's own"))));  // bob gets a key of his own
  EXPECT_FALSE(unprotect_data(*blob));
  use_user("alice");
  EXPECT_TRUE(unprotect_data(*blob));
}

TEST_F(SecretProtect, AKeyOthersMayReadIsRefused) {
  auto blob = protect_data(common::as_bytes(std::string_view("x")));
  ASSERT_TRUE(blob);
  ASSERT_EQ(::chmod(secret_key_path().c_str(), 0644), 0);
  auto open = unprotect_data(*blob);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().os_code, EPERM);
  EXPECT_FALSE(protect_data(common::as_bytes(std::string_view("y"))));  // never replaced either
  ASSERT_EQ(::chmod(secret_key_path().c_str(), 0600), 0);
  EXPECT_TRUE(unprotect_data(*blob));

  // A link in the key's place is not followed.
  const fs::path real = scratch_ / "elsewhere.key";
  fs::rename(secret_key_path(), real);
  fs::create_symlink(real, secret_key_path());
  EXPECT_FALSE(unprotect_data(*blob));
}

TEST_F(SecretProtect, CallersRacingForTheFirstKeyAllEndUpWithTheSameOne) {
  std::vector<common::Bytes> blobs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blobs.size(); ++i)
    threads.emplace_back([&, i] {
      auto b = protect_data(common::as_bytes(std::string_view("race")));
      ASSERT_TRUE(b);
      blobs[i] = *b;
    });
  for (auto& t : threads) t.join();
  for (const auto& b : blobs) EXPECT_TRUE(unprotect_data(b));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(secret_key_path().parent_path())) ++files;
  EXPECT_EQ(files, 1u);  // no temporary left behind
}

}  // namespace
}  // namespace quarnel::os
