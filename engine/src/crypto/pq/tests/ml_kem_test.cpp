#include "crypto/pq/ml_kem.h"

#include <gtest/gtest.h>

#include "crypto/pq/tests/test_support.h"

namespace quarnel::crypto::pq::mlkem768 {
namespace {

using testing::hex;
using testing::unhex;

Seed seed(const std::vector<std::uint8_t>& v) { return Seed(v.data(), kSeedBytes); }

TEST(MlKem768, AcvpKeyGeneration) {
  auto doc = testing::load_vectors("mlkem768.json");
  ASSERT_EQ(doc["keyGen"].size(), 3u);
  for (const auto& c : doc["keyGen"]) {
    auto d = unhex(c["d"]), z = unhex(c["z"]);
    KeyPair kp = KeyPair::from_seeds(seed(d), seed(z));
    EXPECT_EQ(hex(kp.encapsulation_key().bytes()), hex(unhex(c["ek"]))) << c["tcId"];
    EXPECT_EQ(hex(kp.decapsulation_key()), hex(unhex(c["dk"]))) << c["tcId"];
  }
}

TEST(MlKem768, AcvpEncapsulation) {
  auto doc = testing::load_vectors("mlkem768.json");
  ASSERT_EQ(doc["encapsulation"].size(), 3u);
  for (const auto& c : doc["encapsulation"]) {
    auto ek = EncapsulationKey::import(unhex(c["ek"]));
    ASSERT_TRUE(ek) << c["tcId"];
    auto m = unhex(c["m"]);
    Encapsulation e = encapsulate_with(*ek, seed(m));
    EXPECT_EQ(hex(e.ciphertext), hex(unhex(c["c"]))) << c["tcId"];
    EXPECT_EQ(hex(e.shared_secret), hex(unhex(c["k"]))) << c["tcId"];
  }
}

TEST(MlKem768, AcvpDecapsulationIncludingImplicitRejection) {
  auto doc = testing::load_vectors("mlkem768.json");
  ASSERT_EQ(doc["decapsulation"].size(), 3u);
  int rejected = 0;
  for (const auto& c : doc["decapsulation"]) {
    auto kp = KeyPair::import(unhex(c["dk"]));
    ASSERT_TRUE(kp) << c["tcId"];
    auto k = decapsulate(*kp, unhex(c["c"]));
    ASSERT_TRUE(k);
    EXPECT_EQ(hex(*k), hex(unhex(c["k"]))) << c["tcId"];
    if (c["reason"] == "modify ciphertext") ++rejected;
  }
  EXPECT_EQ(rejected, 1);
}

TEST(MlKem768, RoundTripWithFreshKeys) {
  auto kp = KeyPair::generate();
  ASSERT_TRUE(kp);
  auto ek = EncapsulationKey::import(kp->encapsulation_key().bytes());
  ASSERT_TRUE(ek);
  auto e = encapsulate(*ek);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->ciphertext.size(), kCiphertextBytes);
  auto k = decapsulate(*kp, e->ciphertext);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, e->shared_secret);
  // A flipped ciphertext bit gives a different, but deterministic, secret.
  auto bad = e->ciphertext;
  bad[100] ^= 1;
  auto k1 = decapsulate(*kp, bad), k2 = decapsulate(*kp, bad);
  ASSERT_TRUE(k1 && k2);
  EXPECT_NE(*k1, e->shared_secret);
  EXPECT_EQ(*k1, *k2);
}

TEST(MlKem768, ImportRefusals) {
  auto kp = KeyPair::generate();
  ASSERT_TRUE(kp);
  Bytes ek(kp->encapsulation_key().bytes().begin(), kp->encapsulation_key().bytes().end());
  Bytes dk(kp->decapsulation_key().begin(), kp->decapsulation_key().end());

  for (std::size_t n : {std::size_t{0}, kEncapsulationKeyBytes - 1, kEncapsulationKeyBytes + 1}) {
    Bytes b(n, 0);
    auto r = EncapsulationKey::import(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (PqError{PqErrc::InvalidLength, kEncapsulationKeyBytes, n}));
  }
  for (std::size_t n : {kDecapsulationKeyBytes - 1, kDecapsulationKeyBytes + 1}) {
    auto r = KeyPair::import(Bytes(n, 0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (PqError{PqErrc::InvalidLength, kDecapsulationKeyBytes, n}));
  }

  // Coefficient 0xfff (>= q) in the encapsulation key fails the modulus check.
  Bytes bad_ek = ek;
  bad_ek[0] = 0xff;
  bad_ek[1] |= 0x0f;
  EXPECT_EQ(EncapsulationKey::import(bad_ek).error().code, PqErrc::InvalidEncoding);
  // Exactly q is refused too; q - 1 is accepted.
  bad_ek = ek;
  bad_ek[0] = 3329 & 0xff;
  bad_ek[1] = static_cast<std::uint8_t>((bad_ek[1] & 0xf0) | (3329 >> 8));
  EXPECT_FALSE(EncapsulationKey::import(bad_ek));
  bad_ek[0] = 3328 & 0xff;
  EXPECT_TRUE(EncapsulationKey::import(bad_ek));

  // Tampered embedded encapsulation key: hash no longer matches.
  Bytes bad_dk = dk;
  bad_dk[1152 + 5] ^= 1;
  EXPECT_EQ(KeyPair::import(bad_dk).error().code, PqErrc::PublicKeyHashMismatch);
  bad_dk = dk;
  bad_dk[2336] ^= 1;  // the stored hash itself
  EXPECT_EQ(KeyPair::import(bad_dk).error().code, PqErrc::PublicKeyHashMismatch);
  // Out-of-range secret coefficient.
  bad_dk = dk;
  bad_dk[0] = 0xff;
  bad_dk[1] |= 0x0f;
  EXPECT_EQ(KeyPair::import(bad_dk).error().code, PqErrc::InvalidEncoding);

  auto ok = KeyPair::import(dk);
  ASSERT_TRUE(ok);
  EXPECT_EQ(decapsulate(*ok, Bytes(kCiphertextBytes - 1)).error(),
            (PqError{PqErrc::InvalidLength, kCiphertextBytes, kCiphertextBytes - 1}));
}

// Compress_d(x) = round(2^d x / q) mod 2^d and Decompress_d(y) = round(q y / 2^d),
// checked for every input against exact rational rounding.
TEST(MlKem768, CompressionRoundingIsExact) {
  for (unsigned d : {1u, 4u, 10u, 11u}) {
    for (std::uint32_t x = 0; x < 3329; ++x) {
      std::uint32_t want = ((2 * (x << d) + 3329) / (2 * 3329)) & ((1u << d) - 1);
      ASSERT_EQ(detail::compress(static_cast<std::uint16_t>(x), d), want) << d << " " << x;
    }
    for (std::uint32_t y = 0; y < (1u << d); ++y) {
      std::uint32_t want = (2 * 3329 * y + (1u << d)) / (2u << d);
      ASSERT_EQ(detail::decompress(static_cast<std::uint16_t>(y), d), want) << d << " " << y;
    }
  }
}

}  // namespace
}  // namespace quarnel::crypto::pq::mlkem768
