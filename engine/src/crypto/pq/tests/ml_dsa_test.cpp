#include "crypto/pq/ml_dsa.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "crypto/pq/tests/test_support.h"

namespace quarnel::crypto::pq::mldsa65 {
namespace {

using testing::hex;
using testing::unhex;

ByteView text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

class MlDsa65Keys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::array<std::uint8_t, kSeedBytes> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    key_ = new KeyPair(KeyPair::from_seed(seed));
  }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }
  static Bytes sk() { return Bytes(key_->private_key().begin(), key_->private_key().end()); }
  static KeyPair* key_;
};
KeyPair* MlDsa65Keys::key_ = nullptr;

TEST(MlDsa65, AcvpKeyGeneration) {
  auto doc = testing::load_vectors("mldsa65.json");
  ASSERT_EQ(doc["keyGen"].size(), 3u);
  for (const auto& c : doc["keyGen"]) {
    auto seed = unhex(c["seed"]);
    ASSERT_EQ(seed.size(), kSeedBytes);
    KeyPair kp = KeyPair::from_seed(Seed(seed.data(), kSeedBytes));
    EXPECT_EQ(hex(kp.public_key().bytes()), hex(unhex(c["pk"]))) << c["tcId"];
    EXPECT_EQ(hex(kp.private_key()), hex(unhex(c["sk"]))) << c["tcId"];
  }
}

// Signing vectors use the internal interface on M directly, both
// deterministic (rnd = 0^32) and with the given rnd.
TEST(MlDsa65, AcvpSignatureGeneration) {
  auto doc = testing::load_vectors("mldsa65.json");
  ASSERT_EQ(doc["sigGen"].size(), 4u);
  for (const auto& c : doc["sigGen"]) {
    auto kp = KeyPair::import(unhex(c["sk"]));
    ASSERT_TRUE(kp) << c["tcId"];
    std::array<std::uint8_t, kRandomBytes> rnd{};
    if (!c["deterministic"].get<bool>()) {
      auto r = unhex(c["rnd"]);
      ASSERT_EQ(r.size(), rnd.size());
      std::copy(r.begin(), r.end(), rnd.begin());
    }
    auto msg = unhex(c["message"]);
    auto sig = sign_internal(*kp, msg, rnd);
    ASSERT_TRUE(sig);
    EXPECT_EQ(hex(*sig), hex(unhex(c["signature"]))) << c["tcId"];
    EXPECT_TRUE(verify_internal(kp->public_key(), msg, *sig));
  }
}

TEST(MlDsa65, AcvpSignatureVerificationWithContexts) {
  auto doc = testing::load_vectors("mldsa65.json");
  ASSERT_EQ(doc["sigVer"].size(), 4u);
  int passing = 0, failing = 0;
  for (const auto& c : doc["sigVer"]) {
    ASSERT_EQ(c["signatureInterface"], "external");
    auto pk = PublicKey::import(unhex(c["pk"]));
    ASSERT_TRUE(pk);
    auto ok = verify(*pk, unhex(c["message"]), unhex(c["signature"]), unhex(c["context"]));
    bool expected = c["testPassed"].get<bool>();
    EXPECT_EQ(ok.has_value(), expected) << c["tcId"];
    if (!expected && !ok) {
      EXPECT_EQ(ok.error().code, PqErrc::VerificationFailed);
    }
    (expected ? passing : failing)++;
  }
  EXPECT_EQ(passing, 2);
  EXPECT_EQ(failing, 2);
}

TEST_F(MlDsa65Keys, SignVerifyWithAndWithoutContext) {
  auto msg = text("quarnel rules store bytes");
  std::string ctx_text(255, 'c');
  for (ByteView ctx : {ByteView{}, text("label"), text(ctx_text)}) {
    auto sig = sign(*key_, msg, {.context = ctx});
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), kSignatureBytes);
    EXPECT_TRUE(verify(key_->public_key(), msg, *sig, ctx));
    auto other = verify(key_->public_key(), msg, *sig, text("other"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code, PqErrc::VerificationFailed);
    // The context is part of M', so the internal interface on M alone refuses it.
    EXPECT_FALSE(verify_internal(key_->public_key(), msg, *sig));
  }
}

TEST_F(MlDsa65Keys, DeterministicSignaturesRepeatHedgedOnesDoNot) {
  auto msg = text("m");
  auto a = sign(*key_, msg, {.deterministic = true});
  auto b = sign(*key_, msg, {.deterministic = true});
  auto c = sign(*key_, msg);
  auto d = sign(*key_, msg);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*c, *d);
  EXPECT_NE(*a, *c);
  EXPECT_TRUE(verify(key_->public_key(), msg, *c));
  EXPECT_TRUE(verify(key_->public_key(), msg, *d));
}

TEST_F(MlDsa65Keys, ContextLongerThan255BytesIsRefused) {
  std::string ctx(256, 'x');
  auto s = sign(*key_, text("m"), {.context = text(ctx)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, PqErrc::ContextTooLong);
  auto good = sign(*key_, text("m"));
  ASSERT_TRUE(good);
  EXPECT_EQ(verify(key_->public_key(), text("m"), *good, text(ctx)).error().code, PqErrc::ContextTooLong);
}

TEST_F(MlDsa65Keys, TamperedMessagesAndSignaturesFail) {
  auto msg = text("payload");
  auto sig = sign(*key_, msg);
  ASSERT_TRUE(sig);
  EXPECT_EQ(verify(key_->public_key(), text("paylaod"), *sig).error().code, PqErrc::VerificationFailed);
  // One flipped bit in c~, in z, and in the hint area.
  for (std::size_t at : {std::size_t{0}, std::size_t{500}, kSignatureBytes - 3}) {
    Bytes bad = *sig;
    bad[at] ^= 0x01;
    EXPECT_FALSE(verify(key_->public_key(), msg, bad)) << at;
  }
  for (std::size_t n : {kSignatureBytes - 1, kSignatureBytes + 1}) {
    Bytes bad = *sig;
    bad.resize(n);
    EXPECT_EQ(verify(key_->public_key(), msg, bad).error(),
              (PqError{PqErrc::InvalidLength, kSignatureBytes, n}));
  }
  // Hint counters that run backwards, or past omega, are malformed encodings.
  Bytes bad = *sig;
  std::size_t hints = kSignatureBytes - 61;
  bad[hints + 55] = 56;
  EXPECT_FALSE(verify(key_->public_key(), msg, bad));
}

// The hint encoding has one valid form per hint vector; every other form
// must be refused so that signatures cannot be altered and still verify.
TEST_F(MlDsa65Keys, MalformedHintEncodingsAreRefused) {
  constexpr std::size_t kOmega = 55, kRows = 6;
  const std::size_t base = kSignatureBytes - kOmega - kRows;
  // Find a deterministic signature whose first row has at least two hints
  // and whose hints leave padding free.
  Bytes sig;
  std::string msg;
  for (int i = 0; i < 50 && sig.empty(); ++i) {
    msg = "hint probe " + std::to_string(i);
    auto s = sign(*key_, text(msg), {.deterministic = true});
    ASSERT_TRUE(s);
    if ((*s)[base + kOmega] >= 2 && (*s)[base + kOmega + kRows - 1] < kOmega) sig = *s;
  }
  ASSERT_FALSE(sig.empty());
  ASSERT_TRUE(verify(key_->public_key(), text(msg), sig));
  const std::size_t used = sig[base + kOmega + kRows - 1];

  struct Case {
    const char* what;
    void (*mutate)(Bytes&, std::size_t base, std::size_t total);
  };
  const Case cases[] = {
      // Same hint set in another order, and a stray padding byte: without the
      // encoding rules these would decode to the very same hints and verify.
      {"indices not increasing within a row",
       [](Bytes& s, std::size_t b, std::size_t) { std::swap(s[b], s[b + 1]); }},
      {"row counters decreasing",
       [](Bytes& s, std::size_t b, std::size_t) { s[b + kOmega + 1] = static_cast<std::uint8_t>(s[b + kOmega] - 1); }},
      {"counter beyond omega",
       [](Bytes& s, std::size_t b, std::size_t) { s[b + kOmega + kRows - 1] = kOmega + 1; }},
      {"non-zero padding after the last index",
       [](Bytes& s, std::size_t b, std::size_t total) { s[b + total] = 1; }},
  };
  for (const auto& c : cases) {
    Bytes bad = sig;
    c.mutate(bad, base, used);
    ASSERT_NE(bad, sig) << c.what;
    EXPECT_FALSE(verify(key_->public_key(), text(msg), bad)) << c.what;
  }
}

TEST_F(MlDsa65Keys, PrivateKeyImportRoundTrips) {
  auto again = KeyPair::import(sk());
  ASSERT_TRUE(again);
  EXPECT_EQ(hex(again->public_key().bytes()), hex(key_->public_key().bytes()));
  auto sig = sign(*again, text("x"), {.deterministic = true});
  auto ref = sign(*key_, text("x"), {.deterministic = true});
  ASSERT_TRUE(sig && ref);
  EXPECT_EQ(*sig, *ref);
}

TEST_F(MlDsa65Keys, PrivateKeyImportRefusals) {
  // Lengths: off by one, and the private key sizes of ML-DSA-44 and -87.
  for (std::size_t n : {std::size_t{0}, std::size_t{4031}, std::size_t{4033}, std::size_t{2560}, std::size_t{4896}}) {
    Bytes b = sk();
    b.resize(n);
    auto r = KeyPair::import(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (PqError{PqErrc::InvalidLength, kPrivateKeyBytes, n}));
  }
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value_or_mask;
    bool set;  // set the byte (true) or flip bits (false)
    PqErrc want;
  };
  const Case cases[] = {
      {"s1 nibble 9 (> 2 eta)", 128, 0x09, true, PqErrc::InvalidEncoding},
      {"s1 nibble 15", 128 + 3, 0xf0, true, PqErrc::InvalidEncoding},
      {"s2 nibble above range", 128 + 5 * 128 + 10, 0xaa, true, PqErrc::InvalidEncoding},
      {"stored public-key hash", 64 + 10, 0x01, false, PqErrc::PublicKeyHashMismatch},
      {"rho", 0, 0x01, false, PqErrc::PublicKeyHashMismatch},
      {"t0", 4032 - 100, 0x01, false, PqErrc::InconsistentKey},
  };
  for (const auto& c : cases) {
    Bytes b = sk();
    if (c.set) b[c.offset] = c.value_or_mask;
    else b[c.offset] ^= c.value_or_mask;
    auto r = KeyPair::import(b);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.want) << c.what;
  }
  // A valid but different secret coefficient changes t and so the public key.
  Bytes b = sk();
  b[128] = static_cast<std::uint8_t>((b[128] & 0xf0) | ((b[128] & 0x0f) == 0 ? 1 : 0));
  EXPECT_FALSE(KeyPair::import(b));
}

TEST_F(MlDsa65Keys, PublicKeyRawAndSpki) {
  Bytes raw(key_->public_key().bytes().begin(), key_->public_key().bytes().end());
  Bytes der = key_->public_key().to_spki();
  ASSERT_EQ(der.size(), kSpkiBytes);
  // SEQUENCE { SEQUENCE { OID 2.16.840.1.101.3.4.3.18 }, BIT STRING }
  EXPECT_EQ(hex(ByteView(der).first(22)), "308207b2300b0609608648016503040312038207a100");
  for (const Bytes& form : {raw, der}) {
    auto pk = PublicKey::import_raw_or_spki(form);
    ASSERT_TRUE(pk);
    EXPECT_EQ(hex(pk->bytes()), hex(raw));
  }
  Bytes wrong_oid = der;
  wrong_oid[16] = 0x11;  // id-ml-dsa-44
  EXPECT_EQ(PublicKey::import_raw_or_spki(wrong_oid).error().code, PqErrc::InvalidEncoding);
  EXPECT_EQ(PublicKey::import(Bytes(1951)).error(), (PqError{PqErrc::InvalidLength, 1952, 1951}));
  EXPECT_EQ(PublicKey::import_spki(raw).error(), (PqError{PqErrc::InvalidLength, kSpkiBytes, 1952}));
}

TEST(MlDsa65, FreshKeysFromTheSystemSourceDiffer) {
  auto a = KeyPair::generate(), b = KeyPair::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(hex(a->public_key().bytes()), hex(b->public_key().bytes()));
  auto sig = sign(*a, ByteView{});
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verify(a->public_key(), ByteView{}, *sig));
  EXPECT_FALSE(verify(b->public_key(), ByteView{}, *sig));
}

}  // namespace
}  // namespace quarnel::crypto::pq::mldsa65
