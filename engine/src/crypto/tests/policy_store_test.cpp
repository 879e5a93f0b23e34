#include "crypto/policy_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "common/base64.h"
#include "common/bytes.h"
#include "common/clock.h"
#include "common/testing/log_capture.h"
#include "common/testing/scratch.h"
#include "crypto/policy_key.h"
#include "crypto/store_context.h"

namespace quarnel::crypto {
namespace {
namespace fs = std::filesystem;
using common::as_bytes;
using common::testing::LogCapture;
using common::testing::read_text_file;
using common::testing::ScratchDir;
using common::testing::write_text_file;

constexpr std::string_view kStoreText = "[[rules]]\nid = \"r1\"\npriority = 5\n";
constexpr std::string_view kKeyTarget = "[quarnel_engine::crypto::policy_store] ";

class SignedStore : public ::testing::Test {
 protected:
  fs::path store() const { return dir_ / "rules.toml"; }
  fs::path key_file() const { return dir_ / "policy-signing.key"; }
  // A store file with its sidecar, as a save leaves them.
  void save(std::string_view text, StoreKind kind = StoreKind::RulesStore) {
    write_text_file(store(), text);
    auto r = write_store_signature(store(), kind, as_bytes(text));
    ASSERT_TRUE(r) << r.error().text();
  }
  VerifyOutcome check(std::string_view text, StoreKind kind = StoreKind::RulesStore) {
    return verify_store_signature(store(), kind, as_bytes(text));
  }

  ScratchDir dir_;
};

TEST(StoreContext, LabelsAreDistinctAsciiOfTheFixedLengths) {
  const std::pair<StoreKind, std::size_t> kinds[] = {
      {StoreKind::RulesStore, 22}, {StoreKind::SettingsStore, 25}, {StoreKind::RulesSidecar, 24},
      {StoreKind::EnrollmentToken, 27}, {StoreKind::MspTemplate, 23}, {StoreKind::AuditEntry, 22}};
  std::set<std::string_view> seen;
  for (auto [kind, length] : kinds) {
    const auto label = store_context_label(kind);
    EXPECT_EQ(label.size(), length) << label;
    for (char c : label) EXPECT_TRUE(c > 0x20 && c < 0x7f) << label;
    EXPECT_TRUE(seen.insert(label).second) << label;
  }
  EXPECT_EQ(store_context_label(StoreKind::Raw), "");
}

TEST(StoreContext, MessageIsLengthByteLabelThenData) {
  const auto data = as_bytes("ab");
  auto m = store_context_message(StoreKind::RulesStore, data);
  ASSERT_TRUE(m);
  const std::string label(store_context_label(StoreKind::RulesStore));
  common::Bytes expected{static_cast<std::uint8_t>(label.size())};
  expected.insert(expected.end(), label.begin(), label.end());
  expected.insert(expected.end(), {'a', 'b'});
  EXPECT_EQ(*m, expected);
  auto raw = store_context_message(StoreKind::Raw, data);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (common::Bytes{'a', 'b'}));
}

TEST(StoreContext, SignatureVerifiesOnlyUnderItsKindWithRawOrSpkiKey) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  const auto key = pq::mldsa65::KeyPair::from_seed(seed);
  const auto data = as_bytes("store bytes");
  auto sig = sign_with_store_context(key, data, StoreKind::SettingsStore);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 3309u);
  const auto pk = key.public_key().bytes();
  EXPECT_TRUE(verify_with_store_context(pk, StoreKind::SettingsStore, data, *sig));
  EXPECT_TRUE(verify_with_store_context(key.public_key().to_spki(), StoreKind::SettingsStore, data, *sig));
  EXPECT_EQ(verify_with_store_context(pk, StoreKind::RulesSidecar, data, *sig).error(),
            PolicyStoreError::Verification);
  EXPECT_EQ(verify_with_store_context(pk, StoreKind::Raw, data, *sig).error(), PolicyStoreError::Verification);
  EXPECT_EQ(verify_with_store_context(pk.first(100), StoreKind::SettingsStore, data, *sig).error(),
            PolicyStoreError::Verification);
}

TEST(StoreSigningErrorText, DisplayTexts) {
  EXPECT_EQ(StoreSigningError::from_crypto(PolicyStoreError::KeyGeneration).text(),
            "ML-DSA crypto error: key generation failed");
  EXPECT_EQ(StoreSigningError::from_io(common::Error("Permission denied", EACCES)).text(),
            "io error: Permission denied");
  EXPECT_EQ(StoreSigningError::from_serialize(common::Error("x")).text(), "sidecar serialize error: x");
  EXPECT_EQ(policy_store_error_text(PolicyStoreError::ContextTooLong), "context string exceeds 255 bytes");
  EXPECT_EQ(policy_store_error_text(PolicyStoreError::InvalidVerifyingKey), "invalid verifying key bytes");
  EXPECT_EQ(policy_store_error_name(PolicyStoreError::Verification), "Verification");
}

TEST(VerifyOutcomeText, StatusWords) {
  EXPECT_EQ(verify_outcome_status(VerifyOutcome::Valid), "verified");
  EXPECT_EQ(verify_outcome_status(VerifyOutcome::Missing), "unsigned");
  EXPECT_EQ(verify_outcome_status(VerifyOutcome::Invalid), "mismatch");
  EXPECT_EQ(verify_outcome_status(VerifyOutcome::IoError), "unavailable");
}

TEST(Sidecar, LayoutIsPrettyJsonInKeyOrderWithoutFinalNewline) {
  const StoreSignature s{"ML-DSA-65 (FIPS 204)", "ctx", 1700000000, "AAEC", "AwQ="};
  EXPECT_EQ(render_store_signature(s),
            "{\n"
            "  \"algorithm\": \"ML-DSA-65 (FIPS 204)\",\n"
            "  \"context\": \"ctx\",\n"
            "  \"signed_at\": 1700000000,\n"
            "  \"verifying_key_b64\": \"AAEC\",\n"
            "  \"signature_b64\": \"AwQ=\"\n"
            "}");
}

TEST(Sidecar, ReaderForms) {
  const StoreSignature s{"a", "c", 3, "k", "s"};
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {R"({"algorithm":"a","context":"c","signed_at":3,"verifying_key_b64":"k","signature_b64":"s"})", true},
      {R"({"extra":[1,{}],"signature_b64":"s","verifying_key_b64":"k","signed_at":3,"context":"c","algorithm":"a"})", true},
      {R"(["a","c",3,"k","s"])", true},
      {" \t\r\n[\"a\",\"c\",3,\"k\",\"s\"]\n ", true},
      {R"(["a","c",3,"k"])", false},
      {R"(["a","c",3,"k","s","x"])", false},
      {R"({"context":"c","signed_at":3,"verifying_key_b64":"k","signature_b64":"s"})", false},
      {R"({"algorithm":"a","algorithm":"a","context":"c","signed_at":3,"verifying_key_b64":"k","signature_b64":"s"})", false},
      {R"({"algorithm":"a","context":"c","signed_at":-1,"verifying_key_b64":"k","signature_b64":"s"})", false},
      {R"({"algorithm":"a","context":"c","signed_at":3,"verifying_key_b64":"k","signature_b64":"s"} x)", false},
      {"", false},
      {"  \n", false},
      {"\"text\"", false},
  };
  for (const auto& c : cases) {
    auto r = parse_store_signature(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(*r, s) << c.text;
    }
  }
}

TEST_F(SignedStore, FirstSignatureCreatesTheKeyOwnerOnlyAndLogsOnce) {
  LogCapture log;
  ::chmod(dir_.path().c_str(), 0755);
  save(kStoreText);
  ASSERT_TRUE(fs::exists(key_file()));
  EXPECT_EQ(fs::file_size(key_file()), 4032u);
  EXPECT_FALSE(fs::exists(dir_ / "policy-signing.key.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / "rules.toml.sig.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // the directory's mode is never changed
  const std::string line = std::string(kKeyTarget) + "info: generated persistent ML-DSA-65 policy signing key at " +
                           key_file().string();
  EXPECT_EQ(log.count(line), 1u);

  const std::string key_before = read_text_file(key_file());
  save("other");
  EXPECT_EQ(read_text_file(key_file()), key_before);  // reused
  EXPECT_EQ(log.lines().size(), 1u);                   // without a second line
  EXPECT_EQ(check("other"), VerifyOutcome::Valid);
}

TEST_F(SignedStore, SidecarCarriesKindLabelTimeAndLocalKey) {
  const common::ManualClock clock(1'700'000'123'900'000'000);
  write_text_file(store(), kStoreText);
  ASSERT_TRUE(write_store_signature(store(), StoreKind::RulesSidecar, as_bytes(kStoreText), clock));
  auto sidecar = parse_store_signature(read_text_file(sidecar_path(store())));
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(sidecar->algorithm, "ML-DSA-65 (FIPS 204)");
  EXPECT_EQ(sidecar->context, store_context_label(StoreKind::RulesSidecar));
  EXPECT_EQ(sidecar->signed_at, 1'700'000'123u);
  EXPECT_EQ(sidecar->verifying_key_b64.size(), 2604u);
  EXPECT_EQ(sidecar->signature_b64.size(), 4412u);
  auto key = load_policy_signing_key(dir_.path());
  ASSERT_TRUE(key && key->has_value());
  EXPECT_EQ(sidecar->verifying_key_b64, common::base64_encode((*key)->public_key().bytes()));
  EXPECT_EQ(render_store_signature(*sidecar), read_text_file(sidecar_path(store())));

  const common::ManualClock before_epoch(-5);
  ASSERT_TRUE(write_store_signature(store(), StoreKind::RulesSidecar, as_bytes(kStoreText), before_epoch));
  EXPECT_EQ(parse_store_signature(read_text_file(sidecar_path(store())))->signed_at, 0u);
}

TEST_F(SignedStore, OutcomeTable) {
  EXPECT_EQ(check(kStoreText), VerifyOutcome::Missing);  // nothing signed yet
  save(kStoreText, StoreKind::RulesStore);
  EXPECT_EQ(check(kStoreText, StoreKind::RulesStore), VerifyOutcome::Valid);
  EXPECT_EQ(check(kStoreText, StoreKind::SettingsStore), VerifyOutcome::Invalid);
  EXPECT_EQ(check(kStoreText, StoreKind::Raw), VerifyOutcome::Invalid);
  EXPECT_EQ(verify_signed_file(store()), VerifyOutcome::Valid);

  std::string tampered(kStoreText);
  tampered[3] ^= 0x01;
  EXPECT_EQ(check(tampered), VerifyOutcome::Invalid);
  EXPECT_EQ(check(std::string(kStoreText) + "\n"), VerifyOutcome::Invalid);
  write_text_file(store(), tampered);
  EXPECT_EQ(verify_signed_file(store()), VerifyOutcome::Invalid);

  fs::remove(sidecar_path(store()));
  EXPECT_EQ(check(kStoreText), VerifyOutcome::Missing);
  EXPECT_EQ(verify_signed_file(dir_ / "absent.toml"), VerifyOutcome::Missing);
}

TEST_F(SignedStore, SidecarEditsThatMatterAndThoseThatDoNot) {
  save(kStoreText);
  const std::string original = read_text_file(sidecar_path(store()));
  const auto sidecar = *parse_store_signature(original);
  auto with = [&](auto edit) {
    StoreSignature s = sidecar;
    edit(s);
    return render_store_signature(s);
  };
  std::string sig_flip = sidecar.signature_b64;
  sig_flip[10] = sig_flip[10] == 'A' ? 'B' : 'A';
  const std::string compact_extra =
      R"({"note":"x","algorithm":")" + sidecar.algorithm + R"(","context":")" + sidecar.context +
      R"(","signed_at":1,"verifying_key_b64":")" + sidecar.verifying_key_b64 + R"(","signature_b64":")" +
      sidecar.signature_b64 + "\"}";
  std::string no_algorithm = original;
  no_algorithm.erase(no_algorithm.find("  \"algorithm\""), no_algorithm.find("  \"context\"") - no_algorithm.find("  \"algorithm\""));
  struct Case {
    std::string name;
    std::string text;
    VerifyOutcome want;
  } cases[] = {
      {"original", original, VerifyOutcome::Valid},
      {"compact with unknown key", compact_extra, VerifyOutcome::Valid},
      {"other verifying key text", with([](StoreSignature& s) { s.verifying_key_b64 = "not a key"; }), VerifyOutcome::Valid},
      {"other context text", with([](StoreSignature& s) { s.context = "x"; }), VerifyOutcome::Valid},
      {"signature byte changed", with([&](StoreSignature& s) { s.signature_b64 = sig_flip; }), VerifyOutcome::Invalid},
      {"signature not base64", with([](StoreSignature& s) { s.signature_b64 += "="; }), VerifyOutcome::Invalid},
      {"algorithm deleted", no_algorithm, VerifyOutcome::Invalid},
      {"empty", "", VerifyOutcome::Invalid},
      {"whitespace", " \n\t", VerifyOutcome::Invalid},
  };
  for (const auto& c : cases) {
    write_text_file(sidecar_path(store()), c.text);
    EXPECT_EQ(check(kStoreText), c.want) << c.name;
  }
  fs::remove(sidecar_path(store()));
  fs::create_directory(sidecar_path(store()));
  EXPECT_EQ(check(kStoreText), VerifyOutcome::IoError) << "sidecar is a directory";
}

TEST_F(SignedStore, DeletedKeyMakesChecksUnavailableAndCreatesNothing) {
  save(kStoreText);
  save(kStoreText, StoreKind::RulesStore);
  fs::remove(key_file());
  EXPECT_EQ(check(kStoreText), VerifyOutcome::IoError);
  EXPECT_EQ(verify_signed_file(store()), VerifyOutcome::IoError);
  EXPECT_FALSE(fs::exists(key_file()));

  // The next save of another store makes a new key; the first store then fails.
  const auto settings = dir_ / "settings.json";
  write_text_file(settings, "{}");
  ASSERT_TRUE(write_store_signature(settings, StoreKind::SettingsStore, as_bytes("{}")));
  EXPECT_TRUE(fs::exists(key_file()));
  EXPECT_EQ(verify_store_signature(settings, StoreKind::SettingsStore, as_bytes("{}")), VerifyOutcome::Valid);
  EXPECT_EQ(check(kStoreText), VerifyOutcome::Invalid);
}

TEST_F(SignedStore, CorruptKeyFilesAreAbsentForChecksAndReplacedBySigning) {
  save(kStoreText);
  const std::string good = read_text_file(key_file());
  for (std::size_t length : {4031u, 4033u, 2560u, 4896u, 0u}) {
    std::string bytes = good;
    bytes.resize(length, '\0');
    write_text_file(key_file(), bytes);
    auto loaded = load_policy_signing_key(dir_.path());
    ASSERT_TRUE(loaded) << length;
    EXPECT_FALSE(loaded->has_value()) << length;
    EXPECT_EQ(check(kStoreText), VerifyOutcome::IoError) << length;
    EXPECT_EQ(fs::file_size(key_file()), length) << "a check never rewrites the key";
  }
  // Right length, wrong content (one secret byte changed breaks its consistency).
  std::string flipped = good;
  flipped[200] ^= 0x40;
  write_text_file(key_file(), flipped);
  EXPECT_FALSE(load_policy_signing_key(dir_.path())->has_value());

  write_text_file(key_file(), "");
  LogCapture log;
  save(kStoreText);
  EXPECT_EQ(log.count(std::string(kKeyTarget) + "warn: policy signing key at " + key_file().string() +
                      " is corrupt — regenerating"),
            1u);
  EXPECT_EQ(fs::file_size(key_file()), 4032u);
  EXPECT_NE(read_text_file(key_file()), good);
  EXPECT_EQ(check(kStoreText), VerifyOutcome::Valid);
}

TEST_F(SignedStore, UnreadableKeyFileIsAnErrorNeverReplaced) {
  fs::create_directory(key_file());  // exists, cannot be read as a file
  auto loaded = load_policy_signing_key(dir_.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().os_code, EISDIR);
  write_text_file(store(), kStoreText);
  auto signed_ = write_store_signature(store(), StoreKind::RulesStore, as_bytes(kStoreText));
  ASSERT_FALSE(signed_);
  EXPECT_EQ(signed_.error().kind, StoreSigningError::Kind::Io);
  EXPECT_TRUE(signed_.error().text().starts_with("io error: ")) << signed_.error().text();
  EXPECT_TRUE(fs::is_directory(key_file()));
  EXPECT_FALSE(fs::exists(sidecar_path(store())));
  EXPECT_FALSE(fs::exists(dir_ / "policy-signing.key.tmp"));
}

TEST_F(SignedStore, FifoSidecarOrKeyNeverBlocks) {
  save(kStoreText);
  fs::remove(sidecar_path(store()));
  ASSERT_EQ(::mkfifo(sidecar_path(store()).c_str(), 0600), 0);
  EXPECT_EQ(check(kStoreText), VerifyOutcome::IoError);
  fs::remove(sidecar_path(store()));
  save(kStoreText);

  // A key that is a FIFO exists but cannot be read: reported, never replaced.
  fs::remove(key_file());
  ASSERT_EQ(::mkfifo(key_file().c_str(), 0600), 0);
  auto loaded = load_policy_signing_key(dir_.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().os_code, EINVAL);
  auto signed_ = write_store_signature(store(), StoreKind::RulesStore, as_bytes(kStoreText));
  ASSERT_FALSE(signed_);
  EXPECT_EQ(signed_.error().text(), "io error: not a regular file");
  EXPECT_EQ(check(kStoreText), VerifyOutcome::IoError);
  EXPECT_TRUE(fs::is_fifo(key_file()));
}

TEST_F(SignedStore, OversizedKeyFileIsCorruptAndNeverReadWhole) {
  save(kStoreText);
  fs::resize_file(key_file(), std::uintmax_t{1} << 30);  // sparse: 1 GiB that is never read
  auto loaded = load_policy_signing_key(dir_.path());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  EXPECT_EQ(check(kStoreText), VerifyOutcome::IoError);
  save(kStoreText);  // signing replaces the corrupt key
  EXPECT_EQ(fs::file_size(key_file()), 4032u);
  EXPECT_EQ(check(kStoreText), VerifyOutcome::Valid);
}

TEST_F(SignedStore, BareStoreNameUsesTheCurrentDirectory) {
  const fs::path cwd = fs::current_path();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  fs::current_path(dir_.path());
  write_text_file("bare.toml", kStoreText);
  const bool written = write_store_signature("bare.toml", StoreKind::RulesStore, as_bytes(kStoreText)).has_value();
  const VerifyOutcome outcome = verify_signed_file("bare.toml");
  fs::current_path(cwd);
  EXPECT_TRUE(written);
  EXPECT_EQ(outcome, VerifyOutcome::Valid);
  EXPECT_TRUE(fs::exists(key_file()));
  EXPECT_TRUE(fs::exists(dir_ / "bare.toml.sig"));
  struct stat st{};
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // the working directory keeps its mode
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SignedStore, SigningRefusesADirectoryOthersMayWriteOrOwn) {
  struct Case {
    mode_t mode;
    bool foreign_owner;
    std::string_view why;
  };
  const Case cases[] = {
      {0775, false, "is writable by other users"},
      {0757, false, "is writable by other users"},
      {01777, false, "is writable by other users"},
      {0755, true, "is owned by another user"},
  };
  for (const auto& c : cases) {
    if (c.foreign_owner && ::geteuid() != 0) continue;  // only root can hand a directory to someone else
    ScratchDir dir;
    const fs::path store = dir / "rules.toml";
    write_text_file(store, kStoreText);
    ASSERT_EQ(::chmod(dir.path().c_str(), c.mode), 0);
    if (c.foreign_owner) {
      ASSERT_EQ(::chown(dir.path().c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
    }
    for (const bool key_exists : {false, true}) {
      if (key_exists) {
        // A key made while the directory was sound is not used once it is not.
        const mode_t mode = c.mode;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
        if (c.foreign_owner) {
          ASSERT_EQ(::chown(dir.path().c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
        }
        ASSERT_TRUE(write_store_signature(store, StoreKind::RulesStore, as_bytes(kStoreText)));
        ASSERT_EQ(::chmod(dir.path().c_str(), mode), 0);
        if (c.foreign_owner) {
          ASSERT_EQ(::chown(dir.path().c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
        }
        fs::remove(sidecar_path(store));
      }
      auto signed_ = write_store_signature(store, StoreKind::RulesStore, as_bytes(kStoreText));
      ASSERT_FALSE(signed_) << c.why;
      EXPECT_EQ(signed_.error().kind, StoreSigningError::Kind::Io);
      EXPECT_EQ(signed_.error().text(), "io error: " + dir.path().string() + " " + std::string(c.why)) << c.mode;
      EXPECT_EQ(signed_.error().cause.os_code, EPERM);
      EXPECT_EQ(fs::exists(dir / "policy-signing.key"), key_exists);
      EXPECT_FALSE(fs::exists(sidecar_path(store)));
      EXPECT_FALSE(fs::exists(staged_sidecar_path(store)));
      struct stat st{};
      ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode);  // refused, not repaired
    }
  }
}

TEST_F(SignedStore, SaveInterruptedBetweenTheRenamesStillVerifies) {
  save("old");
  // The new sidecar is staged, then the store is replaced, then the process dies.
  ASSERT_TRUE(stage_store_signature(store(), StoreKind::RulesStore, as_bytes("new")));
  write_text_file(store(), "new");
  EXPECT_EQ(verify_signed_file(store()), VerifyOutcome::Valid);
  // Had it died before the store's rename, the old store still matches its sidecar.
  write_text_file(store(), "old");
  EXPECT_EQ(verify_signed_file(store()), VerifyOutcome::Valid);
  // Any other content matches neither.
  write_text_file(store(), "forged");
  EXPECT_EQ(verify_signed_file(store()), VerifyOutcome::Invalid);
  // The staged sidecar must match under the caller's kind too.
  EXPECT_EQ(check("new", StoreKind::SettingsStore), VerifyOutcome::Invalid);

  // First save ever interrupted: no sidecar yet, only the staged one.
  fs::remove(sidecar_path(store()));
  write_text_file(store(), "new");
  EXPECT_EQ(verify_signed_file(store()), VerifyOutcome::Valid);
  fs::remove(staged_sidecar_path(store()));
  EXPECT_EQ(verify_signed_file(store()), VerifyOutcome::Missing);
}

}  // namespace
}  // namespace quarnel::crypto
