#include "process/code_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/testing/scratch.h"
#include "process/bounded_cache.h"

namespace quarnel::process {
namespace {

using common::testing::ScratchDir;
using common::testing::write_text_file;

TEST(SignatureStatus, FromTrustResult) {
  struct Case {
    std::uint32_t code;
    SignatureStatus status;
  };
  const Case cases[] = {
      {0x00000000, SignatureStatus::Signed},      {0x800B0109, SignatureStatus::UntrustedRoot},
      {0x800B0001, SignatureStatus::Unsigned},    {0x800B0003, SignatureStatus::Unsigned},
      {0x800B0100, SignatureStatus::Unsigned},    {0x80096010, SignatureStatus::Tampered},
      {0x80070002, SignatureStatus::Unavailable}, {0x80070003, SignatureStatus::Unavailable},
      {0x80092003, SignatureStatus::Unavailable}, {0x800B010A, SignatureStatus::Error},
      {0x80070005, SignatureStatus::Error},       {0x00000001, SignatureStatus::Error},
  };
  for (const auto& c : cases)
    EXPECT_EQ(signature_status_from_trust_error(c.code), c.status) << std::hex << c.code;
}

void set_mtime(const std::filesystem::path& p, std::int64_t secs) {
  const timespec times[2] = {{0, UTIME_OMIT}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class CodeSignatureTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, std::string_view body = "MZ") {
    write_text_file(dir_ / name, body);
    return (dir_ / name).string();
  }

  ScratchDir dir_;
  std::shared_ptr<os::SimulatedCodeTrust> trust_ = std::make_shared<os::SimulatedCodeTrust>();
  CodeSignatureChecker checker_{trust_, 4};
};

TEST_F(CodeSignatureTest, VerdictsByTrustResult) {
  const std::string embedded = file("embedded.exe");
  const std::string catalog = file("catalog.exe");
  const std::string plain = file("plain.exe");
  const std::string untrusted = file("untrusted.exe");
  const std::string tampered = file("tampered.exe");
  const std::string odd = file("odd.exe");
  const std::string bad_catalog = file("badcat.exe");
  const std::string vanished = file("vanished.exe");
  trust_->set_embedded(embedded, os::kTrustSuccess);
  trust_->set_embedded(catalog, os::kTrustNoSignature);
  trust_->set_catalog(catalog, os::kTrustSuccess);
  trust_->set_embedded(untrusted, os::kTrustUntrustedRoot);
  trust_->set_embedded(tampered, os::kTrustBadDigest);
  trust_->set_embedded(odd, 0x80004005);
  trust_->set_embedded(bad_catalog, os::kTrustProviderUnknown);
  trust_->set_catalog(bad_catalog, os::kTrustUntrustedRoot);
  trust_->set_embedded(vanished, os::kTrustFileError);  // unreadable at verification time

  EXPECT_EQ(checker_.verify_code_signature(embedded), true);
  EXPECT_EQ(checker_.verify_code_signature(catalog), true);
  EXPECT_EQ(checker_.verify_code_signature(plain), false);  // the system layer: no signature, no catalog
  EXPECT_EQ(checker_.verify_code_signature(untrusted), false);
  EXPECT_EQ(checker_.verify_code_signature(tampered), false);
  EXPECT_EQ(checker_.verify_code_signature(odd), false);
  EXPECT_EQ(checker_.verify_code_signature(bad_catalog), false);
  EXPECT_EQ(checker_.verify_code_signature(vanished), std::nullopt);
  EXPECT_EQ(checker_.signature_cache().size(), 8u);  // unknown is cached too
  // Only unsigned files are looked up in the catalogs.
  EXPECT_EQ(trust_->catalog_calls(), 3u);
}

TEST_F(CodeSignatureTest, PathsThatCannotBeExaminedGiveNothingAndAreNotCached) {
  EXPECT_EQ(checker_.verify_code_signature((dir_ / "missing.exe").string()), std::nullopt);
  EXPECT_EQ(checker_.verify_code_signature(dir_.path().string()), std::nullopt);
  EXPECT_EQ(checker_.image_sha256((dir_ / "missing.exe").string()), std::nullopt);
  EXPECT_EQ(checker_.image_sha256(dir_.path().string()), std::nullopt);
  EXPECT_EQ(checker_.signature_cache().size(), 0u);
  EXPECT_EQ(checker_.digest_cache().size(), 0u);
  EXPECT_EQ(trust_->embedded_calls(), 0u);
}

TEST_F(CodeSignatureTest, CachedPerFileVersion) {
  const std::string app = file("app.exe", "version one");
  set_mtime(app, 1'700'000'000);
  trust_->set_embedded(app, os::kTrustSuccess);
  EXPECT_EQ(checker_.verify_code_signature(app), true);
  EXPECT_EQ(checker_.verify_code_signature(app), true);
  EXPECT_EQ(trust_->embedded_calls(), 1u);  // untouched: the cached answer

  trust_->set_embedded(app, os::kTrustBadDigest);
  write_text_file(app, "version two, longer");  // new size
  set_mtime(app, 1'700'000'000);
  EXPECT_EQ(checker_.verify_code_signature(app), false);
  EXPECT_EQ(trust_->embedded_calls(), 2u);

  trust_->set_embedded(app, os::kTrustSuccess);
  set_mtime(app, 1'700'000'001);  // same size, new write time
  EXPECT_EQ(checker_.verify_code_signature(app), true);
  EXPECT_EQ(trust_->embedded_calls(), 3u);

  // A same-size replacement with the old write time restored keeps the answer.
  trust_->set_embedded(app, os::kTrustBadDigest);
  write_text_file(app, "version six, longer");
  set_mtime(app, 1'700'000'001);
  EXPECT_EQ(checker_.verify_code_signature(app), true);
  EXPECT_EQ(trust_->embedded_calls(), 3u);
}

TEST_F(CodeSignatureTest, CacheIsEmptiedWholeAtItsBound) {
  const std::string app = file("app.exe");
  auto& cache = checker_.signature_cache();
  for (std::uint64_t i = 0; i < kProvenanceCacheLimit - 1; ++i)
    cache.insert_or_assign(FileIdentity{"C:\\other" + std::to_string(i), i, i}, false);
  EXPECT_EQ(checker_.verify_code_signature(app), false);
  EXPECT_EQ(cache.size(), kProvenanceCacheLimit);  // at 8191 the miss is simply added

  const std::string next = file("next.exe");
  EXPECT_EQ(checker_.verify_code_signature(next), false);
  EXPECT_EQ(cache.size(), 1u);  // at 8192 the next miss empties it first
}

TEST_F(CodeSignatureTest, ImageDigest) {
  const std::string empty = file("empty.bin", "");
  EXPECT_EQ(checker_.image_sha256(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = file("abc.bin", "abc");
  EXPECT_EQ(checker_.image_sha256(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one read.
  const std::string big = file("big.bin", std::string(200'000, 'a'));
  EXPECT_EQ(checker_.image_sha256(big)->size(), 64u);
  EXPECT_EQ(checker_.digest_cache().size(), 3u);

  // The cached digest is returned while the file identity is unchanged.
  set_mtime(abc, 1'600'000'000);
  EXPECT_EQ(checker_.image_sha256(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  write_text_file(abc, "abd");
  set_mtime(abc, 1'600'000'000);
  EXPECT_EQ(checker_.image_sha256(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(CodeSignatureTest, ImageDigestSizeLimit) {
  // Sparse files: the exact limit is hashed, one byte more is not (and that
  // nothing is cached until the file changes).
  const auto make = [&](const std::string& name, std::uint64_t size) {
    const std::string p = file(name, "");
    EXPECT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
    return p;
  };
  const std::string over = make("over.bin", kImageDigestMaxBytes + 1);
  EXPECT_EQ(checker_.image_sha256(over), std::nullopt);
  EXPECT_EQ(checker_.digest_cache().size(), 1u);
  const std::string exact = make("exact.bin", kImageDigestMaxBytes);
  const auto digest = checker_.image_sha256(exact);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size(), 64u);
}

TEST_F(CodeSignatureTest, DigestReadStopsAtItsCap) {
  // The cap holds for the bytes actually read, whatever size the file had
  // when it was looked at: a file that grew past it gives nothing.
  const std::string abc = file("abc.bin", "abc");
  const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_of_file(abc, 3), abc_digest);
  EXPECT_EQ(sha256_of_file(abc, 2), std::nullopt);
  const std::string big = file("big.bin", std::string(200'000, 'a'));  // more than one read
  EXPECT_TRUE(sha256_of_file(big, 200'000));
  EXPECT_EQ(sha256_of_file(big, 199'999), std::nullopt);
  EXPECT_EQ(sha256_of_file((dir_ / "missing.bin").string(), 10), std::nullopt);
  // A pipe put where the image was reads as empty: that is no image digest.
  const std::string pipe = (dir_ / "pipe.exe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(sha256_of_file(pipe, 10), std::nullopt);
}

TEST_F(CodeSignatureTest, ConcurrentCallersAgree) {
  std::vector<std::string> paths;
  for (int i = 0; i < 16; ++i) {
    paths.push_back(file("f" + std::to_string(i) + ".exe"));
    if (i % 2) trust_->set_embedded(paths.back(), os::kTrustSuccess);
  }
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round)
        for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(checker_.verify_code_signature(paths[i]), i % 2 == 1);
    });
  threads.clear();
  EXPECT_EQ(checker_.signature_cache().size(), paths.size());
}

}  // namespace
}  // namespace quarnel::process
