#include "crypto/selftest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/bytes.h"
#include "common/clock.h"

// The real self-test signs once with SLH-DSA-SHA2-128s, which takes a good
// fraction of a second under the sanitizers: it runs once for the suite. The
// cases that break one step reuse a single SLH-DSA signature made on first use.

namespace quarnel::crypto {
namespace {
using common::as_bytes;

constexpr std::int64_t kWallNs = 1'700'000'123'456'000'000;

const char* const kNames[] = {"ml_kem_768_roundtrip", "ml_dsa_65_roundtrip", "slh_dsa_128s_roundtrip",
                              "hkdf_sha256_domain_separation", "aes_256_gcm_roundtrip"};
const char* const kPassDetails[] = {
    "32-byte shared secret, 1088 byte ciphertext",
    "3309-byte signature, 1952-byte verifying key",
    "7856-byte signature (hash-based)",
    "two distinct 32-byte keys derived from same IKM with different labels",
    "41-byte ciphertext (incl. 16-byte tag)",
};

class PqcSelfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const common::ManualClock clock(kWallNs);
    real_ = new PqcSelfTestReport(run_pqc_selftest(clock));
  }
  static void TearDownTestSuite() {
    delete real_;
    real_ = nullptr;
  }

  // The real primitives, except that SLH-DSA uses one fixed key and one
  // signature made the first time it is asked for.
  static PqcSelfTestPrimitives quick_primitives() {
    PqcSelfTestPrimitives p = default_pqc_primitives();
    p.slh_generate = []() -> std::expected<pq::slhdsa::KeyPair, SlhDsaError> {
      return pq::slhdsa::KeyPair::from_seeds(pq::slhdsa::ParameterSet::Sha2_128s, common::Bytes(16, 1),
                                             common::Bytes(16, 2), common::Bytes(16, 3))
          .value();
    };
    p.slh_sign = [](const pq::slhdsa::KeyPair& key, common::ByteView message) -> std::expected<common::Bytes, SlhDsaError> {
      static const common::Bytes signature = slh_dsa_sign(key, message).value();
      return signature;
    };
    return p;
  }

  static PqcSelfTestReport* real_;
};
PqcSelfTestReport* PqcSelfTest::real_ = nullptr;

TEST_F(PqcSelfTest, RealPrimitivesPassWithTheFixedTexts) {
  const PqcSelfTestReport& r = *real_;
  ASSERT_EQ(r.outcomes.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(kNames[i]);
    EXPECT_EQ(r.outcomes[i].name, kNames[i]);
    EXPECT_EQ(r.outcomes[i].detail, kPassDetails[i]);
    EXPECT_TRUE(r.outcomes[i].passed);
  }
  EXPECT_EQ(r.passed_count, 5u);
  EXPECT_EQ(r.failed_count, 0u);
  EXPECT_TRUE(r.all_passed);
  EXPECT_EQ(r.provider, kPqcProvider);
  EXPECT_EQ(r.provider.size(), 51u);
  EXPECT_EQ(r.completed_at, 1'700'000'123u);
  EXPECT_EQ(r.elapsed_us, 0u);  // the manual clock stood still
}

TEST_F(PqcSelfTest, EachCheckTimesItselfOnTheMonotonicClock) {
  // Every step moves the clock by one millisecond; check 5 draws randomness twice.
  common::ManualClock clock(kWallNs);
  PqcSelfTestPrimitives p = quick_primitives();
  auto base_random = p.random;
  p.random = [&](std::span<std::uint8_t> out) {
    clock.advance(std::chrono::milliseconds(1));
    return base_random(out);
  };
  auto base_hkdf = p.hkdf;
  p.hkdf = [&](common::ByteView ikm, std::string_view label) {
    clock.advance(std::chrono::milliseconds(1));
    return base_hkdf(ikm, label);
  };
  const auto r = run_pqc_selftest_with(p, clock);
  std::vector<std::uint64_t> times;
  for (const auto& o : r.outcomes) times.push_back(o.elapsed_us);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 0, 0, 2000, 2000}));
  EXPECT_EQ(r.elapsed_us, 4000u);
  EXPECT_TRUE(r.all_passed);
}

TEST_F(PqcSelfTest, ABrokenStepFailsOnlyItsCheckWithItsDetail) {
  using Mutate = std::function<void(PqcSelfTestPrimitives&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    std::size_t failing;
    std::string detail;
  };
  const auto base = default_pqc_primitives();
  const Case cases[] = {
      {"exported encapsulation key one byte short",
       [&](PqcSelfTestPrimitives& p) {
         p.kem_export = [&](const pq::mlkem768::KeyPair& k) {
           auto ek = base.kem_export(k);
           ek->pop_back();
           return ek;
         };
       },
       0, "encap: InvalidEncapsulationKey { expected: 1184, actual: 1183 }"},
      {"KEM key generation fails",
       [](PqcSelfTestPrimitives& p) {
         p.kem_generate = []() -> std::expected<pq::mlkem768::KeyPair, KemError> {
           return std::unexpected(KemError{KemError::Kind::KeyGeneration});
         };
       },
       0, "keygen: KeyGeneration"},
      {"ciphertext cut short",
       [&](PqcSelfTestPrimitives& p) {
         p.kem_encapsulate = [&](common::ByteView ek) {
           auto enc = base.kem_encapsulate(ek);
           enc->ciphertext.pop_back();
           return enc;
         };
       },
       0, "decap: InvalidCiphertext { expected: 1088, actual: 1087 }"},
      {"decapsulation gives another secret",
       [&](PqcSelfTestPrimitives& p) {
         p.kem_decapsulate = [&](const pq::mlkem768::KeyPair& k, common::ByteView ct) {
           auto ss = base.kem_decapsulate(k, ct);
           (*ss)[0] ^= 1;
           return ss;
         };
       },
       0, "shared secrets do not match"},
      {"ML-DSA signing fails",
       [](PqcSelfTestPrimitives& p) {
         p.dsa_sign = [](const pq::mldsa65::KeyPair&, common::ByteView) -> std::expected<common::Bytes, PolicyStoreError> {
           return std::unexpected(PolicyStoreError::Signing);
         };
       },
       1, "sign: Signing"},
      {"ML-DSA signature altered",
       [&](PqcSelfTestPrimitives& p) {
         p.dsa_sign = [&](const pq::mldsa65::KeyPair& k, common::ByteView m) {
           auto sig = base.dsa_sign(k, m);
           (*sig)[10] ^= 1;
           return sig;
         };
       },
       1, "verify: Verification"},
      {"SLH-DSA key generation fails",
       [](PqcSelfTestPrimitives& p) {
         p.slh_generate = []() -> std::expected<pq::slhdsa::KeyPair, SlhDsaError> {
           return std::unexpected(SlhDsaError{SlhDsaError::Kind::KeyGeneration});
         };
       },
       2, "keygen: KeyGeneration"},
      {"SLH-DSA signature truncated",
       [](PqcSelfTestPrimitives& p) {
         p.slh_sign = [](const pq::slhdsa::KeyPair&, common::ByteView) -> std::expected<common::Bytes, SlhDsaError> {
           return common::Bytes(1);
         };
       },
       2, "verify: InvalidSignature { expected: 7856, actual: 1 }"},
      {"HKDF ignores the label",
       [&](PqcSelfTestPrimitives& p) {
         p.hkdf = [&](common::ByteView ikm, std::string_view) { return base.hkdf(ikm, "same"); };
       },
       3, "domain separation failed — different labels produced same key"},
      {"HKDF gives 16 bytes",
       [&](PqcSelfTestPrimitives& p) {
         p.hkdf = [&](common::ByteView ikm, std::string_view label) {
           auto key = base.hkdf(ikm, label);
           key->resize(16);
           return key;
         };
       },
       3, "output wrong size: 16"},
      {"HKDF expand fails for the second label",
       [&](PqcSelfTestPrimitives& p) {
         p.hkdf = [&](common::ByteView ikm, std::string_view label) -> std::expected<pq::SecureBytes, HkdfError> {
           if (label.size() == 25) return std::unexpected(HkdfError{HkdfError::Kind::Expand, 32});
           return base.hkdf(ikm, label);
         };
       },
       3, "derive 2: Expand { requested: 32 }"},
      {"AEAD decryption fails",
       [](PqcSelfTestPrimitives& p) {
         p.aead_open = [](common::ByteView, common::ByteView, common::ByteView) -> std::expected<pq::SecureBytes, AeadError> {
           return std::unexpected(AeadError{});
         };
       },
       4, "decrypt: Error"},
      {"AEAD round trip changes the text",
       [&](PqcSelfTestPrimitives& p) {
         p.aead_open = [&](common::ByteView k, common::ByteView n, common::ByteView s) {
           auto out = base.aead_open(k, n, s);
           out->back() ^= 1;
           return out;
         };
       },
       4, "plaintext roundtrip mismatch"},
      {"no randomness",
       [](PqcSelfTestPrimitives& p) { p.random = [](std::span<std::uint8_t>) { return false; }; },
       4, "encrypt: Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PqcSelfTestPrimitives p = quick_primitives();
    c.mutate(p);
    const auto r = run_pqc_selftest_with(p, common::ManualClock(kWallNs));
    ASSERT_EQ(r.outcomes.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(r.outcomes[i].name, kNames[i]);
      if (i == c.failing) {
        EXPECT_FALSE(r.outcomes[i].passed);
        EXPECT_EQ(r.outcomes[i].detail, c.detail);
      } else {
        EXPECT_TRUE(r.outcomes[i].passed) << r.outcomes[i].detail;
        EXPECT_EQ(r.outcomes[i].detail, kPassDetails[i]);
      }
    }
    EXPECT_EQ(r.passed_count, 4u);
    EXPECT_EQ(r.failed_count, 1u);
    EXPECT_FALSE(r.all_passed);
  }
}

TEST(PqcSelfTestErrors, VariantNames) {
  EXPECT_EQ(kem_error_name({KemError::Kind::InvalidEncapsulationKey, 1184, 1183}),
            "InvalidEncapsulationKey { expected: 1184, actual: 1183 }");
  EXPECT_EQ(kem_error_name({KemError::Kind::Serialization}), "Serialization");
  EXPECT_EQ(kem_error_name({KemError::Kind::Decapsulation}), "Decapsulation");
  EXPECT_EQ(hkdf_error_name({HkdfError::Kind::Extract}), "Extract");
  EXPECT_EQ(hkdf_error_name({HkdfError::Kind::InvalidOutputLength}), "InvalidOutputLength");
  EXPECT_EQ(hkdf_error_name({HkdfError::Kind::Expand, 32}), "Expand { requested: 32 }");
}

TEST(Hkdf, KnownAnswerWithZeroSalt) {
  // RFC 5869 test case 3 (no salt is the same as a salt of zero bytes, no
  // info): the first 32 bytes of its output.
  auto key = hkdf_sha256_derive_32(common::Bytes(22, 0x0b), "");
  ASSERT_TRUE(key);
  EXPECT_EQ(common::hex_encode(*key), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  auto other = hkdf_sha256_derive_32(common::Bytes(22, 0x0b), "x");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *key);
}

TEST(AesGcm, KnownAnswersAndTamper) {
  // McGrew and Viega's GCM test cases 13 and 14 (AES-256, zero key and IV).
  const common::Bytes key(32, 0), nonce(12, 0);
  EXPECT_EQ(common::hex_encode(aes_256_gcm_seal(key, nonce, {}).value()), "530f8afbc74536b9a963b4f1c4cb738b");
  const auto sealed = aes_256_gcm_seal(key, nonce, common::Bytes(16, 0)).value();
  EXPECT_EQ(common::hex_encode(sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  auto opened = aes_256_gcm_open(key, nonce, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(common::Bytes(opened->begin(), opened->end()), common::Bytes(16, 0));
  for (std::size_t at : {std::size_t{0}, std::size_t{20}}) {
    auto tampered = sealed;
    tampered[at] ^= 1;
    EXPECT_FALSE(aes_256_gcm_open(key, nonce, tampered));
  }
  EXPECT_FALSE(aes_256_gcm_open(key, nonce, common::Bytes(15)));
  EXPECT_FALSE(aes_256_gcm_seal(common::Bytes(16), nonce, {}));
}

}  // namespace
}  // namespace quarnel::crypto
