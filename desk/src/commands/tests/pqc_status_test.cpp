#include "commands/pqc_status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "common/base64.h"
#include "common/bytes.h"
#include "common/testing/scratch.h"
#include "crypto/policy_key.h"
#include "fake_host.h"

namespace quarnel::commands {
namespace {

namespace fs = std::filesystem;
using common::testing::write_text_file;
using testing::FakeHost;

constexpr std::string_view kRules = "[[rules]]\nid = \"r1\"\n";
constexpr std::string_view kSettings = R"({"version":1})";
// The time the fixture's stores were signed at.
constexpr std::int64_t kSignedAtSecs = 1'690'000'000;

crypto::PqcSelfTestReport fixture_report() {
  crypto::PqcSelfTestReport r;
  r.provider = "fixture provider";
  r.elapsed_us = 1234;
  r.outcomes = {{"ML-KEM-768", 400, "encaps/decaps round-trip OK", true},
                {"SLH-DSA-SHA2-128s", 800, "sign failed: Signing", false}};
  r.passed_count = 1;
  r.failed_count = 1;
  r.all_passed = false;
  return r;
}

class PqcStatusTest : public ::testing::Test {
 public:
  void SetUp() override {
    host_.self_test = fixture_report();
    host_.data_directory = dir();
    host_.identity.serial = 1;
  }
  const fs::path& dir() const { return scratch_->path(); }
  // A fresh, empty data directory.
  void renew() {
    scratch_ = std::make_unique<common::testing::ScratchDir>();
    host_.data_directory = dir();
  }
  void sign(std::string_view name, std::string_view text, crypto::StoreKind kind) {
    write_text_file(dir() / name, text);
    common::ManualClock at(kSignedAtSecs * 1'000'000'000);
    auto r = crypto::write_store_signature(dir() / name, kind, common::as_bytes(text), at);
    ASSERT_TRUE(r.has_value());
  }
  nlohmann::ordered_json status() {
    auto answer = host_.call("get_pqc_status");
    EXPECT_TRUE(answer.has_value());
    return answer ? nlohmann::ordered_json::parse(*answer) : nlohmann::ordered_json();
  }

  std::unique_ptr<common::testing::ScratchDir> scratch_ = std::make_unique<common::testing::ScratchDir>();
  FakeHost host_;
};

TEST_F(PqcStatusTest, WithoutADataDirectoryEveryStoreIsUnavailableAndTheSelfTestStillShows) {
  host_.data_directory.reset();
  const auto answer = host_.call("get_pqc_status");
  EXPECT_EQ(answer,
            CommandAnswer(R"j({"available":true,"provider":"fixture provider","self_test_passed":false,)j"
                          R"j("self_test_passed_count":1,"self_test_failed_count":1,"self_test_elapsed_us":1234,)j"
                          R"j("self_test_outcomes":[{"name":"ML-KEM-768","passed":true,"elapsed_us":400,)j"
                          R"j("detail":"encaps/decaps round-trip OK"},{"name":"SLH-DSA-SHA2-128s","passed":false,)j"
                          R"j("elapsed_us":800,"detail":"sign failed: Signing"}],)j"
                          R"j("kem_suite":"X25519-ML-KEM-768-AES-256-GCM-SHA384","policy_signing":"ML-DSA-65 (FIPS 204)",)j"
                          R"j("cert_signing":"SLH-DSA-SHA2-128s (FIPS 205)","rule_store_signature":"unavailable",)j"
                          R"j("rule_store_signed_at":0,"settings_store_signature":"unavailable","signing_key_b64":""})j"));
  EXPECT_TRUE(host_.identity_requests.empty());
}

TEST_F(PqcStatusTest, StoreSignatureSituations) {
  struct Case {
    std::string name;
    std::function<void(PqcStatusTest&)> arrange;
    std::string rules;
    std::uint64_t signed_at;
    std::string settings;
  };
  const std::vector<Case> cases = {
      {"no stores at all", [](PqcStatusTest&) {}, "unsigned", 0, "unsigned"},
      {"rules without a sidecar", [](PqcStatusTest& t) { write_text_file(t.dir() / "rules.toml", kRules); },
       "unsigned", 0, "unsigned"},
      {"both signed",
       [](PqcStatusTest& t) {
         t.sign("rules.toml", kRules, crypto::StoreKind::RulesStore);
         t.sign("settings.json", kSettings, crypto::StoreKind::SettingsStore);
       },
       "verified", kSignedAtSecs, "verified"},
      {"a sidecar but no signing key beside it",
       [](PqcStatusTest& t) {
         t.sign("rules.toml", kRules, crypto::StoreKind::RulesStore);
         t.sign("settings.json", kSettings, crypto::StoreKind::SettingsStore);
         fs::remove(crypto::policy_key_path(t.dir()));
       },
       "unavailable", 0, "unavailable"},
      {"a tampered byte in each store",
       [](PqcStatusTest& t) {
         t.sign("rules.toml", kRules, crypto::StoreKind::RulesStore);
         t.sign("settings.json", kSettings, crypto::StoreKind::SettingsStore);
         write_text_file(t.dir() / "rules.toml", "[[rules]]\nid = \"r2\"\n");
         write_text_file(t.dir() / "settings.json", R"({"version":2})");
       },
       "mismatch", 0, "mismatch"},
      {"a settings file that cannot be read",
       [](PqcStatusTest& t) {
         t.sign("rules.toml", kRules, crypto::StoreKind::RulesStore);
         fs::create_directory(t.dir() / "settings.json");
       },
       "verified", kSignedAtSecs, "unsigned"},
      {"settings signed as another kind of store",
       [](PqcStatusTest& t) { t.sign("settings.json", kSettings, crypto::StoreKind::RulesStore); }, "unsigned", 0,
       "mismatch"},
  };
  for (const auto& c : cases) {
    renew();
    c.arrange(*this);
    const auto s = status();
    EXPECT_EQ(s["rule_store_signature"], c.rules) << c.name;
    EXPECT_EQ(s["rule_store_signed_at"], c.signed_at) << c.name;
    EXPECT_EQ(s["settings_store_signature"], c.settings) << c.name;
  }
}

TEST_F(PqcStatusTest, WithASigningKeyTheKeyIsShownAndTheDeviceCertificateIssued) {
  sign("rules.toml", kRules, crypto::StoreKind::RulesStore);
  auto key = crypto::load_policy_signing_key(dir());
  ASSERT_TRUE(key.has_value() && key->has_value());
  const std::string expected_key = common::base64_encode((*key)->public_key().bytes());

  host_.identity.serial = 7;
  auto s = status();
  EXPECT_EQ(s["signing_key_b64"], expected_key);
  EXPECT_EQ(s["cert_signing"], "SLH-DSA-SHA2-128s (device cert verified, serial 7)");
  ASSERT_EQ(host_.identity_requests.size(), 1u);
  EXPECT_EQ(host_.identity_requests[0],
            (FakeHost::IdentityRequest{dir(), host_.device, 1952, 1'700'000'000}));

  host_.identity.serial.reset();
  host_.identity.error = "SLH-DSA CA signing failed: SLH-DSA signing failed";
  s = status();
  EXPECT_EQ(s["cert_signing"],
            "SLH-DSA-SHA2-128s (self-test only \u2014 device cert issuance failed: SLH-DSA CA signing failed: "
            "SLH-DSA signing failed)");

  // An identity that could not be saved has a serial and an error: not verified.
  host_.identity.serial = 1;
  host_.identity.error = "device certificate could not be saved";
  s = status();
  EXPECT_EQ(s["cert_signing"],
            "SLH-DSA-SHA2-128s (self-test only \u2014 device cert issuance failed: device certificate could not be "
            "saved)");
}

TEST(StoreSignatureState, OutcomesInTheirOrder) {
  EXPECT_EQ(store_signature_state(crypto::VerifyOutcome::Valid), "verified");
  EXPECT_EQ(store_signature_state(crypto::VerifyOutcome::Missing), "unsigned");
  EXPECT_EQ(store_signature_state(crypto::VerifyOutcome::Invalid), "mismatch");
  EXPECT_EQ(store_signature_state(crypto::VerifyOutcome::IoError), "unavailable");
}

}  // namespace
}  // namespace quarnel::commands
