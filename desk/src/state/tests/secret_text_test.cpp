#include "state/secret_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "os/secret_protect.h"

namespace quarnel::state {
namespace {

class SecretText : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("LOCALAPPDATA", (scratch_ / "user").string()); }
  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
};

TEST_F(SecretText, StoredAsLowerCaseHexAndReadBackInEitherCase) {
  auto stored = dpapi_protect("Authorization: Bearer abc");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size() % 2, 0u);
  EXPECT_EQ(*stored, common::ascii_lowercase(*stored));
  EXPECT_EQ(stored->substr(0, 8), "51445031");  // the blob's magic "QDP1"
  EXPECT_EQ(dpapi_unprotect(*stored), "Authorization: Bearer abc");
  std::string upper = *stored;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(dpapi_unprotect(upper), "Authorization: Bearer abc");
}

TEST_F(SecretText, AnythingThatDoesNotDecodeGivesNothing) {
  auto stored = dpapi_protect("token");
  ASSERT_TRUE(stored);
  for (const std::string& bad : {std::string(""), std::string("abc"), stored->substr(1), "zz" + stored->substr(2),
                                stored->substr(0, stored->size() - 2) + "g0", stored->substr(0, 10)})
    EXPECT_FALSE(dpapi_unprotect(bad)) << bad;

  // A secret that is not UTF-8 is refused after it opens.
  auto blob = os::protect_data(common::as_bytes(std::string_view("\xff\xfe")));
  ASSERT_TRUE(blob);
  EXPECT_FALSE(dpapi_unprotect(common::hex_encode(*blob)));

  // Another user's blob does not open here.
  env_.set("LOCALAPPDATA", (scratch_ / "other").string());
  EXPECT_FALSE(dpapi_unprotect(*stored));
}

}  // namespace
}  // namespace quarnel::state
