// Fuzz target: ML-DSA-65 public keys (raw or DER SubjectPublicKeyInfo),
// private keys and signatures as they arrive from key files and sidecars.
// Checks that no input reads out of bounds; that an imported public key
// exports to a SubjectPublicKeyInfo that imports to the same key; that an
// imported private key's public key survives the same round trip; and that a
// signature made over the input verifies while the input bytes taken as a
// signature never crash the verifier.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>
#include <vector>

#include "crypto/pq/ml_dsa.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The input repeated to exactly `n` bytes, so short inputs still reach the
// decoders behind the length checks.
std::vector<std::uint8_t> stretched(std::span<const std::uint8_t> in, std::size_t n) {
  std::vector<std::uint8_t> out(n, 0);
  if (!in.empty())
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i % in.size()];
  return out;
}

void public_key_round_trip(std::span<const std::uint8_t> raw) {
  using namespace quarnel::crypto::pq::mldsa65;
  auto pk = PublicKey::import_raw_or_spki(raw);
  if (!pk) return;
  auto again = PublicKey::import_spki(pk->to_spki());
  check(again && std::ranges::equal(again->bytes(), pk->bytes()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::crypto::pq::mldsa65;
  const std::span<const std::uint8_t> in(data, size);
  static const KeyPair signer = KeyPair::from_seed(Seed(std::vector<std::uint8_t>(kSeedBytes, 7).data(), kSeedBytes));

  public_key_round_trip(in);
  public_key_round_trip(stretched(in, kPublicKeyBytes));
  if (auto kp = KeyPair::import(stretched(in, kPrivateKeyBytes))) public_key_round_trip(kp->public_key().bytes());
  (void)KeyPair::import(in);

  (void)verify(signer.public_key(), in, stretched(in, kSignatureBytes));
  (void)verify(signer.public_key(), in, in);
  if (size <= 512) {
    SignOptions deterministic;
    deterministic.deterministic = true;
    auto sig = sign(signer, in, deterministic);
    check(sig && verify(signer.public_key(), in, *sig).has_value());
  }
  return 0;
}
