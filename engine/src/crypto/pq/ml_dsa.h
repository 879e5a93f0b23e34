// ML-DSA-65 signatures (FIPS 204).
//
// Keys are raw byte strings in the standard's encodings: the 4,032-byte
// expanded private key (what the policy key file holds) and the 1,952-byte
// public key. Importing a private key checks its length and the ranges of
// its secret coefficients, recomputes the public key from it, and refuses it
// when the stored public-key hash or low bits of t do not match, so a key
// object is always a consistent key. Signing uses the pure interface with an
// optional context string (at most 255 bytes); it is hedged (fresh 32-byte
// randomness per signature) unless deterministic signing is asked for, which
// tests use. Public keys are accepted raw or inside a DER SubjectPublicKeyInfo.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/pq/pq_error.h"
#include "crypto/pq/secure_bytes.h"

namespace quarnel::crypto::pq::mldsa65 {

inline constexpr std::size_t kPublicKeyBytes = 1952;
inline constexpr std::size_t kPrivateKeyBytes = 4032;
inline constexpr std::size_t kSignatureBytes = 3309;
inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kRandomBytes = 32;
inline constexpr std::size_t kMaxContextBytes = 255;
// SubjectPublicKeyInfo with the id-ml-dsa-65 algorithm and no parameters.
inline constexpr std::size_t kSpkiBytes = 1974;

using Seed = std::span<const std::uint8_t, kSeedBytes>;
using Randomness = std::span<const std::uint8_t, kRandomBytes>;

struct SignOptions {
  ByteView context = {};       // FIPS 204 context string, 0 to 255 bytes
  bool deterministic = false;  // rnd = 32 zero bytes instead of fresh randomness
};

class PublicKey {
 public:
  static PqResult<PublicKey> import(ByteView raw);        // exactly 1952 bytes
  static PqResult<PublicKey> import_spki(ByteView der);   // DER SubjectPublicKeyInfo
  static PqResult<PublicKey> import_raw_or_spki(ByteView bytes);
  ByteView bytes() const { return bytes_; }
  Bytes to_spki() const;

 private:
  friend class KeyPair;
  explicit PublicKey(Bytes b) : bytes_(std::move(b)) {}
  Bytes bytes_;
};

class KeyPair {
 public:
  static PqResult<KeyPair> generate();          // seed from the operating system
  static KeyPair from_seed(Seed xi);            // KeyGen_internal
  static PqResult<KeyPair> import(ByteView private_key);

  ByteView private_key() const { return sk_; }  // secret: 4032 bytes
  const PublicKey& public_key() const { return pk_; }

 private:
  KeyPair(SecureBytes sk, PublicKey pk) : sk_(std::move(sk)), pk_(std::move(pk)) {}
  SecureBytes sk_;
  PublicKey pk_;
};

// ML-DSA.Sign: fails only for a context over 255 bytes or a failing random source.
PqResult<Bytes> sign(const KeyPair& key, ByteView message, const SignOptions& options = {});
// ML-DSA.Verify: InvalidLength for a signature of the wrong size, ContextTooLong,
// or VerificationFailed.
PqResult<void> verify(const PublicKey& key, ByteView message, ByteView signature, ByteView context = {});

// The internal interface on an already formatted message M', for the
// official test vectors.
PqResult<Bytes> sign_internal(const KeyPair& key, ByteView message, Randomness rnd);
bool verify_internal(const PublicKey& key, ByteView message, ByteView signature);

}  // namespace quarnel::crypto::pq::mldsa65
