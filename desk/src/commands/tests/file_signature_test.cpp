#include "commands/file_signature.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/tests/fake_host.h"
#include "common/testing/scratch.h"

namespace quarnel::commands {
namespace {

using testing::FakeHost;

// SHA-1 of the three bytes "abc" (FIPS 180 example).
const std::vector<std::uint8_t> kAbc{'a', 'b', 'c'};
constexpr std::string_view kAbcSha1 = "A9993E364706816ABA3E25717850C26C9CD0D89D";

std::string path_payload(std::string_view path) { return nlohmann::json{{"path", path}}.dump(); }

std::string info(std::string_view status, std::optional<std::string> signer = std::nullopt,
                 std::optional<std::string> thumb = std::nullopt) {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["signer"] = signer ? nlohmann::ordered_json(*signer) : nlohmann::ordered_json(nullptr);
  j["thumbprint_sha1"] = thumb ? nlohmann::ordered_json(*thumb) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

class FileSignatureTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, std::string_view body = "MZ") {
    const auto p = scratch_.path() / name;
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
  }
  void set_mtime(const std::string& path, std::int64_t secs) {
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  common::testing::ScratchDir scratch_;
  FakeHost host_;
};

TEST_F(FileSignatureTest, VerdictsOfEveryTrustResult) {
  os::SimulatedCodeTrust trust;
  const os::SignerCertificate leaf{kAbc, "Contoso Ltd"};
  struct Case {
    std::string name;
    std::optional<std::uint32_t> embedded;
    std::optional<std::uint32_t> catalog;
    FileSignature want;
  };
  const std::string missing = (scratch_.path() / "absent.exe").string();
  const std::vector<Case> cases = {
      {"signed.exe", os::kTrustSuccess, {}, {process::SignatureStatus::Signed, 0, "Contoso Ltd", std::string(kAbcSha1)}},
      {"selfsigned.exe", os::kTrustUntrustedRoot, {},
       {process::SignatureStatus::UntrustedRoot, os::kTrustUntrustedRoot, "Contoso Ltd", std::string(kAbcSha1)}},
      {"tampered.exe", os::kTrustBadDigest, {}, {process::SignatureStatus::Tampered, os::kTrustBadDigest, {}, {}}},
      {"odd.exe", 0x80004005u, {}, {process::SignatureStatus::Error, 0x80004005u, {}, {}}},
      {"filerr.exe", os::kTrustFileError, {}, {process::SignatureStatus::Unavailable, os::kTrustFileError, {}, {}}},
      // No embedded signature: the catalog decides; only full trust counts.
      {"plain.exe", {}, {}, {process::SignatureStatus::Unsigned, os::kTrustNoSignature, {}, {}}},
      {"catalog.exe", os::kTrustNoSignature, os::kTrustSuccess,
       {process::SignatureStatus::Signed, 0, "Contoso Ltd", std::string(kAbcSha1)}},
      {"catalog-root.exe", os::kTrustSubjectFormUnknown, os::kTrustUntrustedRoot,
       {process::SignatureStatus::Unsigned, os::kTrustSubjectFormUnknown, {}, {}}},
      {"catalog-bad.exe", os::kTrustProviderUnknown, os::kTrustBadDigest,
       {process::SignatureStatus::Unsigned, os::kTrustProviderUnknown, {}, {}}},
  };
  for (const auto& c : cases) {
    const std::string p = file(c.name);
    if (c.embedded) trust.set_embedded(p, *c.embedded);
    if (c.catalog) trust.set_catalog(p, *c.catalog);
    trust.set_signer(p, c.catalog ? os::TrustSubject::catalog : os::TrustSubject::embedded, leaf);
    EXPECT_EQ(verify_file_signature(trust, p), c.want) << c.name;
  }
  // A missing file, as the system layer reports it.
  EXPECT_EQ(verify_file_signature(trust, missing),
            (FileSignature{process::SignatureStatus::Unavailable, os::kTrustFileNotFound, {}, {}}));

  // A signer without a readable certificate or name gives neither.
  const std::string bare = file("bare.exe");
  trust.set_embedded(bare, os::kTrustSuccess);
  trust.set_signer(bare, os::TrustSubject::embedded, os::SignerCertificate{{}, std::string()});
  EXPECT_EQ(verify_file_signature(trust, bare), (FileSignature{process::SignatureStatus::Signed, 0, {}, {}}));
}

TEST(CertFingerprint, Normalisation) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"a9:99:3e 36\t47", "A9993E3647"},
           {"ab-cd", "AB-CD"},
           {"\u00a0ab\u3000cd\u2028", "ABCD"},  // Unicode white space
           {"éz", "éZ"},                          // only ASCII letters change
           {"::  ", ""},
           {std::string("a\xff" "b"), std::string("A\xff" "B")}}) {
    std::string out = "X";
    normalize_cert_fingerprint(c.in, out);
    EXPECT_EQ(out, "X" + c.out) << c.in;
  }
}

TEST_F(FileSignatureTest, CommandAnswersAndCachesPerModificationSecond) {
  const std::string signed_exe = file("app.exe");
  host_.trust.set_embedded(signed_exe, os::kTrustUntrustedRoot);
  host_.trust.set_signer(signed_exe, os::TrustSubject::embedded, {kAbc, "Contoso Ltd"});
  set_mtime(signed_exe, 1'700'000'000);
  const std::string want = info("valid-untrusted-root", "Contoso Ltd", std::string(kAbcSha1));
  EXPECT_EQ(host_.call("get_signature_info", path_payload(signed_exe)), CommandAnswer(want));
  EXPECT_EQ(host_.trust.embedded_calls(), 1u);
  // Unchanged file: from the cache, even though the provider would now say otherwise.
  host_.trust.set_embedded(signed_exe, os::kTrustBadDigest);
  EXPECT_EQ(host_.call("get_signature_info", path_payload(signed_exe)), CommandAnswer(want));
  EXPECT_EQ(host_.trust.embedded_calls(), 1u);
  // A new modification second: verified again.
  set_mtime(signed_exe, 1'700'000'001);
  EXPECT_EQ(host_.call("get_signature_info", path_payload(signed_exe)), CommandAnswer(info("tampered")));
  EXPECT_EQ(host_.trust.embedded_calls(), 2u);

  // A plain file on Linux has no signature; a missing one, a link or a FIFO
  // is unreadable without asking the provider.
  EXPECT_EQ(host_.call("get_signature_info", path_payload(file("plain.bin"))), CommandAnswer(info("unsigned")));
  std::filesystem::create_symlink(signed_exe, scratch_.path() / "link.exe");
  ASSERT_EQ(::mkfifo((scratch_.path() / "fifo.exe").c_str(), 0600), 0);
  const auto calls = host_.trust.embedded_calls();
  for (const auto* name : {"absent.exe", "link.exe", "fifo.exe"}) {
    EXPECT_EQ(host_.call("get_signature_info", path_payload((scratch_.path() / name).string())),
              CommandAnswer(info("unreadable")))
        << name;
  }
  EXPECT_EQ(host_.trust.embedded_calls(), calls);
}

TEST_F(FileSignatureTest, RefusedPathsChangeNothing) {
  EXPECT_EQ(host_.call("get_signature_info", path_payload("  \t")),
            CommandAnswer(std::unexpected(std::string("empty path"))));
  EXPECT_EQ(host_.call("get_signature_info", path_payload("")), CommandAnswer(std::unexpected(std::string("empty path"))));
  const std::string s = scratch_.path().string();
  for (const std::string& p : {std::string(R"(\\server\share\a.exe)"), std::string("//server/a.exe"),
                               s + "/../x/a.exe", std::string("a.exe"), " " + s + "/a.exe"}) {
    auto answer = host_.call("get_signature_info", path_payload(p));
    ASSERT_FALSE(answer.has_value()) << p;
    EXPECT_TRUE(answer.error().starts_with("signature path rejected: ")) << answer.error();
  }
  EXPECT_EQ(host_.signatures.size(), 0u);
  EXPECT_EQ(host_.trust.embedded_calls(), 0u);
}

TEST(SignatureCacheTest, EmptiedWholesaleWhenFull) {
  SignatureCache cache;
  for (std::size_t i = 0; i < SignatureCache::kCapacity; ++i)
    cache.insert("/p/" + std::to_string(i), 1, SignatureInfo{"unsigned", {}, {}});
  EXPECT_EQ(cache.size(), 1024u);
  // Replacing a held path when full still empties first (the limit counts entries held).
  EXPECT_TRUE(cache.find("/p/5", 1).has_value());
  EXPECT_FALSE(cache.find("/p/5", 2).has_value());
  cache.insert("/p/new", 7, SignatureInfo{"tampered", {}, {}});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.find("/p/5", 1).has_value());
  EXPECT_EQ(cache.find("/p/new", 7), (SignatureInfo{"tampered", {}, {}}));
  cache.insert("/p/new", 8, SignatureInfo{"unsigned", {}, {}});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.find("/p/new", 7).has_value());
}

}  // namespace
}  // namespace quarnel::commands
