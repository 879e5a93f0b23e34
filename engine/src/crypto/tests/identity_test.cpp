#include "crypto/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/base64.h"
#include "common/bytes.h"
#include "common/json_read.h"
#include "common/testing/log_capture.h"
#include "common/testing/scratch.h"
#include "crypto/pq/ml_dsa.h"
#include "crypto/pq/ml_kem.h"

// SLH-DSA-SHA2-128s signing takes a good fraction of a second under the
// sanitizers, so one identity is issued for the whole suite and every case
// starts from a copy of its files; each case signs at most twice.

namespace quarnel::crypto {
namespace {
namespace fs = std::filesystem;
using common::as_bytes;
using common::testing::LogCapture;
using common::testing::read_text_file;
using common::testing::ScratchDir;
using common::testing::write_text_file;

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::string_view kIdentityTarget = "[quarnel_engine::crypto::identity] ";

std::string node_id() { return std::string(32, 'a') + std::string(32, '7'); }

common::Bytes verifying_key(std::uint8_t seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = seed_byte;
  const auto key = pq::mldsa65::KeyPair::from_seed(seed);
  return {key.public_key().bytes().begin(), key.public_key().bytes().end()};
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class DeviceIdentityTest : public ::testing::Test {
 protected:
  // The identity every case starts from, issued once into a directory that
  // did not exist yet.
  struct Issued {
    ScratchDir root;
    fs::path dir;
    std::expected<DeviceIdentity, CertificateError> result;
    std::string ca_text, cert_text;
    std::vector<std::string> log;
  };
  static void SetUpTestSuite() {
    LogCapture log;
    issued_ = new Issued{};
    issued_->dir = issued_->root / "data/quarnel";
    issued_->result = load_or_issue_device_identity(issued_->dir, node_id(), verifying_key(1), kNow);
    issued_->ca_text = read_text_file(issued_->dir / "device_ca.key");
    issued_->cert_text = read_text_file(issued_->dir / "device_cert.json");
    issued_->log = log.lines();
  }
  static void TearDownTestSuite() {
    delete issued_;
    issued_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(issued_->result) << issued_->result.error().text();
    write_text_file(dir_ / "device_ca.key", issued_->ca_text);
    write_text_file(dir_ / "device_cert.json", issued_->cert_text);
  }
  static const AgentCertificate& first() { return issued_->result->certificate; }
  static common::Bytes ca_public_key() {
    auto stored = common::read_json<StoredCaKey>(issued_->ca_text);
    return common::base64_decode(stored->public_key_b64).value();
  }
  std::expected<DeviceIdentity, CertificateError> call(std::uint64_t now, common::ByteView vk) {
    return load_or_issue_device_identity(dir_.path(), node_id(), vk, now);
  }

  static Issued* issued_;
  ScratchDir dir_;
};
DeviceIdentityTest::Issued* DeviceIdentityTest::issued_ = nullptr;

TEST_F(DeviceIdentityTest, FirstCallIssuesASelfSignedCertificateAndSavesBothFilesOwnerOnly) {
  const DeviceIdentity& id = *issued_->result;
  EXPECT_TRUE(id.issued);
  EXPECT_FALSE(id.save_error);
  EXPECT_TRUE(issued_->log.empty());  // a first CA key is made without a log line
  const AgentCertificate& c = id.certificate;
  EXPECT_EQ(c.node_id, node_id());
  EXPECT_EQ(c.tenant_id, "local");
  EXPECT_EQ(c.enrollment_token_hash, "unenrolled:local-self-issue");
  EXPECT_EQ(c.serial, 1u);
  EXPECT_EQ(c.issued_at, kNow);
  EXPECT_EQ(c.valid_until - c.issued_at, 2'592'000u);
  EXPECT_EQ(c.ml_dsa_verifying_key, verifying_key(1));
  EXPECT_EQ(c.ml_kem_encapsulation_key.size(), 1184u);
  EXPECT_TRUE(pq::mlkem768::EncapsulationKey::import(c.ml_kem_encapsulation_key));
  EXPECT_EQ(c.ca_signature.size(), 7856u);
  EXPECT_TRUE(slh_dsa_verify_128s(ca_public_key(), as_bytes(certificate_signing_body(c)), c.ca_signature));
  EXPECT_EQ(issued_->cert_text, render_certificate(c));

  // The CA key: pretty JSON with both keys in Base64, owner-only, in a
  // directory created owner-only with its parents; no temporary left.
  auto stored = common::read_json<StoredCaKey>(issued_->ca_text);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->public_key_b64.size(), 44u);
  EXPECT_EQ(stored->signing_key_b64.size(), 88u);
  EXPECT_EQ(issued_->ca_text, "{\n  \"public_key_b64\": \"" + stored->public_key_b64 + "\",\n  \"signing_key_b64\": \"" +
                                  stored->signing_key_b64 + "\"\n}");
  EXPECT_EQ(mode_of(issued_->dir / "device_ca.key"), 0600u);
  EXPECT_EQ(mode_of(issued_->dir), 0700u);
  EXPECT_EQ(mode_of(issued_->root / "data"), 0700u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(issued_->dir)) ++entries;
  EXPECT_EQ(entries, 2u);

  const auto status = device_identity_status(issued_->result);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(status.serial, 1u);
}

TEST_F(DeviceIdentityTest, SecondCallReturnsTheStoredCertificateWithoutWriting) {
  LogCapture log;
  const auto before = fs::last_write_time(dir_ / "device_cert.json");
  auto again = call(first().valid_until - 1, verifying_key(1));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->issued);
  EXPECT_EQ(again->certificate, first());
  EXPECT_EQ(read_text_file(dir_ / "device_cert.json"), issued_->cert_text);
  EXPECT_EQ(fs::last_write_time(dir_ / "device_cert.json"), before);
  EXPECT_EQ(read_text_file(dir_ / "device_ca.key"), issued_->ca_text);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DeviceIdentityTest, ReissuedWhenExpiredWithTheSameCaKey) {
  const std::uint64_t at_end = first().valid_until;  // the check is strict
  auto renewed = call(at_end, verifying_key(1));
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(renewed->issued);
  EXPECT_EQ(renewed->certificate.issued_at, at_end);
  EXPECT_EQ(renewed->certificate.valid_until, at_end + 2'592'000);
  EXPECT_EQ(renewed->certificate.serial, 1u);
  EXPECT_EQ(read_text_file(dir_ / "device_ca.key"), issued_->ca_text);
  EXPECT_EQ(read_text_file(dir_ / "device_cert.json"), render_certificate(renewed->certificate));
  EXPECT_EQ(check_device_certificate(renewed->certificate, ca_public_key(), node_id(), verifying_key(1), at_end),
            CertificateCheck::Valid);
}

TEST_F(DeviceIdentityTest, ReissuedWhenThePolicyKeyChanges) {
  auto renewed = call(kNow + 10, verifying_key(2));
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(renewed->issued);
  EXPECT_EQ(renewed->certificate.ml_dsa_verifying_key, verifying_key(2));
  EXPECT_EQ(renewed->certificate.issued_at, kNow + 10);
  EXPECT_NE(renewed->certificate.ml_kem_encapsulation_key, first().ml_kem_encapsulation_key);
  EXPECT_EQ(read_text_file(dir_ / "device_cert.json"), render_certificate(renewed->certificate));
}

TEST_F(DeviceIdentityTest, OneByteTamperIsDetected) {
  const std::string text = issued_->cert_text;
  // Each edit changes one byte of the file and leaves it parsable.
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string out = text;
    const auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    out.replace(at, from.size(), to);
    return out;
  };
  const std::string cases[] = {
      edit("\"tenant_id\": \"local\"", "\"tenant_id\": \"locaL\""),
      edit("\"serial\": 1", "\"serial\": 2"),
      edit("\"issued_at\": 1800000000", "\"issued_at\": 1800000001"),
      edit("\"enrollment_token_hash\": \"u", "\"enrollment_token_hash\": \"U"),
      edit("\"node_id\": \"a", "\"node_id\": \"b"),
  };
  for (const auto& tampered : cases) {
    auto parsed = parse_certificate(tampered);
    ASSERT_TRUE(parsed);
    // The signature is checked before the node identifier.
    EXPECT_EQ(check_device_certificate(*parsed, ca_public_key(), node_id(), verifying_key(1), kNow),
              CertificateCheck::SignatureInvalid);
  }
  // One byte of a key array, and one of the signature itself.
  AgentCertificate c = first();
  c.ml_kem_encapsulation_key[100] ^= 1;
  EXPECT_EQ(check_device_certificate(c, ca_public_key(), node_id(), verifying_key(1), kNow),
            CertificateCheck::SignatureInvalid);
  c = first();
  c.ca_signature[7000] ^= 0x80;
  EXPECT_EQ(check_device_certificate(c, ca_public_key(), node_id(), verifying_key(1), kNow),
            CertificateCheck::SignatureInvalid);

  // A tampered file is replaced by a newly issued certificate.
  write_text_file(dir_ / "device_cert.json", cases[1]);
  auto renewed = call(kNow + 1, verifying_key(1));
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(renewed->issued);
  EXPECT_EQ(renewed->certificate.serial, 1u);
  EXPECT_EQ(read_text_file(dir_ / "device_cert.json"), render_certificate(renewed->certificate));
}

TEST_F(DeviceIdentityTest, ChecksInOrder) {
  const auto ca = ca_public_key();
  const AgentCertificate& c = first();
  EXPECT_EQ(check_device_certificate(c, ca, node_id(), verifying_key(1), kNow), CertificateCheck::Valid);
  EXPECT_EQ(check_device_certificate(c, ca, node_id(), verifying_key(1), c.valid_until), CertificateCheck::Expired);
  EXPECT_EQ(check_device_certificate(c, ca, std::string(64, 'f'), verifying_key(1), kNow),
            CertificateCheck::NodeIdMismatch);
  // The key is compared first, the signature before the time.
  EXPECT_EQ(check_device_certificate(c, ca, std::string(64, 'f'), verifying_key(2), c.valid_until),
            CertificateCheck::VerifyingKeyMismatch);
  AgentCertificate unsigned_cert = c;
  unsigned_cert.ca_signature.clear();
  EXPECT_EQ(check_device_certificate(unsigned_cert, ca, node_id(), verifying_key(1), c.valid_until),
            CertificateCheck::SignatureInvalid);
  common::Bytes other_ca = ca;
  other_ca[0] ^= 1;
  EXPECT_EQ(check_device_certificate(c, other_ca, node_id(), verifying_key(1), kNow),
            CertificateCheck::SignatureInvalid);
}

TEST_F(DeviceIdentityTest, CaKeyThatFailsTheProbeIsReplacedWithAWarning) {
  LogCapture log;
  auto stored = common::read_json<StoredCaKey>(issued_->ca_text).value();
  stored.public_key_b64 = common::base64_encode(common::Bytes(32, 0x5a));  // another key's public half
  write_text_file(dir_ / "device_ca.key",
                  "{\"public_key_b64\":\"" + stored.public_key_b64 + "\",\"signing_key_b64\":\"" +
                      stored.signing_key_b64 + "\"}");
  auto renewed = call(kNow + 1, verifying_key(1));
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(renewed->issued);  // the old signature does not verify under the new CA
  EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(kIdentityTarget) + "warn: device CA key at " +
                                                  (dir_ / "device_ca.key").string() + " is corrupt — regenerating"});
  const std::string replaced = read_text_file(dir_ / "device_ca.key");
  EXPECT_NE(replaced, issued_->ca_text);
  EXPECT_EQ(mode_of(dir_ / "device_ca.key"), 0600u);
  auto now_stored = common::read_json<StoredCaKey>(replaced);
  ASSERT_TRUE(now_stored);
  EXPECT_TRUE(slh_dsa_verify_128s(common::base64_decode(now_stored->public_key_b64).value(),
                                  as_bytes(certificate_signing_body(renewed->certificate)),
                                  renewed->certificate.ca_signature));
}

TEST_F(DeviceIdentityTest, CaKeyThatDoesNotDecodeIsReplacedSilently) {
  LogCapture log;
  write_text_file(dir_ / "device_ca.key", "{\"public_key_b64\":\"not base64!\",\"signing_key_b64\":\"AAAA\"}");
  auto renewed = call(kNow + 1, verifying_key(1));
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(renewed->issued);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(common::read_json<StoredCaKey>(read_text_file(dir_ / "device_ca.key")));
}

TEST(DeviceIdentityUnsaved, StatusSaysSoInsteadOfSuccess) {
  struct Case {
    const char* name;
    std::function<fs::path(const ScratchDir&)> make_dir;
  } cases[] = {
      {"parent is a file",
       [](const ScratchDir& s) {
         write_text_file(s / "file", "x");
         return s / "file" / "quarnel";
       }},
      {"directory others may write",
       [](const ScratchDir& s) {
         fs::create_directory(s / "shared");
         ::chmod((s / "shared").c_str(), 0777);
         return s / "shared";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const fs::path dir = c.make_dir(scratch);
    LogCapture log;
    auto result = load_or_issue_device_identity(dir, node_id(), verifying_key(1), kNow);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->issued);
    ASSERT_TRUE(result->save_error);
    EXPECT_FALSE(fs::exists(dir / "device_ca.key"));
    EXPECT_FALSE(fs::exists(dir / "device_cert.json"));
    const auto status = device_identity_status(result);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.serial, 1u);
    EXPECT_EQ(*status.error, "device identity not saved, it will change at the next start: " +
                                 result->save_error->full_text());
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(kIdentityTarget) +
                                                    "warn: device identity could not be saved: " +
                                                    result->save_error->full_text()});
  }
}

TEST(DeviceCertificateFormat, SigningBodyAndPrettyLayout) {
  const AgentCertificate c{
      .node_id = "a\"b\\c\x01\n\xc3\xa9/",
      .tenant_id = "local",
      .ml_kem_encapsulation_key = {0, 255},
      .ml_dsa_verifying_key = {7},
      .issued_at = 5,
      .valid_until = 2'592'005,
      .enrollment_token_hash = "unenrolled:local-self-issue",
      .serial = 1,
      .ca_signature = {9, 10},
  };
  EXPECT_EQ(certificate_signing_body(c),
            "{\"node_id\":\"a\\\"b\\\\c\\u0001\\n\xc3\xa9/\",\"tenant_id\":\"local\","
            "\"ml_kem_encapsulation_key\":[0,255],\"ml_dsa_verifying_key\":[7],\"issued_at\":5,"
            "\"valid_until\":2592005,\"enrollment_token_hash\":\"unenrolled:local-self-issue\",\"serial\":1}");
  EXPECT_EQ(render_certificate(c),
            "{\n"
            "  \"node_id\": \"a\\\"b\\\\c\\u0001\\n\xc3\xa9/\",\n"
            "  \"tenant_id\": \"local\",\n"
            "  \"ml_kem_encapsulation_key\": [\n    0,\n    255\n  ],\n"
            "  \"ml_dsa_verifying_key\": [\n    7\n  ],\n"
            "  \"issued_at\": 5,\n"
            "  \"valid_until\": 2592005,\n"
            "  \"enrollment_token_hash\": \"unenrolled:local-self-issue\",\n"
            "  \"serial\": 1,\n"
            "  \"ca_signature\": [\n    9,\n    10\n  ]\n"
            "}");
  AgentCertificate bare = c;
  bare.ca_signature.clear();
  EXPECT_EQ(render_certificate(bare).find("ca_signature"), std::string::npos);
  EXPECT_EQ(parse_certificate(render_certificate(c)).value(), c);
  EXPECT_EQ(parse_certificate(render_certificate(bare)).value(), bare);
}

TEST(DeviceCertificateFormat, ReaderForms) {
  const std::string fields =
      R"("n","local",[1,2],[3],5,6,"h",1)";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"[" + fields + ",[9]]", true},
      {"[" + fields + "]", true},  // the signature may be left out
      {R"({"node_id":"n","tenant_id":"local","ml_kem_encapsulation_key":[1,2],"ml_dsa_verifying_key":[3],)"
       R"("issued_at":5,"valid_until":6,"enrollment_token_hash":"h","serial":1,"extra":{}})", true},
      {R"({"node_id":"n","tenant_id":"local","ml_kem_encapsulation_key":[1,2],"ml_dsa_verifying_key":[3],)"
       R"("issued_at":5,"valid_until":6,"enrollment_token_hash":"h"})", false},  // serial missing
      {R"({"node_id":"n","node_id":"n","tenant_id":"local","ml_kem_encapsulation_key":[1,2],)"
       R"("ml_dsa_verifying_key":[3],"issued_at":5,"valid_until":6,"enrollment_token_hash":"h","serial":1})", false},
      {R"(["n","local",[1,256],[3],5,6,"h",1])", false},   // a byte above 255
      {R"(["n","local","AQI=",[3],5,6,"h",1])", false},    // a string for an array
      {R"(["n","local",[1,-1],[3],5,6,"h",1])", false},
      {"[" + fields + ",[9],1]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_certificate(c.text).has_value(), c.ok) << c.text;
  }
  auto short_form = parse_certificate("[" + fields + "]");
  ASSERT_TRUE(short_form);
  EXPECT_TRUE(short_form->ca_signature.empty());
}

TEST(DeviceIdentityErrors, DisplayTextsAndVariantNames) {
  using K = SlhDsaError::Kind;
  EXPECT_EQ(slh_dsa_error_text({K::KeyGeneration}), "SLH-DSA key generation failed");
  EXPECT_EQ(slh_dsa_error_text({K::Signing}), "SLH-DSA signing failed");
  EXPECT_EQ(slh_dsa_error_text({K::Verification}), "SLH-DSA verification failed — signature is invalid or tampered");
  EXPECT_EQ(slh_dsa_error_text({K::InvalidPublicKeyLength, 32, 31}), "invalid public key length (expected 32, got 31)");
  EXPECT_EQ(slh_dsa_error_text({K::InvalidSignatureLength, 7856, 1}), "invalid signature length (expected 7856, got 1)");
  EXPECT_EQ(slh_dsa_error_text({K::FeatureNotEnabled}), "the pqc feature is required for SLH-DSA operations");
  EXPECT_EQ(slh_dsa_error_name({K::InvalidPublicKeyLength, 32, 31}), "InvalidPublicKey { expected: 32, actual: 31 }");
  EXPECT_EQ(slh_dsa_error_name({K::InvalidSignatureLength, 7856, 0}), "InvalidSignature { expected: 7856, actual: 0 }");
  EXPECT_EQ(slh_dsa_error_name({K::Verification}), "Verification");

  EXPECT_EQ(CertificateError::from_ca_signing({K::Signing}).text(), "SLH-DSA CA signing failed: SLH-DSA signing failed");
  EXPECT_EQ(CertificateError::from_key_generation(PolicyStoreError::KeyGeneration).text(),
            "ML-DSA key generation failed: key generation failed");
  CertificateError e;
  e.kind = CertificateError::Kind::Serialization;
  e.serialization = "boom";
  EXPECT_EQ(e.text(), "certificate serialization failed: boom");
  e.kind = CertificateError::Kind::Expired;
  e.valid_until = 5;
  e.now = 6;
  EXPECT_EQ(e.text(), "certificate is expired (valid until: 5, now: 6)");
  e.kind = CertificateError::Kind::SignatureInvalid;
  EXPECT_EQ(e.text(), "certificate signature verification failed — certificate is invalid or tampered");
  e.kind = CertificateError::Kind::NodeIdMismatch;
  e.cert_node_id = "a";
  e.expected_node_id = "b";
  EXPECT_EQ(e.text(), "node ID mismatch (cert says a, expected b)");

  const std::expected<DeviceIdentity, CertificateError> failed =
      std::unexpected(CertificateError::from_ca_signing({K::Signing}));
  const auto status = device_identity_status(failed);
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.serial);
  EXPECT_EQ(*status.error, "SLH-DSA CA signing failed: SLH-DSA signing failed");
}

TEST(SlhDsaVerify, LengthsAreCheckedBeforeTheSignature) {
  const common::Bytes msg = {1, 2, 3};
  EXPECT_EQ(slh_dsa_verify_128s(common::Bytes(31), msg, common::Bytes(7856)).error(),
            (SlhDsaError{SlhDsaError::Kind::InvalidPublicKeyLength, 32, 31}));
  EXPECT_EQ(slh_dsa_verify_128s(common::Bytes(32), msg, common::Bytes(7855)).error(),
            (SlhDsaError{SlhDsaError::Kind::InvalidSignatureLength, 7856, 7855}));
  EXPECT_EQ(slh_dsa_verify_128s(common::Bytes(32), msg, common::Bytes(7856)).error(),
            (SlhDsaError{SlhDsaError::Kind::Verification}));
  auto wrong_set = pq::slhdsa::KeyPair::from_seeds(pq::slhdsa::ParameterSet::Sha2_128f, common::Bytes(16, 1),
                                                    common::Bytes(16, 2), common::Bytes(16, 3));
  ASSERT_TRUE(wrong_set);
  auto sig = slh_dsa_sign(*wrong_set, msg);  // 128f keys sign too, with their own signature size
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 17088u);
}

}  // namespace
}  // namespace quarnel::crypto
