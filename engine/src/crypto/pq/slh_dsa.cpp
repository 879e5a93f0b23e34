// The low-level SHA-256/SHA-512 calls are deprecated in OpenSSL 3.0 but kept:
// SLH-DSA makes millions of short hash calls per signature, each from a
// precomputed state, and the EVP interface allocates on every context copy.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "crypto/pq/slh_dsa.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace quarnel::crypto::pq::slhdsa {
namespace {

constexpr unsigned kLgW = 4;
constexpr unsigned kW = 16;
constexpr std::size_t kMaxN = 32;

constexpr ParameterInfo make_info(std::string_view name, unsigned n, unsigned h, unsigned d, unsigned a,
                                  unsigned k, unsigned m) {
  unsigned len = 2 * n + 3;
  std::size_t sig = n * (1 + k * (1 + a) + h + d * len);
  return ParameterInfo{name, n, h, d, h / d, a, k, m, 2 * n, 4 * n, sig};
}

constexpr ParameterInfo kInfos[] = {
    make_info("SLH-DSA-SHA2-128s", 16, 63, 7, 12, 14, 30),
    make_info("SLH-DSA-SHA2-128f", 16, 66, 22, 6, 33, 34),
    make_info("SLH-DSA-SHA2-192s", 24, 63, 7, 14, 17, 39),
    make_info("SLH-DSA-SHA2-256s", 32, 64, 8, 14, 22, 47),
};
static_assert(kInfos[0].signature_bytes == 7856);
static_assert(kInfos[1].signature_bytes == 17088);
static_assert(kInfos[2].signature_bytes == 16224);
static_assert(kInfos[3].signature_bytes == 29792);

enum AdrsType : std::uint8_t { kWotsHash = 0, kWotsPk = 1, kTree = 2, kForsTree = 3, kForsRoots = 4, kWotsPrf = 5, kForsPrf = 6 };

// The 22-byte compressed address of the SHA2 instances:
// layer(1) | tree(8) | type(1) | key pair(4) | chain or height(4) | hash or index(4).
struct Adrs {
  std::uint8_t b[22] = {};

  static void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
  }
  static std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  }
  void set_layer(std::uint32_t l) { b[0] = static_cast<std::uint8_t>(l); }
  void set_tree(std::uint64_t t) {
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
  }
  void set_type_and_clear(AdrsType t) {
    b[9] = t;
    std::memset(b + 10, 0, 12);
  }
  void set_key_pair(std::uint32_t v) { put32(b + 10, v); }
  std::uint32_t key_pair() const { return get32(b + 10); }
  void set_chain(std::uint32_t v) { put32(b + 14, v); }
  void set_tree_height(std::uint32_t v) { put32(b + 14, v); }
  void set_hash(std::uint32_t v) { put32(b + 18, v); }
  void set_tree_index(std::uint32_t v) { put32(b + 18, v); }
  std::uint32_t tree_index() const { return get32(b + 18); }
};

using Parts = std::initializer_list<ByteView>;

// The keyed hash functions of one key, with the PK.seed block pre-absorbed.
class Hasher {
 public:
  Hasher(const ParameterInfo& p, const std::uint8_t* pk_seed, const std::uint8_t* sk_seed)
      : p_(p), big_(p.n > 16) {
    std::memcpy(pk_seed_, pk_seed, p.n);
    if (sk_seed != nullptr) std::memcpy(sk_seed_, sk_seed, p.n);
    std::uint8_t block[128] = {};
    std::memcpy(block, pk_seed, p.n);
    SHA256_Init(&seeded256_);
    SHA256_Update(&seeded256_, block, 64);
    SHA512_Init(&seeded512_);
    SHA512_Update(&seeded512_, block, 128);
  }
  ~Hasher() {
    wipe(sk_seed_, sizeof sk_seed_);
    wipe(&seeded256_, sizeof seeded256_);
    wipe(&seeded512_, sizeof seeded512_);
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  const ParameterInfo& params() const { return p_; }
  const std::uint8_t* pk_seed() const { return pk_seed_; }

  // F and PRF: SHA-256 in every category.
  void f(std::uint8_t* out, const Adrs& adrs, const std::uint8_t* in) const { sha256_keyed(out, adrs, {{in, p_.n}}); }
  void prf(std::uint8_t* out, const Adrs& adrs) const { sha256_keyed(out, adrs, {{sk_seed_, p_.n}}); }
  // H and T_l: SHA-256 for n = 16, SHA-512 above.
  void t(std::uint8_t* out, const Adrs& adrs, const std::uint8_t* in, std::size_t len) const {
    if (!big_) {
      sha256_keyed(out, adrs, {{in, len}});
      return;
    }
    SHA512_CTX c = seeded512_;
    SHA512_Update(&c, adrs.b, sizeof adrs.b);
    SHA512_Update(&c, in, len);
    std::uint8_t d[64];
    SHA512_Final(d, &c);
    std::memcpy(out, d, p_.n);
    wipe(&c, sizeof c);
  }

 private:
  void sha256_keyed(std::uint8_t* out, const Adrs& adrs, Parts parts) const {
    SHA256_CTX c = seeded256_;
    SHA256_Update(&c, adrs.b, sizeof adrs.b);
    for (ByteView part : parts) SHA256_Update(&c, part.data(), part.size());
    std::uint8_t d[32];
    SHA256_Final(d, &c);
    std::memcpy(out, d, p_.n);
    wipe(d, sizeof d);
    wipe(&c, sizeof c);
  }

  const ParameterInfo& p_;
  bool big_;
  std::uint8_t pk_seed_[kMaxN] = {};
  std::uint8_t sk_seed_[kMaxN] = {};
  SHA256_CTX seeded256_;
  SHA512_CTX seeded512_;
};

// --- message hashing ---------------------------------------------------------

// PRF_msg = HMAC-SHA-256/512(SK.prf, opt_rand || M), truncated to n.
bool prf_msg(const ParameterInfo& p, std::uint8_t* out, const std::uint8_t* sk_prf, const std::uint8_t* opt_rand,
             Parts message) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  if (!mac) return false;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  if (!ctx) return false;
  char digest[16];
  std::strcpy(digest, p.n > 16 ? "SHA512" : "SHA256");
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), sk_prf, p.n, params) != 1) return false;
  if (EVP_MAC_update(ctx.get(), opt_rand, p.n) != 1) return false;
  for (ByteView part : message)
    if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return false;
  std::uint8_t full[64];
  std::size_t got = 0;
  if (EVP_MAC_final(ctx.get(), full, &got, sizeof full) != 1 || got < p.n) return false;
  std::memcpy(out, full, p.n);
  wipe(full, sizeof full);
  return true;
}

// H_msg = MGF1-SHA-x(R || PK.seed || SHA-x(R || PK.seed || PK.root || M), m).
void h_msg(const ParameterInfo& p, std::uint8_t* out, const std::uint8_t* r, const std::uint8_t* pk, Parts message) {
  const std::size_t n = p.n;
  std::uint8_t seed[kMaxN * 2 + 64];
  std::memcpy(seed, r, n);
  std::memcpy(seed + n, pk, n);
  std::size_t seed_len = 2 * n;
  if (n == 16) {
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, r, n);
    SHA256_Update(&c, pk, 2 * n);
    for (ByteView part : message) SHA256_Update(&c, part.data(), part.size());
    SHA256_Final(seed + seed_len, &c);
    seed_len += 32;
  } else {
    SHA512_CTX c;
    SHA512_Init(&c);
    SHA512_Update(&c, r, n);
    SHA512_Update(&c, pk, 2 * n);
    for (ByteView part : message) SHA512_Update(&c, part.data(), part.size());
    SHA512_Final(seed + seed_len, &c);
    seed_len += 64;
  }
  std::size_t done = 0;
  for (std::uint32_t counter = 0; done < p.m; ++counter) {
    std::uint8_t ctr[4];
    Adrs::put32(ctr, counter);
    std::uint8_t block[64];
    std::size_t block_len;
    if (n == 16) {
      SHA256_CTX c;
      SHA256_Init(&c);
      SHA256_Update(&c, seed, seed_len);
      SHA256_Update(&c, ctr, 4);
      SHA256_Final(block, &c);
      block_len = 32;
    } else {
      SHA512_CTX c;
      SHA512_Init(&c);
      SHA512_Update(&c, seed, seed_len);
      SHA512_Update(&c, ctr, 4);
      SHA512_Final(block, &c);
      block_len = 64;
    }
    std::size_t take = std::min(block_len, p.m - done);
    std::memcpy(out + done, block, take);
    done += take;
  }
}

// base_2b: out_len integers of b bits each, most significant first.
void base_2b(const std::uint8_t* x, unsigned b, unsigned out_len, std::uint32_t* out) {
  std::size_t in = 0;
  unsigned bits = 0;
  std::uint64_t total = 0;
  for (unsigned i = 0; i < out_len; ++i) {
    while (bits < b) {
      total = (total << 8) | x[in++];
      bits += 8;
    }
    bits -= b;
    out[i] = static_cast<std::uint32_t>((total >> bits) & ((std::uint64_t{1} << b) - 1));
  }
}

std::uint64_t to_int(const std::uint8_t* x, std::size_t len) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < len; ++i) v = (v << 8) | x[i];
  return v;
}

// --- WOTS+ -------------------------------------------------------------------

constexpr unsigned wots_len(unsigned n) { return 2 * n + 3; }

void chain(const Hasher& hs, std::uint8_t* x, unsigned start, unsigned steps, Adrs& adrs) {
  for (unsigned j = start; j < start + steps; ++j) {
    adrs.set_hash(j);
    hs.f(x, adrs, x);
  }
}

// Message digits base w followed by the checksum digits.
void wots_digits(unsigned n, const std::uint8_t* msg, std::uint32_t* digits) {
  const unsigned len1 = 2 * n;
  base_2b(msg, kLgW, len1, digits);
  std::uint32_t csum = 0;
  for (unsigned i = 0; i < len1; ++i) csum += kW - 1 - digits[i];
  csum <<= 4;  // (8 - len2 * lg_w mod 8) mod 8 with len2 = 3
  std::uint8_t cbytes[2] = {static_cast<std::uint8_t>(csum >> 8), static_cast<std::uint8_t>(csum)};
  base_2b(cbytes, kLgW, 3, digits + len1);
}

void wots_secret(const Hasher& hs, std::uint8_t* out, const Adrs& adrs, unsigned i) {
  Adrs sk = adrs;
  sk.set_type_and_clear(kWotsPrf);
  sk.set_key_pair(adrs.key_pair());
  sk.set_chain(i);
  hs.prf(out, sk);
}

void wots_compress(const Hasher& hs, std::uint8_t* out, const Adrs& adrs, const std::uint8_t* tops) {
  Adrs pk = adrs;
  pk.set_type_and_clear(kWotsPk);
  pk.set_key_pair(adrs.key_pair());
  hs.t(out, pk, tops, wots_len(hs.params().n) * hs.params().n);
}

void wots_pk_gen(const Hasher& hs, std::uint8_t* out, Adrs& adrs) {
  const unsigned n = hs.params().n, len = wots_len(n);
  std::uint8_t tops[wots_len(kMaxN) * kMaxN];
  for (unsigned i = 0; i < len; ++i) {
    wots_secret(hs, tops + i * n, adrs, i);
    adrs.set_chain(i);
    chain(hs, tops + i * n, 0, kW - 1, adrs);
  }
  wots_compress(hs, out, adrs, tops);
}

void wots_sign(const Hasher& hs, std::uint8_t* sig, const std::uint8_t* msg, Adrs& adrs) {
  const unsigned n = hs.params().n, len = wots_len(n);
  std::uint32_t digits[wots_len(kMaxN)];
  wots_digits(n, msg, digits);
  for (unsigned i = 0; i < len; ++i) {
    wots_secret(hs, sig + i * n, adrs, i);
    adrs.set_chain(i);
    chain(hs, sig + i * n, 0, digits[i], adrs);
  }
}

void wots_pk_from_sig(const Hasher& hs, std::uint8_t* out, const std::uint8_t* sig, const std::uint8_t* msg,
                      Adrs& adrs) {
  const unsigned n = hs.params().n, len = wots_len(n);
  std::uint32_t digits[wots_len(kMaxN)];
  wots_digits(n, msg, digits);
  std::uint8_t tops[wots_len(kMaxN) * kMaxN];
  std::memcpy(tops, sig, len * n);
  for (unsigned i = 0; i < len; ++i) {
    adrs.set_chain(i);
    chain(hs, tops + i * n, digits[i], kW - 1 - digits[i], adrs);
  }
  wots_compress(hs, out, adrs, tops);
}

// --- XMSS and the hypertree ------------------------------------------------------

void xmss_node(const Hasher& hs, std::uint8_t* out, std::uint32_t i, unsigned z, Adrs& adrs) {
  const unsigned n = hs.params().n;
  if (z == 0) {
    adrs.set_type_and_clear(kWotsHash);
    adrs.set_key_pair(i);
    wots_pk_gen(hs, out, adrs);
    return;
  }
  std::uint8_t children[2 * kMaxN];
  xmss_node(hs, children, 2 * i, z - 1, adrs);
  xmss_node(hs, children + n, 2 * i + 1, z - 1, adrs);
  adrs.set_type_and_clear(kTree);
  adrs.set_tree_height(z);
  adrs.set_tree_index(i);
  hs.t(out, adrs, children, 2 * n);
}

// XMSS signature: WOTS+ signature then the authentication path.
void xmss_sign(const Hasher& hs, std::uint8_t* sig, const std::uint8_t* msg, std::uint32_t idx, Adrs& adrs) {
  const auto& p = hs.params();
  std::uint8_t* auth = sig + wots_len(p.n) * p.n;
  for (unsigned j = 0; j < p.hp; ++j) {
    std::uint32_t k = (idx >> j) ^ 1;
    xmss_node(hs, auth + j * p.n, k, j, adrs);
  }
  adrs.set_type_and_clear(kWotsHash);
  adrs.set_key_pair(idx);
  wots_sign(hs, sig, msg, adrs);
}

// Climbs from a leaf to the root along an authentication path.
void climb(const Hasher& hs, std::uint8_t* node, const std::uint8_t* auth, std::uint32_t idx, unsigned height,
           Adrs& adrs) {
  const unsigned n = hs.params().n;
  std::uint8_t pair[2 * kMaxN];
  for (unsigned k = 0; k < height; ++k) {
    adrs.set_tree_height(k + 1);
    if (((idx >> k) & 1) == 0) {
      adrs.set_tree_index(adrs.tree_index() / 2);
      std::memcpy(pair, node, n);
      std::memcpy(pair + n, auth + k * n, n);
    } else {
      adrs.set_tree_index((adrs.tree_index() - 1) / 2);
      std::memcpy(pair, auth + k * n, n);
      std::memcpy(pair + n, node, n);
    }
    hs.t(node, adrs, pair, 2 * n);
  }
}

void xmss_pk_from_sig(const Hasher& hs, std::uint8_t* out, std::uint32_t idx, const std::uint8_t* sig,
                      const std::uint8_t* msg, Adrs& adrs) {
  const auto& p = hs.params();
  adrs.set_type_and_clear(kWotsHash);
  adrs.set_key_pair(idx);
  wots_pk_from_sig(hs, out, sig, msg, adrs);
  adrs.set_type_and_clear(kTree);
  adrs.set_tree_index(idx);
  climb(hs, out, sig + wots_len(p.n) * p.n, idx, p.hp, adrs);
}

std::size_t xmss_sig_bytes(const ParameterInfo& p) { return (wots_len(p.n) + p.hp) * p.n; }

void ht_sign(const Hasher& hs, std::uint8_t* sig, const std::uint8_t* msg, std::uint64_t idx_tree,
             std::uint32_t idx_leaf) {
  const auto& p = hs.params();
  Adrs adrs;
  adrs.set_tree(idx_tree);
  std::uint8_t root[kMaxN];
  xmss_sign(hs, sig, msg, idx_leaf, adrs);
  xmss_pk_from_sig(hs, root, idx_leaf, sig, msg, adrs);
  for (unsigned j = 1; j < p.d; ++j) {
    idx_leaf = static_cast<std::uint32_t>(idx_tree & ((std::uint64_t{1} << p.hp) - 1));
    idx_tree >>= p.hp;
    adrs.set_layer(j);
    adrs.set_tree(idx_tree);
    std::uint8_t* layer_sig = sig + j * xmss_sig_bytes(p);
    xmss_sign(hs, layer_sig, root, idx_leaf, adrs);
    if (j < p.d - 1) xmss_pk_from_sig(hs, root, idx_leaf, layer_sig, root, adrs);
  }
}

bool ht_verify(const Hasher& hs, const std::uint8_t* msg, const std::uint8_t* sig, std::uint64_t idx_tree,
               std::uint32_t idx_leaf, const std::uint8_t* pk_root) {
  const auto& p = hs.params();
  Adrs adrs;
  adrs.set_tree(idx_tree);
  std::uint8_t node[kMaxN];
  xmss_pk_from_sig(hs, node, idx_leaf, sig, msg, adrs);
  for (unsigned j = 1; j < p.d; ++j) {
    idx_leaf = static_cast<std::uint32_t>(idx_tree & ((std::uint64_t{1} << p.hp) - 1));
    idx_tree >>= p.hp;
    adrs.set_layer(j);
    adrs.set_tree(idx_tree);
    xmss_pk_from_sig(hs, node, idx_leaf, sig + j * xmss_sig_bytes(p), node, adrs);
  }
  return std::memcmp(node, pk_root, p.n) == 0;
}

// --- FORS ---------------------------------------------------------------------

void fors_secret(const Hasher& hs, std::uint8_t* out, const Adrs& adrs, std::uint32_t idx) {
  Adrs sk = adrs;
  sk.set_type_and_clear(kForsPrf);
  sk.set_key_pair(adrs.key_pair());
  sk.set_tree_index(idx);
  hs.prf(out, sk);
}

void fors_node(const Hasher& hs, std::uint8_t* out, std::uint32_t i, unsigned z, Adrs& adrs) {
  const unsigned n = hs.params().n;
  if (z == 0) {
    std::uint8_t sk[kMaxN];
    fors_secret(hs, sk, adrs, i);
    adrs.set_tree_height(0);
    adrs.set_tree_index(i);
    hs.f(out, adrs, sk);
    wipe(sk, sizeof sk);
    return;
  }
  std::uint8_t children[2 * kMaxN];
  fors_node(hs, children, 2 * i, z - 1, adrs);
  fors_node(hs, children + n, 2 * i + 1, z - 1, adrs);
  adrs.set_tree_height(z);
  adrs.set_tree_index(i);
  hs.t(out, adrs, children, 2 * n);
}

void fors_sign(const Hasher& hs, std::uint8_t* sig, const std::uint8_t* md, Adrs& adrs) {
  const auto& p = hs.params();
  std::uint32_t indices[64];
  base_2b(md, p.a, p.k, indices);
  for (unsigned i = 0; i < p.k; ++i) {
    std::uint8_t* part = sig + i * (p.a + 1) * p.n;
    fors_secret(hs, part, adrs, (i << p.a) + indices[i]);
    for (unsigned j = 0; j < p.a; ++j) {
      std::uint32_t s = (indices[i] >> j) ^ 1;
      fors_node(hs, part + (j + 1) * p.n, (i << (p.a - j)) + s, j, adrs);
    }
  }
}

void fors_pk_from_sig(const Hasher& hs, std::uint8_t* out, const std::uint8_t* sig, const std::uint8_t* md,
                      Adrs& adrs) {
  const auto& p = hs.params();
  std::uint32_t indices[64];
  base_2b(md, p.a, p.k, indices);
  std::uint8_t roots[64 * kMaxN];
  for (unsigned i = 0; i < p.k; ++i) {
    const std::uint8_t* part = sig + i * (p.a + 1) * p.n;
    std::uint8_t* node = roots + i * p.n;
    adrs.set_tree_height(0);
    adrs.set_tree_index((i << p.a) + indices[i]);
    hs.f(node, adrs, part);
    climb(hs, node, part + p.n, indices[i], p.a, adrs);
  }
  Adrs pk = adrs;
  pk.set_type_and_clear(kForsRoots);
  pk.set_key_pair(adrs.key_pair());
  hs.t(out, pk, roots, p.k * p.n);
}

// --- top level ------------------------------------------------------------------

struct Digest {
  std::uint8_t md[64];
  std::uint64_t idx_tree;
  std::uint32_t idx_leaf;
};

Digest split_digest(const ParameterInfo& p, const std::uint8_t* digest) {
  Digest d{};
  std::size_t md_bytes = (p.k * p.a + 7) / 8;
  std::size_t tree_bits = p.h - p.hp;
  std::size_t tree_bytes = (tree_bits + 7) / 8;
  std::size_t leaf_bytes = (p.hp + 7) / 8;
  std::memcpy(d.md, digest, md_bytes);
  d.idx_tree = to_int(digest + md_bytes, tree_bytes);
  if (tree_bits < 64) d.idx_tree &= (std::uint64_t{1} << tree_bits) - 1;
  d.idx_leaf = static_cast<std::uint32_t>(to_int(digest + md_bytes + tree_bytes, leaf_bytes) &
                                          ((std::uint64_t{1} << p.hp) - 1));
  return d;
}

PqResult<Bytes> sign_parts(const KeyPair& key, Parts message, const std::uint8_t* addrnd) {
  const auto& p = info(key.parameter_set());
  const std::uint8_t* sk = key.private_key().data();
  const std::uint8_t* sk_seed = sk;
  const std::uint8_t* sk_prf = sk + p.n;
  const std::uint8_t* pk = sk + 2 * p.n;
  Hasher hs(p, pk, sk_seed);

  Bytes sig(p.signature_bytes);
  if (!prf_msg(p, sig.data(), sk_prf, addrnd != nullptr ? addrnd : pk, message))
    return pq_fail(PqErrc::SigningFailed);
  std::uint8_t digest[64];
  h_msg(p, digest, sig.data(), pk, message);
  Digest d = split_digest(p, digest);

  Adrs adrs;
  adrs.set_tree(d.idx_tree);
  adrs.set_type_and_clear(kForsTree);
  adrs.set_key_pair(d.idx_leaf);
  std::uint8_t* fors_sig = sig.data() + p.n;
  fors_sign(hs, fors_sig, d.md, adrs);
  std::uint8_t fors_pk[kMaxN];
  fors_pk_from_sig(hs, fors_pk, fors_sig, d.md, adrs);
  ht_sign(hs, fors_sig + p.k * (p.a + 1) * p.n, fors_pk, d.idx_tree, d.idx_leaf);
  return sig;
}

bool verify_parts(const PublicKey& key, Parts message, ByteView sig) {
  const auto& p = info(key.parameter_set());
  if (sig.size() != p.signature_bytes) return false;
  const std::uint8_t* pk = key.bytes().data();
  Hasher hs(p, pk, nullptr);
  std::uint8_t digest[64];
  h_msg(p, digest, sig.data(), pk, message);
  Digest d = split_digest(p, digest);
  Adrs adrs;
  adrs.set_tree(d.idx_tree);
  adrs.set_type_and_clear(kForsTree);
  adrs.set_key_pair(d.idx_leaf);
  const std::uint8_t* fors_sig = sig.data() + p.n;
  std::uint8_t fors_pk[kMaxN];
  fors_pk_from_sig(hs, fors_pk, fors_sig, d.md, adrs);
  return ht_verify(hs, fors_pk, fors_sig + p.k * (p.a + 1) * p.n, d.idx_tree, d.idx_leaf, pk + p.n);
}

void compute_root(const ParameterInfo& p, std::uint8_t* root, const std::uint8_t* sk_seed, const std::uint8_t* pk_seed) {
  Hasher hs(p, pk_seed, sk_seed);
  Adrs adrs;
  adrs.set_layer(p.d - 1);
  xmss_node(hs, root, 0, p.hp, adrs);
}

PqResult<void> check_context(ByteView ctx) {
  if (ctx.size() > kMaxContextBytes) return pq_fail(PqErrc::ContextTooLong, kMaxContextBytes, ctx.size());
  return {};
}

}  // namespace

const ParameterInfo& info(ParameterSet set) { return kInfos[static_cast<std::size_t>(set)]; }

PqResult<PublicKey> PublicKey::import(ParameterSet set, ByteView bytes) {
  if (auto ok = check_length(info(set).public_key_bytes, bytes.size()); !ok) return std::unexpected(ok.error());
  return PublicKey(set, Bytes(bytes.begin(), bytes.end()));
}

PqResult<KeyPair> KeyPair::from_seeds(ParameterSet set, ByteView sk_seed, ByteView sk_prf, ByteView pk_seed) {
  const auto& p = info(set);
  for (ByteView s : {sk_seed, sk_prf, pk_seed})
    if (auto ok = check_length(p.n, s.size()); !ok) return std::unexpected(ok.error());
  SecureBytes sk(p.private_key_bytes);
  std::memcpy(sk.data(), sk_seed.data(), p.n);
  std::memcpy(sk.data() + p.n, sk_prf.data(), p.n);
  std::memcpy(sk.data() + 2 * p.n, pk_seed.data(), p.n);
  compute_root(p, sk.data() + 3 * p.n, sk_seed.data(), pk_seed.data());
  Bytes pk(sk.begin() + 2 * p.n, sk.end());
  return KeyPair(std::move(sk), PublicKey(set, std::move(pk)));
}

PqResult<KeyPair> KeyPair::generate(ParameterSet set) {
  const auto& p = info(set);
  std::array<std::uint8_t, 3 * kMaxN> seeds;
  if (auto ok = fill_random({seeds.data(), 3 * p.n}); !ok) return std::unexpected(ok.error());
  ByteView all(seeds.data(), 3 * p.n);
  auto kp = from_seeds(set, all.first(p.n), all.subspan(p.n, p.n), all.subspan(2 * p.n, p.n));
  wipe(seeds.data(), seeds.size());
  return kp;
}

PqResult<KeyPair> KeyPair::import(ParameterSet set, ByteView private_key) {
  const auto& p = info(set);
  if (auto ok = check_length(p.private_key_bytes, private_key.size()); !ok) return std::unexpected(ok.error());
  Bytes pk(private_key.begin() + 2 * p.n, private_key.end());
  return KeyPair(secure_copy(private_key), PublicKey(set, std::move(pk)));
}

bool KeyPair::root_matches() const {
  const auto& p = info(parameter_set());
  std::uint8_t root[kMaxN];
  compute_root(p, root, sk_.data(), sk_.data() + 2 * p.n);
  return std::memcmp(root, sk_.data() + 3 * p.n, p.n) == 0;
}

PqResult<Bytes> sign_internal_with(const KeyPair& key, ByteView message, ByteView addrnd) {
  if (auto ok = check_length(info(key.parameter_set()).n, addrnd.size()); !ok) return std::unexpected(ok.error());
  return sign_parts(key, {message}, addrnd.data());
}

PqResult<Bytes> sign_internal(const KeyPair& key, ByteView message, bool deterministic) {
  if (deterministic) return sign_parts(key, {message}, nullptr);
  std::array<std::uint8_t, kMaxN> rnd;
  if (auto ok = fill_random({rnd.data(), info(key.parameter_set()).n}); !ok) return std::unexpected(ok.error());
  return sign_parts(key, {message}, rnd.data());
}

PqResult<void> verify_internal(const PublicKey& key, ByteView message, ByteView signature) {
  if (auto ok = check_length(info(key.parameter_set()).signature_bytes, signature.size()); !ok)
    return std::unexpected(ok.error());
  if (!verify_parts(key, {message}, signature)) return pq_fail(PqErrc::VerificationFailed);
  return {};
}

PqResult<Bytes> sign(const KeyPair& key, ByteView message, const SignOptions& options) {
  if (auto ok = check_context(options.context); !ok) return std::unexpected(ok.error());
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(options.context.size())};
  Parts parts = {ByteView(prefix, 2), options.context, message};
  if (options.deterministic) return sign_parts(key, parts, nullptr);
  std::array<std::uint8_t, kMaxN> rnd;
  if (auto ok = fill_random({rnd.data(), info(key.parameter_set()).n}); !ok) return std::unexpected(ok.error());
  return sign_parts(key, parts, rnd.data());
}

PqResult<void> verify(const PublicKey& key, ByteView message, ByteView signature, ByteView context) {
  if (auto ok = check_context(context); !ok) return std::unexpected(ok.error());
  if (auto ok = check_length(info(key.parameter_set()).signature_bytes, signature.size()); !ok)
    return std::unexpected(ok.error());
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
  if (!verify_parts(key, {ByteView(prefix, 2), context, message}, signature))
    return pq_fail(PqErrc::VerificationFailed);
  return {};
}

}  // namespace quarnel::crypto::pq::slhdsa
