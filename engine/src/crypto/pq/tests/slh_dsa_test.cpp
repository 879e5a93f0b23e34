#include "crypto/pq/slh_dsa.h"

#include <gtest/gtest.h>

#include <string_view>

#include "crypto/pq/tests/test_support.h"

namespace quarnel::crypto::pq::slhdsa {
namespace {

using testing::hex;
using testing::unhex;

ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

KeyPair seeded_key(ParameterSet set, std::uint8_t base) {
  const auto n = info(set).n;
  Bytes s(3 * n);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(base + i);
  auto kp = KeyPair::from_seeds(set, ByteView(s).first(n), ByteView(s).subspan(n, n), ByteView(s).subspan(2 * n, n));
  EXPECT_TRUE(kp);
  return std::move(*kp);
}

TEST(SlhDsa, ParameterSetSizes) {
  struct Row {
    ParameterSet set;
    std::string_view name;
    std::size_t pk, sk, sig;
  };
  const Row rows[] = {
      {ParameterSet::Sha2_128s, "SLH-DSA-SHA2-128s", 32, 64, 7856},
      {ParameterSet::Sha2_128f, "SLH-DSA-SHA2-128f", 32, 64, 17088},
      {ParameterSet::Sha2_192s, "SLH-DSA-SHA2-192s", 48, 96, 16224},
      {ParameterSet::Sha2_256s, "SLH-DSA-SHA2-256s", 64, 128, 29792},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(info(r.set).name, r.name);
    EXPECT_EQ(info(r.set).public_key_bytes, r.pk);
    EXPECT_EQ(info(r.set).private_key_bytes, r.sk);
    EXPECT_EQ(info(r.set).signature_bytes, r.sig);
  }
}

TEST(SlhDsa, AcvpKeyGenerationSha2_128s) {
  auto doc = testing::load_vectors("slhdsa.json");
  ASSERT_EQ(doc["keyGen"].size(), 3u);
  for (const auto& c : doc["keyGen"]) {
    ASSERT_EQ(c["parameterSet"], "SLH-DSA-SHA2-128s");
    auto kp = KeyPair::from_seeds(ParameterSet::Sha2_128s, unhex(c["skSeed"]), unhex(c["skPrf"]), unhex(c["pkSeed"]));
    ASSERT_TRUE(kp);
    EXPECT_EQ(hex(kp->private_key()), hex(unhex(c["sk"]))) << c["tcId"];
    EXPECT_EQ(hex(kp->public_key().bytes()), hex(unhex(c["pk"]))) << c["tcId"];
    EXPECT_TRUE(kp->root_matches());
  }
}

// Each set signs and verifies on both interfaces; the interfaces and the
// contexts keep their signatures apart.
TEST(SlhDsa, SignVerifyEveryParameterSet) {
  for (auto set : {ParameterSet::Sha2_128s, ParameterSet::Sha2_128f, ParameterSet::Sha2_192s, ParameterSet::Sha2_256s}) {
    SCOPED_TRACE(std::string(info(set).name));
    KeyPair kp = seeded_key(set, 3);
    auto msg = text("certificate signing body");
    auto sig = sign_internal(kp, msg);
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), info(set).signature_bytes);
    EXPECT_TRUE(verify_internal(kp.public_key(), msg, *sig));
    EXPECT_EQ(verify(kp.public_key(), msg, *sig).error().code, PqErrc::VerificationFailed);

    auto pure = sign(kp, msg, {.context = text("ctx")});
    ASSERT_TRUE(pure);
    EXPECT_TRUE(verify(kp.public_key(), msg, *pure, text("ctx")));
    EXPECT_FALSE(verify(kp.public_key(), msg, *pure));
    EXPECT_FALSE(verify_internal(kp.public_key(), msg, *pure));

    Bytes bad = *sig;
    bad[bad.size() / 2] ^= 0x20;
    EXPECT_EQ(verify_internal(kp.public_key(), msg, bad).error().code, PqErrc::VerificationFailed);
  }
}

TEST(SlhDsa, DeterministicSigningUsesPkSeedAndRepeats) {
  KeyPair kp = seeded_key(ParameterSet::Sha2_128f, 9);
  auto msg = text("m");
  auto a = sign_internal(kp, msg, true);
  auto b = sign_internal_with(kp, msg, ByteView(kp.public_key().bytes()).first(16));
  auto c = sign_internal(kp, msg);
  auto d = sign_internal(kp, msg);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*c, *d);
  EXPECT_TRUE(verify_internal(kp.public_key(), msg, *c));
  EXPECT_EQ(sign_internal_with(kp, msg, Bytes(15)).error(), (PqError{PqErrc::InvalidLength, 16, 15}));
}

TEST(SlhDsa, ImportRefusalsAndRootCheck) {
  KeyPair kp = seeded_key(ParameterSet::Sha2_128s, 1);
  Bytes sk(kp.private_key().begin(), kp.private_key().end());
  for (std::size_t n : {std::size_t{63}, std::size_t{65}, std::size_t{96}}) {
    Bytes b = sk;
    b.resize(n);
    EXPECT_EQ(KeyPair::import(ParameterSet::Sha2_128s, b).error(), (PqError{PqErrc::InvalidLength, 64, n}));
  }
  // 64 bytes is a 128s or 128f key; 96 bytes only a 192s key.
  EXPECT_TRUE(KeyPair::import(ParameterSet::Sha2_128f, sk));
  EXPECT_FALSE(KeyPair::import(ParameterSet::Sha2_192s, sk));
  EXPECT_EQ(PublicKey::import(ParameterSet::Sha2_128s, Bytes(31)).error(), (PqError{PqErrc::InvalidLength, 32, 31}));

  auto same = KeyPair::import(ParameterSet::Sha2_128s, sk);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->root_matches());
  EXPECT_EQ(hex(same->public_key().bytes()), hex(ByteView(sk).subspan(32)));
  Bytes other_root = sk;
  other_root[63] ^= 1;
  auto mismatched = KeyPair::import(ParameterSet::Sha2_128s, other_root);
  ASSERT_TRUE(mismatched);
  EXPECT_FALSE(mismatched->root_matches());
}

TEST(SlhDsa, LengthAndContextErrors) {
  KeyPair kp = seeded_key(ParameterSet::Sha2_128f, 5);
  EXPECT_EQ(verify_internal(kp.public_key(), text("m"), Bytes(17087)).error(),
            (PqError{PqErrc::InvalidLength, 17088, 17087}));
  std::string long_ctx(256, 'c');
  EXPECT_EQ(sign(kp, text("m"), {.context = text(long_ctx)}).error().code, PqErrc::ContextTooLong);
  EXPECT_EQ(verify(kp.public_key(), text("m"), Bytes(17088), text(long_ctx)).error().code, PqErrc::ContextTooLong);
}

TEST(SlhDsa, FreshKeysSignAndVerify) {
  auto kp = KeyPair::generate(ParameterSet::Sha2_128f);
  ASSERT_TRUE(kp);
  EXPECT_TRUE(kp->root_matches());
  auto sig = sign(*kp, text("hello"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verify(kp->public_key(), text("hello"), *sig));
}

}  // namespace
}  // namespace quarnel::crypto::pq::slhdsa
