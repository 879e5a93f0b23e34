#include "crypto/pq/ml_dsa.h"

#include <cstring>
#include <initializer_list>
#include <optional>

#include "crypto/pq/bitpack.h"
#include "crypto/pq/keccak.h"

namespace quarnel::crypto::pq::mldsa65 {
namespace {

constexpr std::int32_t kQ = 8380417;
constexpr int kN = 256;
constexpr int kD = 13;
constexpr int kK = 6;
constexpr int kL = 5;
constexpr int kEta = 4;
constexpr int kTau = 49;
constexpr int kBeta = kTau * kEta;  // 196
constexpr std::int32_t kGamma1 = 1 << 19;
constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
constexpr int kOmega = 55;
constexpr std::size_t kCTildeBytes = 48;  // lambda / 4
constexpr std::size_t kTrBytes = 64;
constexpr std::int32_t kQInv = 58728449;  // q^-1 mod 2^32
// FIPS 204 allows a bound on the rejection loop; past this many tries
// (probability far below 2^-128 for a sound key) signing reports failure.
constexpr int kMaxSignAttempts = 814;

constexpr std::size_t kT1PolyBytes = 320;   // 10 bits
constexpr std::size_t kEtaPolyBytes = 128;  // 4 bits
constexpr std::size_t kT0PolyBytes = 416;   // 13 bits
constexpr std::size_t kZPolyBytes = 640;    // 20 bits
constexpr std::size_t kW1PolyBytes = 128;   // 4 bits

constexpr std::size_t kSkS1 = 32 + 32 + kTrBytes;
constexpr std::size_t kSkS2 = kSkS1 + kL * kEtaPolyBytes;
constexpr std::size_t kSkT0 = kSkS2 + kK * kEtaPolyBytes;
static_assert(kSkT0 + kK * kT0PolyBytes == kPrivateKeyBytes);
static_assert(32 + kK * kT1PolyBytes == kPublicKeyBytes);
static_assert(kCTildeBytes + kL * kZPolyBytes + kOmega + kK == kSignatureBytes);

using Poly = std::array<std::int32_t, kN>;
template <int M>
struct Vec {
  Poly p[M];
};
using VecL = Vec<kL>;
using VecK = Vec<kK>;
using Matrix = VecL[kK];

constexpr std::array<std::int32_t, kN> make_zetas() {
  std::array<std::int32_t, kN> z{};
  constexpr std::int64_t mont = (std::int64_t{1} << 32) % kQ;
  for (unsigned k = 0; k < 256; ++k) {
    unsigned brv = 0;
    for (unsigned b = 0; b < 8; ++b) brv |= ((k >> b) & 1u) << (7 - b);
    std::int64_t v = 1;
    for (unsigned e = 0; e < brv; ++e) v = v * 1753 % kQ;
    v = v * mont % kQ;
    if (v > kQ / 2) v -= kQ;
    z[k] = static_cast<std::int32_t>(v);
  }
  return z;
}
constexpr auto kZetas = make_zetas();
static_assert(kZetas[1] == 25847 && kZetas[2] == -2608894);

inline std::int32_t montgomery_reduce(std::int64_t a) {
  auto t = static_cast<std::int32_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(a)) * kQInv);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}
inline std::int32_t reduce32(std::int32_t a) {
  std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}
inline std::int32_t caddq(std::int32_t a) { return a + ((a >> 31) & kQ); }

void ntt(Poly& a) {
  unsigned k = 0;
  for (unsigned len = 128; len > 0; len >>= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      std::int32_t zeta = kZetas[++k];
      for (unsigned j = start; j < start + len; ++j) {
        std::int32_t t = montgomery_reduce(static_cast<std::int64_t>(zeta) * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

void invntt_tomont(Poly& a) {
  constexpr std::int32_t f = 41978;  // 2^64 / 256 mod q
  unsigned k = 256;
  for (unsigned len = 1; len < kN; len <<= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      std::int32_t zeta = -kZetas[--k];
      for (unsigned j = start; j < start + len; ++j) {
        std::int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = t - a[j + len];
        a[j + len] = montgomery_reduce(static_cast<std::int64_t>(zeta) * a[j + len]);
      }
    }
  }
  for (auto& c : a) c = montgomery_reduce(static_cast<std::int64_t>(f) * c);
}

void pointwise(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r[i] = montgomery_reduce(static_cast<std::int64_t>(a[i]) * b[i]);
}
void pointwise_acc(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r[i] += montgomery_reduce(static_cast<std::int64_t>(a[i]) * b[i]);
}

// w = A * v in the NTT domain, then back to the normal domain.
void matrix_mul(VecK& w, const Matrix& a, const VecL& v_hat) {
  for (int i = 0; i < kK; ++i) {
    pointwise(w.p[i], a[i].p[0], v_hat.p[0]);
    for (int j = 1; j < kL; ++j) pointwise_acc(w.p[i], a[i].p[j], v_hat.p[j]);
    for (auto& c : w.p[i]) c = reduce32(c);
    invntt_tomont(w.p[i]);
  }
}

template <typename T>
void wipe_obj(T& obj) {
  wipe(&obj, sizeof obj);
}

// --- sampling -------------------------------------------------------------

void rej_ntt_poly(Poly& a, const std::uint8_t rho[32], std::uint8_t s, std::uint8_t r) {
  Shake128 xof;
  xof.absorb({rho, 32});
  xof.absorb_byte(s);
  xof.absorb_byte(r);
  std::uint8_t buf[Shake128::kRate];
  int j = 0;
  while (j < kN) {
    xof.squeeze(buf);
    for (std::size_t p = 0; p + 3 <= sizeof buf && j < kN; p += 3) {
      std::int32_t t = buf[p] | (buf[p + 1] << 8) | ((buf[p + 2] & 0x7f) << 16);
      if (t < kQ) a[j++] = t;
    }
  }
}

void expand_a(Matrix& a, const std::uint8_t rho[32]) {
  for (int r = 0; r < kK; ++r)
    for (int s = 0; s < kL; ++s)
      rej_ntt_poly(a[r].p[s], rho, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(r));
}

// Coefficients in [-eta, eta] from SHAKE256(rho' || r as 2 bytes). The
// rejections depend only on the pseudo-random stream, not on the result.
void rej_bounded_poly(Poly& a, const std::uint8_t rho[64], std::uint16_t r) {
  Shake256 xof;
  xof.absorb({rho, 64});
  xof.absorb_byte(static_cast<std::uint8_t>(r));
  xof.absorb_byte(static_cast<std::uint8_t>(r >> 8));
  std::uint8_t buf[Shake256::kRate];
  int j = 0;
  while (j < kN) {
    xof.squeeze(buf);
    for (std::size_t p = 0; p < sizeof buf && j < kN; ++p) {
      std::int32_t z0 = buf[p] & 15, z1 = buf[p] >> 4;
      if (z0 < 9) a[j++] = kEta - z0;
      if (z1 < 9 && j < kN) a[j++] = kEta - z1;
    }
  }
  wipe(buf, sizeof buf);
}

void expand_mask(VecL& y, const std::uint8_t rho[64], int kappa) {
  std::uint8_t buf[kZPolyBytes];
  std::array<std::uint32_t, kN> t;
  for (int r = 0; r < kL; ++r) {
    auto nonce = static_cast<std::uint16_t>(kappa + r);
    Shake256 xof;
    xof.absorb({rho, 64});
    xof.absorb_byte(static_cast<std::uint8_t>(nonce));
    xof.absorb_byte(static_cast<std::uint8_t>(nonce >> 8));
    xof.squeeze(buf);
    unpack_bits<std::uint32_t>(buf, 20, t);
    for (int i = 0; i < kN; ++i) y.p[r][i] = kGamma1 - static_cast<std::int32_t>(t[i]);
  }
  wipe(buf, sizeof buf);
  wipe_obj(t);
}

void sample_in_ball(Poly& c, const std::uint8_t* c_tilde) {
  Shake256 xof;
  xof.absorb({c_tilde, kCTildeBytes});
  std::uint8_t sbytes[8];
  xof.squeeze(sbytes);
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<std::uint64_t>(sbytes[i]) << (8 * i);
  c.fill(0);
  for (int i = kN - kTau; i < kN; ++i) {
    std::uint8_t j;
    do {
      xof.squeeze({&j, 1});
    } while (j > i);
    c[i] = c[j];
    c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
}

// --- rounding ---------------------------------------------------------------

// r1 = HighBits(a), returns LowBits in a0; a in [0, q).
inline std::int32_t decompose(std::int32_t& a0, std::int32_t a) {
  std::int32_t a1 = (a + 127) >> 7;
  a1 = (a1 * 1025 + (1 << 21)) >> 22;
  a1 &= 15;
  a0 = a - a1 * 2 * kGamma2;
  a0 -= (((kQ - 1) / 2 - a0) >> 31) & kQ;
  return a1;
}

inline std::int32_t use_hint(std::int32_t a, std::int32_t hint) {
  std::int32_t a0;
  std::int32_t a1 = decompose(a0, a);
  if (hint == 0) return a1;
  return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
}

// Whether some coefficient has |c| >= bound; c reduced by reduce32. An early
// exit only tells what a rejected attempt would have told anyway.
template <int M>
bool exceeds(const Vec<M>& v, std::int32_t bound) {
  for (const auto& p : v.p)
    for (std::int32_t c : p) {
      std::int32_t t = c >> 31;
      t = c - (t & 2 * c);
      if (t >= bound) return true;
    }
  return false;
}

// --- encodings ----------------------------------------------------------------

void pack_poly(const Poly& a, std::int32_t offset, bool negate, unsigned bits, std::uint8_t* out) {
  std::array<std::uint32_t, kN> t;
  for (int i = 0; i < kN; ++i) t[i] = static_cast<std::uint32_t>(negate ? offset - a[i] : a[i] + offset);
  pack_bits<std::uint32_t>(t, bits, out);
  wipe_obj(t);
}

// Returns a nonzero mask when some packed value exceeds max_field.
std::uint32_t unpack_poly(Poly& a, const std::uint8_t* in, unsigned bits, std::int32_t offset,
                          std::uint32_t max_field) {
  std::array<std::uint32_t, kN> t;
  unpack_bits<std::uint32_t>(in, bits, t);
  std::uint32_t bad = 0;
  for (int i = 0; i < kN; ++i) {
    bad |= static_cast<std::uint32_t>(static_cast<std::int64_t>(max_field) - t[i] < 0);
    a[i] = offset - static_cast<std::int32_t>(t[i]);
  }
  wipe_obj(t);
  return bad;
}

struct SecretKey {
  std::uint8_t rho[32];
  std::uint8_t key[32];
  std::uint8_t tr[kTrBytes];
  VecL s1;
  VecK s2;
  VecK t0;
};

// Decodes sk; returns nonzero when a secret coefficient lies outside [-eta, eta].
std::uint32_t decode_sk(SecretKey& sk, const std::uint8_t* in) {
  std::memcpy(sk.rho, in, 32);
  std::memcpy(sk.key, in + 32, 32);
  std::memcpy(sk.tr, in + 64, kTrBytes);
  std::uint32_t bad = 0;
  for (int i = 0; i < kL; ++i) bad |= unpack_poly(sk.s1.p[i], in + kSkS1 + i * kEtaPolyBytes, 4, kEta, 2 * kEta);
  for (int i = 0; i < kK; ++i) bad |= unpack_poly(sk.s2.p[i], in + kSkS2 + i * kEtaPolyBytes, 4, kEta, 2 * kEta);
  for (int i = 0; i < kK; ++i)
    unpack_poly(sk.t0.p[i], in + kSkT0 + i * kT0PolyBytes, 13, 1 << (kD - 1), (1u << kD) - 1);
  return bad;
}

void encode_sk(const SecretKey& sk, std::uint8_t* out) {
  std::memcpy(out, sk.rho, 32);
  std::memcpy(out + 32, sk.key, 32);
  std::memcpy(out + 64, sk.tr, kTrBytes);
  for (int i = 0; i < kL; ++i) pack_poly(sk.s1.p[i], kEta, true, 4, out + kSkS1 + i * kEtaPolyBytes);
  for (int i = 0; i < kK; ++i) pack_poly(sk.s2.p[i], kEta, true, 4, out + kSkS2 + i * kEtaPolyBytes);
  for (int i = 0; i < kK; ++i) pack_poly(sk.t0.p[i], 1 << (kD - 1), true, 13, out + kSkT0 + i * kT0PolyBytes);
}

// From rho, s1 and s2: t1 (returned) and t0 (into t0), per Power2Round.
void compute_t(VecK& t1, VecK& t0, const std::uint8_t rho[32], const VecL& s1, const VecK& s2) {
  Matrix a;
  expand_a(a, rho);
  VecL s1_hat = s1;
  for (auto& p : s1_hat.p) ntt(p);
  matrix_mul(t1, a, s1_hat);
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kN; ++j) {
      std::int32_t t = caddq(reduce32(t1.p[i][j] + s2.p[i][j]));
      std::int32_t hi = (t + (1 << (kD - 1)) - 1) >> kD;
      t0.p[i][j] = t - (hi << kD);
      t1.p[i][j] = hi;
    }
  wipe_obj(s1_hat);
}

Bytes encode_pk(const std::uint8_t rho[32], const VecK& t1) {
  Bytes pk(kPublicKeyBytes);
  std::memcpy(pk.data(), rho, 32);
  for (int i = 0; i < kK; ++i) pack_poly(t1.p[i], 0, false, 10, pk.data() + 32 + i * kT1PolyBytes);
  return pk;
}

void hash_tr(std::uint8_t tr[kTrBytes], ByteView pk) {
  Shake256 h;
  h.absorb(pk);
  h.squeeze({tr, kTrBytes});
}

// mu = H(tr || M') with M' given in pieces, so the message is never copied.
void compute_mu(std::uint8_t mu[64], const std::uint8_t tr[kTrBytes], std::initializer_list<ByteView> parts) {
  Shake256 h;
  h.absorb({tr, kTrBytes});
  for (ByteView p : parts) h.absorb(p);
  h.squeeze({mu, 64});
}

void w1_encode(const VecK& w1, std::uint8_t* out) {
  for (int i = 0; i < kK; ++i) pack_poly(w1.p[i], 0, false, 4, out + i * kW1PolyBytes);
}

std::optional<Bytes> sign_mu(ByteView sk_bytes, const std::uint8_t mu[64], Randomness rnd) {
  SecretKey sk;
  decode_sk(sk, sk_bytes.data());
  Matrix a;
  expand_a(a, sk.rho);
  for (auto& p : sk.s1.p) ntt(p);
  for (auto& p : sk.s2.p) ntt(p);
  for (auto& p : sk.t0.p) ntt(p);

  std::uint8_t rho2[64];
  {
    Shake256 h;
    h.absorb({sk.key, 32});
    h.absorb(rnd);
    h.absorb({mu, 64});
    h.squeeze(rho2);
  }

  Bytes sig(kSignatureBytes);
  VecL y, z;
  VecK w, w0, w1, h;
  Poly c;
  std::uint8_t w1_bytes[kK * kW1PolyBytes];
  bool done = false;
  for (int attempt = 0, kappa = 0; attempt < kMaxSignAttempts && !done; ++attempt, kappa += kL) {
    expand_mask(y, rho2, kappa);
    z = y;
    for (auto& p : z.p) ntt(p);
    matrix_mul(w, a, z);
    for (int i = 0; i < kK; ++i)
      for (int j = 0; j < kN; ++j) w1.p[i][j] = decompose(w0.p[i][j], caddq(w.p[i][j]));
    w1_encode(w1, w1_bytes);
    {
      Shake256 hc;
      hc.absorb({mu, 64});
      hc.absorb(w1_bytes);
      hc.squeeze({sig.data(), kCTildeBytes});
    }
    sample_in_ball(c, sig.data());
    ntt(c);

    // z = y + c*s1
    for (int i = 0; i < kL; ++i) {
      pointwise(z.p[i], c, sk.s1.p[i]);
      invntt_tomont(z.p[i]);
      for (int j = 0; j < kN; ++j) z.p[i][j] = reduce32(z.p[i][j] + y.p[i][j]);
    }
    if (exceeds(z, kGamma1 - kBeta)) continue;

    // r0 = LowBits(w - c*s2)
    for (int i = 0; i < kK; ++i) {
      pointwise(h.p[i], c, sk.s2.p[i]);
      invntt_tomont(h.p[i]);
      for (int j = 0; j < kN; ++j) w0.p[i][j] = reduce32(w0.p[i][j] - h.p[i][j]);
    }
    if (exceeds(w0, kGamma2 - kBeta)) continue;

    for (int i = 0; i < kK; ++i) {
      pointwise(h.p[i], c, sk.t0.p[i]);
      invntt_tomont(h.p[i]);
      for (auto& v : h.p[i]) v = reduce32(v);
    }
    if (exceeds(h, kGamma2)) continue;

    // Hints: MakeHint(-c*t0, w - c*s2 + c*t0), from the low part and w1.
    int ones = 0;
    for (int i = 0; i < kK; ++i)
      for (int j = 0; j < kN; ++j) {
        std::int32_t a0 = w0.p[i][j] + h.p[i][j];
        std::int32_t a1 = w1.p[i][j];
        std::int32_t hint = (a0 > kGamma2) | (a0 < -kGamma2) | ((a0 == -kGamma2) & (a1 != 0));
        h.p[i][j] = hint;
        ones += hint;
      }
    if (ones > kOmega) continue;

    std::uint8_t* out = sig.data() + kCTildeBytes;
    for (int i = 0; i < kL; ++i) pack_poly(z.p[i], kGamma1, true, 20, out + i * kZPolyBytes);
    out += kL * kZPolyBytes;
    std::memset(out, 0, kOmega + kK);
    int index = 0;
    for (int i = 0; i < kK; ++i) {
      for (int j = 0; j < kN; ++j)
        if (h.p[i][j] != 0) out[index++] = static_cast<std::uint8_t>(j);
      out[kOmega + i] = static_cast<std::uint8_t>(index);
    }
    done = true;
  }

  wipe_obj(sk);
  wipe(rho2, sizeof rho2);
  wipe_obj(y);
  wipe_obj(z);
  wipe_obj(w);
  wipe_obj(w0);
  wipe_obj(w1);
  wipe_obj(h);
  wipe_obj(c);
  if (!done) return std::nullopt;
  return sig;
}

bool verify_mu(ByteView pk, const std::uint8_t mu[64], ByteView sig) {
  if (sig.size() != kSignatureBytes || pk.size() != kPublicKeyBytes) return false;
  const std::uint8_t* c_tilde = sig.data();
  VecL z;
  for (int i = 0; i < kL; ++i)
    unpack_poly(z.p[i], sig.data() + kCTildeBytes + i * kZPolyBytes, 20, kGamma1, (1u << 20) - 1);
  if (exceeds(z, kGamma1 - kBeta)) return false;

  // HintBitUnpack, with its rules for malformed encodings.
  VecK h{};
  const std::uint8_t* y = sig.data() + kCTildeBytes + kL * kZPolyBytes;
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    int end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    int first = index;
    for (; index < end; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h.p[i][y[index]] = 1;
    }
  }
  for (int i = index; i < kOmega; ++i)
    if (y[i] != 0) return false;

  Matrix a;
  expand_a(a, pk.data());
  VecK t1;
  for (int i = 0; i < kK; ++i) {
    unpack_poly(t1.p[i], pk.data() + 32 + i * kT1PolyBytes, 10, 0, (1u << 10) - 1);
    for (auto& v : t1.p[i]) v = -v << kD;  // unpack_poly negates; restore t1 * 2^d
    ntt(t1.p[i]);
  }
  Poly c;
  sample_in_ball(c, c_tilde);
  ntt(c);
  for (auto& p : z.p) ntt(p);

  VecK w;
  for (int i = 0; i < kK; ++i) {
    pointwise(w.p[i], a[i].p[0], z.p[0]);
    for (int j = 1; j < kL; ++j) pointwise_acc(w.p[i], a[i].p[j], z.p[j]);
    Poly ct1;
    pointwise(ct1, c, t1.p[i]);
    for (int j = 0; j < kN; ++j) w.p[i][j] = reduce32(w.p[i][j] - ct1[j]);
    invntt_tomont(w.p[i]);
    for (int j = 0; j < kN; ++j) w.p[i][j] = use_hint(caddq(w.p[i][j]), h.p[i][j]);
  }
  std::uint8_t w1_bytes[kK * kW1PolyBytes];
  w1_encode(w, w1_bytes);
  std::uint8_t c2[kCTildeBytes];
  Shake256 hc;
  hc.absorb({mu, 64});
  hc.absorb(w1_bytes);
  hc.squeeze(c2);
  return std::memcmp(c2, c_tilde, kCTildeBytes) == 0;
}

constexpr std::uint8_t kSpkiPrefix[] = {0x30, 0x82, 0x07, 0xb2, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,
                                        0x01, 0x65, 0x03, 0x04, 0x03, 0x12, 0x03, 0x82, 0x07, 0xa1, 0x00};
static_assert(sizeof kSpkiPrefix + kPublicKeyBytes == kSpkiBytes);

PqResult<void> check_context(ByteView ctx) {
  if (ctx.size() > kMaxContextBytes) return pq_fail(PqErrc::ContextTooLong, kMaxContextBytes, ctx.size());
  return {};
}

}  // namespace

PqResult<PublicKey> PublicKey::import(ByteView raw) {
  if (auto ok = check_length(kPublicKeyBytes, raw.size()); !ok) return std::unexpected(ok.error());
  return PublicKey(Bytes(raw.begin(), raw.end()));  // every 10-bit t1 field is valid
}

PqResult<PublicKey> PublicKey::import_spki(ByteView der) {
  if (auto ok = check_length(kSpkiBytes, der.size()); !ok) return std::unexpected(ok.error());
  if (std::memcmp(der.data(), kSpkiPrefix, sizeof kSpkiPrefix) != 0) return pq_fail(PqErrc::InvalidEncoding);
  return import(der.subspan(sizeof kSpkiPrefix));
}

PqResult<PublicKey> PublicKey::import_raw_or_spki(ByteView bytes) {
  if (bytes.size() == kSpkiBytes) return import_spki(bytes);
  return import(bytes);
}

Bytes PublicKey::to_spki() const {
  Bytes out(kSpkiBytes);
  std::memcpy(out.data(), kSpkiPrefix, sizeof kSpkiPrefix);
  std::memcpy(out.data() + sizeof kSpkiPrefix, bytes_.data(), kPublicKeyBytes);
  return out;
}

KeyPair KeyPair::from_seed(Seed xi) {
  std::uint8_t expanded[128];  // rho || rho' || K
  {
    Shake256 h;
    h.absorb(xi);
    h.absorb_byte(kK);
    h.absorb_byte(kL);
    h.squeeze(expanded);
  }
  SecretKey sk;
  std::memcpy(sk.rho, expanded, 32);
  std::memcpy(sk.key, expanded + 96, 32);
  for (int r = 0; r < kL; ++r) rej_bounded_poly(sk.s1.p[r], expanded + 32, static_cast<std::uint16_t>(r));
  for (int r = 0; r < kK; ++r) rej_bounded_poly(sk.s2.p[r], expanded + 32, static_cast<std::uint16_t>(kL + r));
  VecK t1;
  compute_t(t1, sk.t0, sk.rho, sk.s1, sk.s2);
  Bytes pk = encode_pk(sk.rho, t1);
  hash_tr(sk.tr, pk);
  SecureBytes sk_bytes(kPrivateKeyBytes);
  encode_sk(sk, sk_bytes.data());
  wipe_obj(sk);
  wipe(expanded, sizeof expanded);
  return KeyPair(std::move(sk_bytes), PublicKey(std::move(pk)));
}

PqResult<KeyPair> KeyPair::generate() {
  std::array<std::uint8_t, kSeedBytes> seed;
  if (auto ok = fill_random(seed); !ok) return std::unexpected(ok.error());
  KeyPair kp = from_seed(seed);
  wipe_obj(seed);
  return kp;
}

PqResult<KeyPair> KeyPair::import(ByteView bytes) {
  if (auto ok = check_length(kPrivateKeyBytes, bytes.size()); !ok) return std::unexpected(ok.error());
  SecretKey sk;
  auto result = [&]() -> PqResult<KeyPair> {
    if (decode_sk(sk, bytes.data()) != 0) return pq_fail(PqErrc::InvalidEncoding);
    VecK t1, t0;
    compute_t(t1, t0, sk.rho, sk.s1, sk.s2);
    Bytes pk = encode_pk(sk.rho, t1);
    std::uint8_t tr[kTrBytes];
    hash_tr(tr, pk);
    bool tr_ok = ct_equal({tr, kTrBytes}, {sk.tr, kTrBytes});
    bool t0_ok = ct_equal({reinterpret_cast<const std::uint8_t*>(&t0), sizeof t0},
                          {reinterpret_cast<const std::uint8_t*>(&sk.t0), sizeof sk.t0});
    wipe_obj(t0);
    if (!tr_ok) return pq_fail(PqErrc::PublicKeyHashMismatch);
    if (!t0_ok) return pq_fail(PqErrc::InconsistentKey);
    return KeyPair(secure_copy(bytes), PublicKey(std::move(pk)));
  }();
  wipe_obj(sk);
  return result;
}

PqResult<Bytes> sign_internal(const KeyPair& key, ByteView message, Randomness rnd) {
  std::uint8_t mu[64];
  compute_mu(mu, key.private_key().data() + 64, {message});
  auto sig = sign_mu(key.private_key(), mu, rnd);
  if (!sig) return pq_fail(PqErrc::SigningFailed);
  return std::move(*sig);
}

bool verify_internal(const PublicKey& key, ByteView message, ByteView signature) {
  std::uint8_t tr[kTrBytes], mu[64];
  hash_tr(tr, key.bytes());
  compute_mu(mu, tr, {message});
  return verify_mu(key.bytes(), mu, signature);
}

PqResult<Bytes> sign(const KeyPair& key, ByteView message, const SignOptions& options) {
  if (auto ok = check_context(options.context); !ok) return std::unexpected(ok.error());
  std::array<std::uint8_t, kRandomBytes> rnd{};
  if (!options.deterministic) {
    if (auto ok = fill_random(rnd); !ok) return std::unexpected(ok.error());
  }
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(options.context.size())};
  std::uint8_t mu[64];
  compute_mu(mu, key.private_key().data() + 64, {ByteView(prefix, 2), options.context, message});
  auto sig = sign_mu(key.private_key(), mu, rnd);
  wipe_obj(rnd);
  if (!sig) return pq_fail(PqErrc::SigningFailed);
  return std::move(*sig);
}

PqResult<void> verify(const PublicKey& key, ByteView message, ByteView signature, ByteView context) {
  if (auto ok = check_context(context); !ok) return std::unexpected(ok.error());
  if (auto ok = check_length(kSignatureBytes, signature.size()); !ok) return std::unexpected(ok.error());
  std::uint8_t tr[kTrBytes], mu[64];
  hash_tr(tr, key.bytes());
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(context.size())};
  compute_mu(mu, tr, {ByteView(prefix, 2), context, message});
  if (!verify_mu(key.bytes(), mu, signature)) return pq_fail(PqErrc::VerificationFailed);
  return {};
}

}  // namespace quarnel::crypto::pq::mldsa65
