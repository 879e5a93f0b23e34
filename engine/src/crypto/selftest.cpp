#include "crypto/selftest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <optional>

#include <fmt/core.h>

#include "crypto/key_rotation.h"
#include "crypto/store_context.h"

namespace quarnel::crypto {

std::string kem_error_name(const KemError& e) {
  switch (e.kind) {
    case KemError::Kind::KeyGeneration: return "KeyGeneration";
    case KemError::Kind::Encapsulation: return "Encapsulation";
    case KemError::Kind::Decapsulation: return "Decapsulation";
    case KemError::Kind::InvalidEncapsulationKey:
      return fmt::format("InvalidEncapsulationKey {{ expected: {}, actual: {} }}", e.expected, e.actual);
    case KemError::Kind::InvalidCiphertext:
      return fmt::format("InvalidCiphertext {{ expected: {}, actual: {} }}", e.expected, e.actual);
    case KemError::Kind::Serialization: return "Serialization";
  }
  return "Encapsulation";
}

std::string hkdf_error_name(const HkdfError& e) {
  switch (e.kind) {
    case HkdfError::Kind::Extract: return "Extract";
    case HkdfError::Kind::Expand: return fmt::format("Expand {{ requested: {} }}", e.requested);
    case HkdfError::Kind::InvalidOutputLength: return "InvalidOutputLength";
  }
  return "Expand";
}

// ---- primitives ------------------------------------------------------------------

std::expected<pq::SecureBytes, HkdfError> hkdf_sha256_derive_32(common::ByteView ikm, std::string_view label) {
  constexpr std::size_t kOut = 32;
  const std::array<std::uint8_t, 32> salt{};
  // Extract: PRK = HMAC(salt, IKM).
  pq::SecureBytes prk(EVP_MAX_MD_SIZE);
  unsigned prk_len = 0;
  if (HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), ikm.data(), ikm.size(), prk.data(), &prk_len) ==
          nullptr ||
      prk_len != kOut)
    return std::unexpected(HkdfError{HkdfError::Kind::Extract});
  // Expand to one block: T(1) = HMAC(PRK, info || 0x01).
  common::Bytes block(label.begin(), label.end());
  block.push_back(0x01);
  pq::SecureBytes okm(EVP_MAX_MD_SIZE);
  unsigned okm_len = 0;
  if (HMAC(EVP_sha256(), prk.data(), static_cast<int>(prk_len), block.data(), block.size(), okm.data(), &okm_len) ==
          nullptr ||
      okm_len < kOut)
    return std::unexpected(HkdfError{HkdfError::Kind::Expand, kOut});
  okm.resize(kOut);
  return okm;
}

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

bool gcm_ready(EVP_CIPHER_CTX* ctx, bool encrypt, common::ByteView key, common::ByteView nonce) {
  if (key.size() != kAesGcmKeyBytes || nonce.size() != kAesGcmNonceBytes) return false;
  return EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) == 1;
}

}  // namespace

std::expected<common::Bytes, AeadError> aes_256_gcm_seal(common::ByteView key, common::ByteView nonce,
                                                         common::ByteView plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !gcm_ready(ctx.get(), true, key, nonce)) return std::unexpected(AeadError{});
  common::Bytes out(plaintext.size() + kAesGcmTagBytes);
  int len = 0;
  int total = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return std::unexpected(AeadError{});
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return std::unexpected(AeadError{});
  total += len;
  if (static_cast<std::size_t>(total) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagBytes, out.data() + total) != 1)
    return std::unexpected(AeadError{});
  return out;
}

std::expected<pq::SecureBytes, AeadError> aes_256_gcm_open(common::ByteView key, common::ByteView nonce,
                                                           common::ByteView sealed) {
  if (sealed.size() < kAesGcmTagBytes) return std::unexpected(AeadError{});
  const std::size_t body = sealed.size() - kAesGcmTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !gcm_ready(ctx.get(), false, key, nonce)) return std::unexpected(AeadError{});
  pq::SecureBytes out(body);
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) != 1)
    return std::unexpected(AeadError{});
  std::array<std::uint8_t, kAesGcmTagBytes> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
      static_cast<std::size_t>(len + tail) != body)
    return std::unexpected(AeadError{});
  return out;
}

const PqcSelfTestPrimitives& default_pqc_primitives() {
  namespace mlkem = pq::mlkem768;
  static const PqcSelfTestPrimitives primitives{
      .kem_generate = []() -> std::expected<mlkem::KeyPair, KemError> {
        auto key = mlkem::KeyPair::generate();
        if (!key) return std::unexpected(KemError{KemError::Kind::KeyGeneration});
        return std::move(*key);
      },
      .kem_export = [](const mlkem::KeyPair& key) -> std::expected<common::Bytes, KemError> {
        const auto ek = key.encapsulation_key().bytes();
        return common::Bytes(ek.begin(), ek.end());
      },
      .kem_encapsulate = [](common::ByteView ek_bytes) -> std::expected<KemEncapsulated, KemError> {
        if (ek_bytes.size() != mlkem::kEncapsulationKeyBytes)
          return std::unexpected(
              KemError{KemError::Kind::InvalidEncapsulationKey, mlkem::kEncapsulationKeyBytes, ek_bytes.size()});
        auto ek = mlkem::EncapsulationKey::import(ek_bytes);
        if (!ek) return std::unexpected(KemError{KemError::Kind::Encapsulation});
        auto enc = mlkem::encapsulate(*ek);
        if (!enc) return std::unexpected(KemError{KemError::Kind::Encapsulation});
        return KemEncapsulated{std::move(enc->ciphertext), std::move(enc->shared_secret)};
      },
      .kem_decapsulate = [](const mlkem::KeyPair& key,
                            common::ByteView ct) -> std::expected<pq::SecureBytes, KemError> {
        if (ct.size() != mlkem::kCiphertextBytes)
          return std::unexpected(KemError{KemError::Kind::InvalidCiphertext, mlkem::kCiphertextBytes, ct.size()});
        auto ss = mlkem::decapsulate(key, ct);
        if (!ss) return std::unexpected(KemError{KemError::Kind::Decapsulation});
        return std::move(*ss);
      },
      .dsa_generate = []() -> std::expected<pq::mldsa65::KeyPair, PolicyStoreError> {
        auto key = pq::mldsa65::KeyPair::generate();
        if (!key) return std::unexpected(PolicyStoreError::KeyGeneration);
        return std::move(*key);
      },
      .dsa_sign = [](const pq::mldsa65::KeyPair& key, common::ByteView message) {
        return sign_with_store_context(key, message, StoreKind::Raw);
      },
      .dsa_verify = [](common::ByteView vk, common::ByteView message, common::ByteView signature) {
        return verify_with_store_context(vk, StoreKind::Raw, message, signature);
      },
      .slh_generate = [] { return slh_dsa_generate_128s(); },
      .slh_sign = [](const pq::slhdsa::KeyPair& key, common::ByteView message) { return slh_dsa_sign(key, message); },
      .slh_verify = [](common::ByteView pk, common::ByteView message, common::ByteView signature) {
        return slh_dsa_verify_128s(pk, message, signature);
      },
      .hkdf = [](common::ByteView ikm, std::string_view label) { return hkdf_sha256_derive_32(ikm, label); },
      .random = [](std::span<std::uint8_t> out) { return pq::fill_random(out).has_value(); },
      .aead_seal = [](common::ByteView key, common::ByteView nonce, common::ByteView plaintext) {
        return aes_256_gcm_seal(key, nonce, plaintext);
      },
      .aead_open = [](common::ByteView key, common::ByteView nonce, common::ByteView sealed) {
        return aes_256_gcm_open(key, nonce, sealed);
      },
  };
  return primitives;
}

// ---- the self-test -----------------------------------------------------------------

namespace {

// The fixed inputs.
constexpr std::string_view kDsaMessage = "quarnel ML-DSA-65 self-test!";
constexpr std::string_view kSlhMessage = "quarnel SLH-DSA self-test";
constexpr std::string_view kAeadPlaintext = "quarnel AES-GCM self-test";
constexpr std::string_view kHkdfLabel1 = "quarnel-selftest-kdf1";
constexpr std::string_view kHkdfLabel2 = "quarnel-selftest-kdf-two!";
constexpr std::string_view kHkdfIkm = "quarnel selftest keying material";
static_assert(kDsaMessage.size() == 28 && kSlhMessage.size() == 25 && kAeadPlaintext.size() == 25);
static_assert(kHkdfLabel1.size() == 21 && kHkdfLabel2.size() == 25 && kHkdfIkm.size() == 32);

// The first failing step's detail, or the success detail.
using Detail = std::expected<std::string, std::string>;

Detail step_failed(std::string_view step, std::string_view error) {
  return std::unexpected(fmt::format("{}: {}", step, error));
}

Detail check_ml_kem(const PqcSelfTestPrimitives& p) {
  auto key = p.kem_generate();
  if (!key) return step_failed("keygen", kem_error_name(key.error()));
  auto exported = p.kem_export(*key);
  if (!exported) return step_failed("export pk", kem_error_name(exported.error()));
  auto enc = p.kem_encapsulate(*exported);
  if (!enc) return step_failed("encap", kem_error_name(enc.error()));
  auto secret = p.kem_decapsulate(*key, enc->ciphertext);
  if (!secret) return step_failed("decap", kem_error_name(secret.error()));
  if (!pq::ct_equal(*secret, enc->shared_secret)) return std::unexpected("shared secrets do not match");
  if (secret->size() != 32) return std::unexpected(fmt::format("shared secret wrong size: got {}, expected 32", secret->size()));
  return fmt::format("32-byte shared secret, {} byte ciphertext", enc->ciphertext.size());
}

Detail check_ml_dsa(const PqcSelfTestPrimitives& p) {
  auto key = p.dsa_generate();
  if (!key) return step_failed("keygen", policy_store_error_name(key.error()));
  auto signature = p.dsa_sign(*key, common::as_bytes(kDsaMessage));
  if (!signature) return step_failed("sign", policy_store_error_name(signature.error()));
  const auto vk = key->public_key().bytes();
  const common::Bytes vk_copy(vk.begin(), vk.end());
  if (auto ok = p.dsa_verify(vk_copy, common::as_bytes(kDsaMessage), *signature); !ok)
    return step_failed("verify", policy_store_error_name(ok.error()));
  return fmt::format("{}-byte signature, {}-byte verifying key", signature->size(), vk_copy.size());
}

Detail check_slh_dsa(const PqcSelfTestPrimitives& p) {
  auto key = p.slh_generate();
  if (!key) return step_failed("keygen", slh_dsa_error_name(key.error()));
  auto signature = p.slh_sign(*key, common::as_bytes(kSlhMessage));
  if (!signature) return step_failed("sign", slh_dsa_error_name(signature.error()));
  const auto pk = key->public_key().bytes();
  const common::Bytes pk_copy(pk.begin(), pk.end());
  if (auto ok = p.slh_verify(pk_copy, common::as_bytes(kSlhMessage), *signature); !ok)
    return step_failed("verify", slh_dsa_error_name(ok.error()));
  return fmt::format("{}-byte signature (hash-based)", signature->size());
}

Detail check_hkdf(const PqcSelfTestPrimitives& p) {
  // Both keys wipe themselves when they go.
  auto first = p.hkdf(common::as_bytes(kHkdfIkm), kHkdfLabel1);
  if (!first) return step_failed("derive 1", hkdf_error_name(first.error()));
  auto second = p.hkdf(common::as_bytes(kHkdfIkm), kHkdfLabel2);
  if (!second) return step_failed("derive 2", hkdf_error_name(second.error()));
  if (pq::ct_equal(*first, *second)) return std::unexpected("domain separation failed — different labels produced same key");
  if (first->size() != 32) return std::unexpected(fmt::format("output wrong size: {}", first->size()));
  return std::string("two distinct 32-byte keys derived from same IKM with different labels");
}

Detail check_aes_gcm(const PqcSelfTestPrimitives& p) {
  pq::SecureBytes key(kAesGcmKeyBytes);
  std::array<std::uint8_t, kAesGcmNonceBytes> nonce{};
  if (!p.random(key) || !p.random(nonce)) return step_failed("encrypt", kAeadErrorName);
  auto sealed = p.aead_seal(key, nonce, common::as_bytes(kAeadPlaintext));
  if (!sealed) return step_failed("encrypt", kAeadErrorName);
  auto opened = p.aead_open(key, nonce, *sealed);
  if (!opened) return step_failed("decrypt", kAeadErrorName);
  if (!std::ranges::equal(*opened, common::as_bytes(kAeadPlaintext))) return std::unexpected("plaintext roundtrip mismatch");
  return fmt::format("{}-byte ciphertext (incl. 16-byte tag)", sealed->size());
}

std::uint64_t micros_between(std::int64_t from_ns, std::int64_t to_ns) {
  return to_ns > from_ns ? static_cast<std::uint64_t>(to_ns - from_ns) / 1000 : 0;
}

}  // namespace

PqcSelfTestReport run_pqc_selftest_with(const PqcSelfTestPrimitives& primitives, const common::Clock& clock) {
  const std::int64_t start = clock.mono_ns();
  struct Check {
    std::string_view name;
    Detail (*run)(const PqcSelfTestPrimitives&);
  };
  static constexpr Check kChecks[] = {
      {"ml_kem_768_roundtrip", check_ml_kem},
      {"ml_dsa_65_roundtrip", check_ml_dsa},
      {"slh_dsa_128s_roundtrip", check_slh_dsa},
      {"hkdf_sha256_domain_separation", check_hkdf},
      {"aes_256_gcm_roundtrip", check_aes_gcm},
  };
  PqcSelfTestReport report;
  report.provider = std::string(kPqcProvider);
  for (const Check& check : kChecks) {
    const std::int64_t began = clock.mono_ns();
    Detail detail = check.run(primitives);
    PrimitiveOutcome outcome;
    outcome.name = std::string(check.name);
    outcome.elapsed_us = micros_between(began, clock.mono_ns());
    outcome.passed = detail.has_value();
    outcome.detail = detail ? std::move(*detail) : std::move(detail.error());
    report.outcomes.push_back(std::move(outcome));
  }
  for (const auto& o : report.outcomes) report.passed_count += o.passed ? 1 : 0;
  report.failed_count = report.outcomes.size() - report.passed_count;
  report.all_passed = report.passed_count == report.outcomes.size();
  report.completed_at = unix_now_secs(clock);
  report.elapsed_us = micros_between(start, clock.mono_ns());
  return report;
}

PqcSelfTestReport run_pqc_selftest(const common::Clock& clock) {
  return run_pqc_selftest_with(default_pqc_primitives(), clock);
}

}  // namespace quarnel::crypto
