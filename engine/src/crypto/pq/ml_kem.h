// ML-KEM-768 key encapsulation (FIPS 203).
//
// Keys are raw byte strings in the standard's encodings: the 1,184-byte
// encapsulation key travels (certificates carry it), the 2,400-byte
// decapsulation key stays with its owner. Imports run the input checks of the
// standard (length, modulus check of the encoded vector, hash of the embedded
// encapsulation key), so a key object once built is always well formed.
// Decapsulation uses implicit rejection: a ciphertext that does not re-encrypt
// to itself yields a pseudo-random secret derived from the key's z, chosen
// without a branch on secret data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/pq/pq_error.h"
#include "crypto/pq/secure_bytes.h"

namespace quarnel::crypto::pq::mlkem768 {

inline constexpr std::size_t kEncapsulationKeyBytes = 1184;
inline constexpr std::size_t kDecapsulationKeyBytes = 2400;
inline constexpr std::size_t kCiphertextBytes = 1088;
inline constexpr std::size_t kSharedSecretBytes = 32;
inline constexpr std::size_t kSeedBytes = 32;  // each of d, z and m
using Seed = std::span<const std::uint8_t, kSeedBytes>;

// A checked encapsulation key.
class EncapsulationKey {
 public:
  // Length must be 1184 and every encoded coefficient below q.
  static PqResult<EncapsulationKey> import(ByteView bytes);
  ByteView bytes() const { return bytes_; }

 private:
  friend class KeyPair;
  explicit EncapsulationKey(Bytes b) : bytes_(std::move(b)) {}
  Bytes bytes_;
};

// A decapsulation key with its encapsulation key.
class KeyPair {
 public:
  // Fresh key pair from the operating system's randomness.
  static PqResult<KeyPair> generate();
  // KeyGen_internal(d, z), deterministic.
  static KeyPair from_seeds(Seed d, Seed z);
  // Length 2400, hash of the embedded encapsulation key, modulus check of both vectors.
  static PqResult<KeyPair> import(ByteView decapsulation_key);

  ByteView decapsulation_key() const { return dk_; }  // secret: 2400 bytes
  const EncapsulationKey& encapsulation_key() const { return ek_; }

 private:
  KeyPair(SecureBytes dk, EncapsulationKey ek) : dk_(std::move(dk)), ek_(std::move(ek)) {}
  SecureBytes dk_;
  EncapsulationKey ek_;
};

struct Encapsulation {
  Bytes ciphertext;           // 1088 bytes
  SecureBytes shared_secret;  // 32 bytes
};

PqResult<Encapsulation> encapsulate(const EncapsulationKey& ek);
// Encaps_internal with caller-given randomness m (32 bytes), for tests.
Encapsulation encapsulate_with(const EncapsulationKey& ek, Seed m);
// Ciphertext must be 1088 bytes; any such ciphertext yields a 32-byte secret.
PqResult<SecureBytes> decapsulate(const KeyPair& key, ByteView ciphertext);

namespace detail {
// Compress_d and Decompress_d on one coefficient, for the exhaustive test.
std::uint16_t compress(std::uint16_t x, unsigned d);
std::uint16_t decompress(std::uint16_t y, unsigned d);
}  // namespace detail

}  // namespace quarnel::crypto::pq::mlkem768
