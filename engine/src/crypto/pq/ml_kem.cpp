#include "crypto/pq/ml_kem.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/pq/bitpack.h"
#include "crypto/pq/keccak.h"

namespace quarnel::crypto::pq::mlkem768 {
namespace {

constexpr int kQ = 3329;
constexpr int kN = 256;
constexpr int kK = 3;
constexpr int kEta = 2;  // eta1 = eta2 = 2 for ML-KEM-768
constexpr unsigned kDu = 10;
constexpr unsigned kDv = 4;
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kVecBytes = kK * kPolyBytes;  // 1152
constexpr std::int16_t kQInv = -3327;               // q^-1 mod 2^16
constexpr std::int16_t kMontSquared = 1353;         // 2^32 mod q

static_assert(kEncapsulationKeyBytes == kVecBytes + 32);
static_assert(kDecapsulationKeyBytes == 2 * kVecBytes + 32 + 32 + 32);
static_assert(kCiphertextBytes == kK * kN * kDu / 8 + kN * kDv / 8);

using Poly = std::array<std::int16_t, kN>;
struct PolyVec {
  Poly p[kK];
};

// Twiddle factors 17^brv7(k) in Montgomery form, centred, built at compile time.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (unsigned k = 0; k < 128; ++k) {
    unsigned brv = 0;
    for (unsigned b = 0; b < 7; ++b) brv |= ((k >> b) & 1u) << (6 - b);
    long v = 1;
    for (unsigned e = 0; e < brv; ++e) v = v * 17 % kQ;
    v = v * 2285 % kQ;  // 2^16 mod q
    if (v > kQ / 2) v -= kQ;
    z[k] = static_cast<std::int16_t>(v);
  }
  return z;
}
constexpr auto kZetas = make_zetas();
static_assert(kZetas[0] == -1044 && kZetas[1] == -758);

inline std::int16_t montgomery_reduce(std::int32_t a) {
  auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}
inline std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}
// Centred representative of a mod q.
inline std::int16_t barrett_reduce(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  std::int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ);
}
// Representative in [0, q) of a value in (-q, q).
inline std::uint16_t to_unsigned(std::int16_t a) {
  return static_cast<std::uint16_t>(a + ((a >> 15) & kQ));
}

void ntt(Poly& r) {
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      std::int16_t zeta = kZetas[k++];
      for (unsigned j = start; j < start + len; ++j) {
        std::int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
  for (auto& c : r) c = barrett_reduce(c);
}

// Inverse NTT; the result is multiplied by the Montgomery factor 2^16.
void invntt_tomont(Poly& r) {
  constexpr std::int16_t f = 1441;  // 2^32 / 128 mod q
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      std::int16_t zeta = kZetas[k--];
      for (unsigned j = start; j < start + len; ++j) {
        std::int16_t t = r[j];
        r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = static_cast<std::int16_t>(r[j + len] - t);
        r[j + len] = fqmul(zeta, r[j + len]);
      }
    }
  }
  for (auto& c : r) c = fqmul(c, f);
}

// Product in the NTT domain of degree-one factors, times 2^-16.
void basemul_acc(Poly& r, const PolyVec& a, const PolyVec& b) {
  for (unsigned i = 0; i < kN / 4; ++i) {
    std::int32_t acc[4] = {0, 0, 0, 0};
    for (int v = 0; v < kK; ++v) {
      const auto& x = a.p[v];
      const auto& y = b.p[v];
      for (int half = 0; half < 2; ++half) {
        std::int16_t zeta = half == 0 ? kZetas[64 + i] : static_cast<std::int16_t>(-kZetas[64 + i]);
        unsigned o = 4 * i + 2 * half;
        std::int16_t r0 = fqmul(fqmul(x[o + 1], y[o + 1]), zeta);
        r0 = static_cast<std::int16_t>(r0 + fqmul(x[o], y[o]));
        std::int16_t r1 = fqmul(x[o], y[o + 1]);
        r1 = static_cast<std::int16_t>(r1 + fqmul(x[o + 1], y[o]));
        acc[2 * half] += r0;
        acc[2 * half + 1] += r1;
      }
    }
    // Each sum stays within (-6q, 6q), inside int16.
    for (int t = 0; t < 4; ++t) r[4 * i + t] = barrett_reduce(static_cast<std::int16_t>(acc[t]));
  }
}

// Division by q without a divide instruction (whose timing depends on the
// operand); exact for every t below 2^32 / q * 2^8.
inline std::uint32_t div_q(std::uint64_t t) {
  constexpr std::uint64_t m = ((std::uint64_t{1} << 40) + kQ - 1) / kQ;
  return static_cast<std::uint32_t>((t * m) >> 40);
}

}  // namespace

namespace detail {
std::uint16_t compress(std::uint16_t x, unsigned d) {
  std::uint64_t t = (static_cast<std::uint64_t>(x) << d) + (kQ - 1) / 2;
  return static_cast<std::uint16_t>(div_q(t) & ((1u << d) - 1));
}
std::uint16_t decompress(std::uint16_t y, unsigned d) {
  return static_cast<std::uint16_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}
}  // namespace detail

namespace {

using detail::compress;
using detail::decompress;

void poly_encode12(const Poly& a, std::uint8_t* out) {
  std::array<std::uint16_t, kN> t;
  for (int i = 0; i < kN; ++i) t[i] = to_unsigned(barrett_reduce(a[i]));
  pack_bits<std::uint16_t>(t, 12, out);
}

// Decodes 12-bit fields; returns a mask of all ones if any field was >= q.
std::uint16_t poly_decode12(const std::uint8_t* in, Poly& a) {
  std::array<std::uint16_t, kN> t;
  unpack_bits<std::uint16_t>(in, 12, t);
  std::uint16_t bad = 0;
  for (int i = 0; i < kN; ++i) {
    // (q - 1 - t) is negative exactly when t >= q; take its sign bit.
    bad |= static_cast<std::uint16_t>((static_cast<std::int32_t>(kQ - 1) - t[i]) >> 16);
    a[i] = static_cast<std::int16_t>(t[i]);
  }
  return bad;
}

std::uint16_t vec_decode12(const std::uint8_t* in, PolyVec& v) {
  std::uint16_t bad = 0;
  for (int i = 0; i < kK; ++i) bad |= poly_decode12(in + i * kPolyBytes, v.p[i]);
  return bad;
}

void sample_ntt(Poly& a, const std::uint8_t rho[32], std::uint8_t x, std::uint8_t y) {
  Shake128 xof;
  xof.absorb({rho, 32});
  xof.absorb_byte(x);
  xof.absorb_byte(y);
  std::uint8_t buf[Shake128::kRate];
  int j = 0;
  while (j < kN) {
    xof.squeeze(buf);
    for (std::size_t p = 0; p + 3 <= sizeof buf && j < kN; p += 3) {
      std::uint16_t d1 = static_cast<std::uint16_t>(buf[p] | ((buf[p + 1] & 0x0f) << 8));
      std::uint16_t d2 = static_cast<std::uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      if (d1 < kQ) a[j++] = static_cast<std::int16_t>(d1);
      if (d2 < kQ && j < kN) a[j++] = static_cast<std::int16_t>(d2);
    }
  }
}

// Row i of A (transposed = false) holds SampleNTT(rho || j || i).
void expand_matrix(PolyVec a[kK], const std::uint8_t rho[32], bool transposed) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j)
      sample_ntt(a[i].p[j], rho, static_cast<std::uint8_t>(transposed ? i : j),
                 static_cast<std::uint8_t>(transposed ? j : i));
}

// CBD_2 over PRF(seed, nonce) = SHAKE256(seed || nonce, 128 bytes).
void sample_cbd(Poly& a, const std::uint8_t seed[32], std::uint8_t nonce) {
  std::uint8_t buf[64 * kEta];
  Shake256 prf;
  prf.absorb({seed, 32});
  prf.absorb_byte(nonce);
  prf.squeeze(buf);
  for (int i = 0; i < kN / 8; ++i) {
    std::uint32_t t;
    std::memcpy(&t, buf + 4 * i, 4);
    std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      auto x = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      auto y = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      a[8 * i + j] = static_cast<std::int16_t>(x - y);
    }
  }
  wipe(buf, sizeof buf);
}

template <typename T>
void wipe_obj(T& obj) {
  wipe(&obj, sizeof obj);
}

// K-PKE.Encrypt: ek (1184 bytes, already checked), message m, randomness r.
void pke_encrypt(const std::uint8_t* ek, const std::uint8_t m[32], const std::uint8_t r[32],
                 std::uint8_t* ct) {
  PolyVec t_hat;
  vec_decode12(ek, t_hat);
  const std::uint8_t* rho = ek + kVecBytes;
  PolyVec at[kK];
  expand_matrix(at, rho, true);

  PolyVec y, e1, u;
  Poly e2, v, mu;
  std::uint8_t nonce = 0;
  for (int i = 0; i < kK; ++i) sample_cbd(y.p[i], r, nonce++);
  for (int i = 0; i < kK; ++i) sample_cbd(e1.p[i], r, nonce++);
  sample_cbd(e2, r, nonce++);
  for (auto& p : y.p) ntt(p);

  for (int i = 0; i < kK; ++i) {
    basemul_acc(u.p[i], at[i], y);
    invntt_tomont(u.p[i]);
  }
  basemul_acc(v, t_hat, y);
  invntt_tomont(v);

  // Decompress_1 of the message bits: 0 or (q+1)/2, chosen by mask.
  for (int i = 0; i < kN; ++i) {
    auto bit = static_cast<std::int16_t>((m[i / 8] >> (i % 8)) & 1);
    mu[i] = static_cast<std::int16_t>(-bit & ((kQ + 1) / 2));
  }

  std::array<std::uint16_t, kN> c;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j) {
      auto x = barrett_reduce(static_cast<std::int16_t>(u.p[i][j] + e1.p[i][j]));
      c[j] = compress(to_unsigned(x), kDu);
    }
    pack_bits<std::uint16_t>(c, kDu, ct + i * kN * kDu / 8);
  }
  for (int j = 0; j < kN; ++j) {
    auto x = barrett_reduce(static_cast<std::int16_t>(v[j] + e2[j] + mu[j]));
    c[j] = compress(to_unsigned(x), kDv);
  }
  pack_bits<std::uint16_t>(c, kDv, ct + kK * kN * kDu / 8);

  wipe_obj(y);
  wipe_obj(e1);
  wipe_obj(e2);
  wipe_obj(v);
  wipe_obj(mu);
  wipe_obj(u);
  wipe_obj(c);
}

// K-PKE.Decrypt with the decoded secret vector s_hat.
void pke_decrypt(const PolyVec& s_hat, const std::uint8_t* ct, std::uint8_t m[32]) {
  PolyVec u;
  std::array<std::uint16_t, kN> c;
  for (int i = 0; i < kK; ++i) {
    unpack_bits<std::uint16_t>(ct + i * kN * kDu / 8, kDu, c);
    for (int j = 0; j < kN; ++j) u.p[i][j] = static_cast<std::int16_t>(decompress(c[j], kDu));
    ntt(u.p[i]);
  }
  Poly w;
  basemul_acc(w, s_hat, u);
  invntt_tomont(w);
  unpack_bits<std::uint16_t>(ct + kK * kN * kDu / 8, kDv, c);
  std::memset(m, 0, 32);
  for (int j = 0; j < kN; ++j) {
    auto v = static_cast<std::int16_t>(decompress(c[j], kDv));
    auto x = barrett_reduce(static_cast<std::int16_t>(v - w[j]));
    m[j / 8] = static_cast<std::uint8_t>(m[j / 8] | (compress(to_unsigned(x), 1) << (j % 8)));
  }
  wipe_obj(w);
}

std::array<std::uint8_t, 32> hash_h(ByteView data) {
  Sha3_256 h;
  h.absorb(data);
  return h.digest();
}

}  // namespace

PqResult<EncapsulationKey> EncapsulationKey::import(ByteView bytes) {
  if (auto ok = check_length(kEncapsulationKeyBytes, bytes.size()); !ok) return std::unexpected(ok.error());
  PolyVec v;
  if (vec_decode12(bytes.data(), v) != 0) return pq_fail(PqErrc::InvalidEncoding);
  return EncapsulationKey(Bytes(bytes.begin(), bytes.end()));
}

KeyPair KeyPair::from_seeds(Seed d, Seed z) {
  // (rho, sigma) = G(d || k)
  std::array<std::uint8_t, 64> g;
  {
    Sha3_512 hg;
    hg.absorb(d);
    hg.absorb_byte(kK);
    g = hg.digest();
  }
  const std::uint8_t* rho = g.data();
  const std::uint8_t* sigma = g.data() + 32;

  PolyVec a[kK];
  expand_matrix(a, rho, false);
  PolyVec s, e, t;
  std::uint8_t nonce = 0;
  for (int i = 0; i < kK; ++i) sample_cbd(s.p[i], sigma, nonce++);
  for (int i = 0; i < kK; ++i) sample_cbd(e.p[i], sigma, nonce++);
  for (auto& p : s.p) ntt(p);
  for (auto& p : e.p) ntt(p);
  for (int i = 0; i < kK; ++i) {
    basemul_acc(t.p[i], a[i], s);
    for (int j = 0; j < kN; ++j) {
      std::int16_t mont = fqmul(t.p[i][j], kMontSquared);  // undo the 2^-16 of basemul
      t.p[i][j] = barrett_reduce(static_cast<std::int16_t>(mont + e.p[i][j]));
    }
  }

  SecureBytes dk(kDecapsulationKeyBytes);
  for (int i = 0; i < kK; ++i) poly_encode12(s.p[i], dk.data() + i * kPolyBytes);
  std::uint8_t* ek = dk.data() + kVecBytes;
  for (int i = 0; i < kK; ++i) poly_encode12(t.p[i], ek + i * kPolyBytes);
  std::memcpy(ek + kVecBytes, rho, 32);
  auto h = hash_h({ek, kEncapsulationKeyBytes});
  std::memcpy(dk.data() + 2 * kVecBytes + 32, h.data(), 32);
  std::memcpy(dk.data() + 2 * kVecBytes + 64, z.data(), 32);

  wipe_obj(g);
  wipe_obj(s);
  wipe_obj(e);
  return KeyPair(std::move(dk), EncapsulationKey(Bytes(ek, ek + kEncapsulationKeyBytes)));
}

PqResult<KeyPair> KeyPair::generate() {
  std::array<std::uint8_t, 64> seeds;
  if (auto ok = fill_random(seeds); !ok) return std::unexpected(ok.error());
  KeyPair kp = from_seeds(Seed(seeds.data(), 32), Seed(seeds.data() + 32, 32));
  wipe_obj(seeds);
  return kp;
}

PqResult<KeyPair> KeyPair::import(ByteView dk) {
  if (auto ok = check_length(kDecapsulationKeyBytes, dk.size()); !ok) return std::unexpected(ok.error());
  ByteView ek = dk.subspan(kVecBytes, kEncapsulationKeyBytes);
  auto h = hash_h(ek);
  if (!ct_equal(h, dk.subspan(2 * kVecBytes + 32, 32))) return pq_fail(PqErrc::PublicKeyHashMismatch);
  auto ek_key = EncapsulationKey::import(ek);
  if (!ek_key) return std::unexpected(ek_key.error());
  PolyVec s;
  std::uint16_t bad = vec_decode12(dk.data(), s);
  wipe_obj(s);
  if (bad != 0) return pq_fail(PqErrc::InvalidEncoding);
  return KeyPair(secure_copy(dk), std::move(*ek_key));
}

Encapsulation encapsulate_with(const EncapsulationKey& ek, Seed m) {
  auto h = hash_h(ek.bytes());
  // (K, r) = G(m || H(ek))
  std::array<std::uint8_t, 64> kr;
  {
    Sha3_512 g;
    g.absorb(m);
    g.absorb(h);
    kr = g.digest();
  }
  Encapsulation out;
  out.ciphertext.resize(kCiphertextBytes);
  pke_encrypt(ek.bytes().data(), m.data(), kr.data() + 32, out.ciphertext.data());
  out.shared_secret.assign(kr.begin(), kr.begin() + 32);
  wipe_obj(kr);
  return out;
}

PqResult<Encapsulation> encapsulate(const EncapsulationKey& ek) {
  std::array<std::uint8_t, 32> m;
  if (auto ok = fill_random(m); !ok) return std::unexpected(ok.error());
  Encapsulation e = encapsulate_with(ek, m);
  wipe_obj(m);
  return e;
}

PqResult<SecureBytes> decapsulate(const KeyPair& key, ByteView ct) {
  if (auto ok = check_length(kCiphertextBytes, ct.size()); !ok) return std::unexpected(ok.error());
  const std::uint8_t* dk = key.decapsulation_key().data();
  const std::uint8_t* ek = dk + kVecBytes;
  const std::uint8_t* h = dk + 2 * kVecBytes + 32;
  const std::uint8_t* z = dk + 2 * kVecBytes + 64;

  PolyVec s_hat;
  vec_decode12(dk, s_hat);
  std::uint8_t m[32];
  pke_decrypt(s_hat, ct.data(), m);

  std::array<std::uint8_t, 64> kr;
  {
    Sha3_512 g;
    g.absorb({m, 32});
    g.absorb({h, 32});
    kr = g.digest();
  }
  std::array<std::uint8_t, 32> rejected;
  {
    Shake256 j;
    j.absorb({z, 32});
    j.absorb(ct);
    j.squeeze(rejected);
  }
  Bytes again(kCiphertextBytes);
  pke_encrypt(ek, m, kr.data() + 32, again.data());

  // Keep K' when the ciphertext re-encrypts to itself, else J(z || c), by a
  // mask made from the comparison's value rather than a branch on it.
  auto diff = static_cast<std::uint32_t>(CRYPTO_memcmp(again.data(), ct.data(), kCiphertextBytes));
  auto keep = static_cast<std::uint8_t>(((diff | (0u - diff)) >> 31) - 1u);
  SecureBytes secret(kSharedSecretBytes);
  for (std::size_t i = 0; i < kSharedSecretBytes; ++i)
    secret[i] = static_cast<std::uint8_t>((kr[i] & keep) | (rejected[i] & ~keep));

  wipe_obj(s_hat);
  wipe(m, sizeof m);
  wipe_obj(kr);
  wipe_obj(rejected);
  return secret;
}

}  // namespace quarnel::crypto::pq::mlkem768
