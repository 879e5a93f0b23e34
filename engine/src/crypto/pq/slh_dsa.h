// SLH-DSA hash-based signatures (FIPS 205), SHA2 parameter sets.
//
// Four parameter sets: SHA2-128s (the one this system creates keys for) and,
// for signing and verifying keys made elsewhere, SHA2-128f, SHA2-192s and
// SHA2-256s. A key carries its parameter set, since 128s and 128f keys have
// the same length. Keys are raw byte strings: private key
// SK.seed || SK.prf || PK.seed || PK.root, public key PK.seed || PK.root.
//
// Two interfaces. The pure one (`sign`/`verify`) signs
// M' = 0 || len(ctx) || ctx || M. The internal one (`sign_internal`/
// `verify_internal`) signs the message bytes exactly as given, with no
// context string; the device certificates use the internal one, so their CA
// signature covers exactly the certificate's signing body. Signing is hedged
// (fresh n-byte randomness) unless deterministic signing is asked for, in
// which case PK.seed stands in for the randomness as the standard says.
//
// SHA-256 and SHA-512 come from OpenSSL; each tweakable hash call starts from
// a copy of a hash state that has already absorbed the padded PK.seed block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/pq/pq_error.h"
#include "crypto/pq/secure_bytes.h"

namespace quarnel::crypto::pq::slhdsa {

enum class ParameterSet : std::uint8_t { Sha2_128s, Sha2_128f, Sha2_192s, Sha2_256s };

struct ParameterInfo {
  std::string_view name;  // "SLH-DSA-SHA2-128s" ...
  unsigned n, h, d, hp, a, k, m;
  std::size_t public_key_bytes, private_key_bytes, signature_bytes;
};
const ParameterInfo& info(ParameterSet set);

inline constexpr std::size_t kMaxContextBytes = 255;

struct SignOptions {
  ByteView context = {};       // pure interface only, 0 to 255 bytes
  bool deterministic = false;  // opt_rand = PK.seed
};

class PublicKey {
 public:
  static PqResult<PublicKey> import(ParameterSet set, ByteView bytes);  // length only: any bytes are a key
  ParameterSet parameter_set() const { return set_; }
  ByteView bytes() const { return bytes_; }

 private:
  friend class KeyPair;
  PublicKey(ParameterSet set, Bytes b) : set_(set), bytes_(std::move(b)) {}
  ParameterSet set_;
  Bytes bytes_;
};

class KeyPair {
 public:
  static PqResult<KeyPair> generate(ParameterSet set);
  // slh_keygen_internal; each seed is n bytes (InvalidLength otherwise).
  static PqResult<KeyPair> from_seeds(ParameterSet set, ByteView sk_seed, ByteView sk_prf, ByteView pk_seed);
  // Checks the length for the set. The root is not recomputed here, as that
  // costs a whole XMSS tree; `root_matches` does it for callers that want it.
  static PqResult<KeyPair> import(ParameterSet set, ByteView private_key);

  ParameterSet parameter_set() const { return pk_.parameter_set(); }
  ByteView private_key() const { return sk_; }  // secret
  const PublicKey& public_key() const { return pk_; }
  // Whether PK.root is the root of the top XMSS tree of SK.seed and PK.seed.
  bool root_matches() const;

 private:
  KeyPair(SecureBytes sk, PublicKey pk) : sk_(std::move(sk)), pk_(std::move(pk)) {}
  SecureBytes sk_;
  PublicKey pk_;
};

// Pure interface (slh_sign / slh_verify), no pre-hashing.
PqResult<Bytes> sign(const KeyPair& key, ByteView message, const SignOptions& options = {});
PqResult<void> verify(const PublicKey& key, ByteView message, ByteView signature, ByteView context = {});

// Internal interface on the message as given (what the device certificates use).
PqResult<Bytes> sign_internal(const KeyPair& key, ByteView message, bool deterministic = false);
// With caller-given randomness addrnd (n bytes), for tests.
PqResult<Bytes> sign_internal_with(const KeyPair& key, ByteView message, ByteView addrnd);
PqResult<void> verify_internal(const PublicKey& key, ByteView message, ByteView signature);

}  // namespace quarnel::crypto::pq::slhdsa
