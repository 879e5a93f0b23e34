#include "os/code_trust.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/testing/scratch.h"
#include "os/file_metadata.h"

namespace quarnel::os {
namespace {

using common::testing::ScratchDir;
using common::testing::write_text_file;

TEST(SystemCodeTrust, AnswersAsForAFileWithoutSignature) {
  ScratchDir dir;
  write_text_file(dir / "app.exe", "MZ");
  SystemCodeTrust trust;
  EXPECT_EQ(trust.verify_embedded((dir / "app.exe").string()), kTrustNoSignature);
  EXPECT_EQ(trust.verify_embedded((dir / "missing.exe").string()), kTrustFileNotFound);
  EXPECT_EQ(trust.verify_embedded((dir / "app.exe" / "inner.exe").string()), kTrustPathNotFound);
  EXPECT_EQ(trust.verify_catalog_member((dir / "app.exe").string()), std::nullopt);
}

TEST(SimulatedCodeTrust, ScriptedPerPathElseTheSystemAnswer) {
  ScratchDir dir;
  write_text_file(dir / "plain.exe", "MZ");
  SimulatedCodeTrust trust;
  trust.set_embedded("C:\\signed.exe", kTrustSuccess);
  trust.set_embedded("C:\\catalog.exe", kTrustNoSignature);
  trust.set_catalog("C:\\catalog.exe", kTrustSuccess);
  EXPECT_EQ(trust.verify_embedded("C:\\signed.exe"), kTrustSuccess);
  EXPECT_EQ(trust.verify_embedded("C:\\catalog.exe"), kTrustNoSignature);
  EXPECT_EQ(trust.verify_catalog_member("C:\\catalog.exe"), kTrustSuccess);
  EXPECT_EQ(trust.verify_catalog_member("C:\\signed.exe"), std::nullopt);
  EXPECT_EQ(trust.verify_embedded((dir / "plain.exe").string()), kTrustNoSignature);
  EXPECT_EQ(trust.verify_embedded((dir / "gone.exe").string()), kTrustFileNotFound);
  EXPECT_EQ(trust.embedded_calls(), 4u);
  EXPECT_EQ(trust.catalog_calls(), 2u);
}

// A signature scripted for some bytes follows them into any file; the path's
// own script wins, and other bytes get the system answer.
TEST(SimulatedCodeTrust, ScriptedByContentWhereverTheFileLies) {
  ScratchDir dir;
  write_text_file(dir / "a" , "signed bytes");
  write_text_file(dir / "b.exe", "signed bytes");
  write_text_file(dir / "other.exe", "signed bytes and more");
  SimulatedCodeTrust trust;
  const SignerCertificate cert{{1, 2, 3}, "Quarnel Release"};
  trust.set_embedded_for_content("signed bytes", kTrustUntrustedRoot);
  trust.set_signer_for_content("signed bytes", TrustSubject::embedded, cert);
  trust.set_embedded((dir / "a").string(), kTrustBadDigest);
  EXPECT_EQ(trust.verify_embedded((dir / "a").string()), kTrustBadDigest);
  EXPECT_EQ(trust.verify_embedded((dir / "b.exe").string()), kTrustUntrustedRoot);
  EXPECT_EQ(trust.signer((dir / "b.exe").string(), TrustSubject::embedded), cert);
  EXPECT_EQ(trust.signer((dir / "b.exe").string(), TrustSubject::catalog), std::nullopt);
  EXPECT_EQ(trust.verify_embedded((dir / "other.exe").string()), kTrustNoSignature);
  EXPECT_EQ(trust.signer((dir / "other.exe").string(), TrustSubject::embedded), std::nullopt);
  EXPECT_EQ(trust.verify_embedded((dir / "gone.exe").string()), kTrustFileNotFound);
}

TEST(FileMetadata, RegularFilesSizesAndTimes) {
  ScratchDir dir;
  write_text_file(dir / "five", "12345");
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "five").c_str(), times, 0), 0);
  auto m = read_file_metadata((dir / "five").string());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->regular);
  EXPECT_EQ(m->size, 5u);
  EXPECT_EQ(m->modified_ns, 1'700'000'000'123'456'789u);

  const timespec old[2] = {{0, UTIME_OMIT}, {-86'400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "five").c_str(), old, 0), 0);
  EXPECT_EQ(read_file_metadata((dir / "five").string())->modified_ns, 0u);  // before 1970

  auto d = read_file_metadata(dir.path().string());
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->regular);
  EXPECT_EQ(read_file_metadata((dir / "absent").string()), std::nullopt);

  // A link is followed: a link to a file reads as the file, a dangling one
  // cannot be examined.
  std::filesystem::create_symlink(dir / "five", dir / "link");
  auto l = read_file_metadata((dir / "link").string());
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->regular);
  EXPECT_EQ(l->size, 5u);
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(read_file_metadata((dir / "dangling").string()), std::nullopt);
}

}  // namespace
}  // namespace quarnel::os
