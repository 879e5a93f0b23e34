#include "crypto/pq/keccak.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/pq/secure_bytes.h"

namespace quarnel::crypto::pq {
namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane order of the combined rho and pi steps.
constexpr unsigned kRho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14,
                               27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr unsigned kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4,
                              15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

inline std::uint64_t rotl(std::uint64_t x, unsigned n) { return (x << n) | (x >> (64 - n)); }

}  // namespace

// Fully unrolled by the compiler: every index below is a constant, so the
// state stays in registers and no lane position depends on data.
void keccak_f1600(std::uint64_t s[25]) {
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      std::uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) s[y + x] ^= d;
    }
    std::uint64_t t = s[1];
#pragma GCC unroll 24
    for (int i = 0; i < 24; ++i) {
      unsigned j = kPi[i];
      std::uint64_t next = s[j];
      s[j] = rotl(t, kRho[i]);
      t = next;
    }
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
      std::uint64_t row[5];
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) row[x] = s[y + x];
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) s[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    s[0] ^= kRoundConstants[round];
  }
}

// Lanes are little-endian; the byte view below relies on a little-endian host,
// which every target of this code is.
static_assert(std::endian::native == std::endian::little);

KeccakSponge::~KeccakSponge() { wipe(state_, sizeof state_); }

void KeccakSponge::reset() noexcept {
  wipe(state_, sizeof state_);
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::absorb(std::span<const std::uint8_t> data) noexcept {
  auto* bytes = reinterpret_cast<std::uint8_t*>(state_);
  const std::uint8_t* in = data.data();
  std::size_t len = data.size();
  while (len > 0) {
    if (pos_ == 0 && len >= rate_) {
      for (std::size_t i = 0; i < rate_ / 8; ++i) {
        std::uint64_t lane;
        std::memcpy(&lane, in + 8 * i, 8);
        state_[i] ^= lane;
      }
      keccak_f1600(state_);
      in += rate_;
      len -= rate_;
      continue;
    }
    std::size_t take = std::min(len, rate_ - pos_);
    for (std::size_t i = 0; i < take; ++i) bytes[pos_ + i] ^= in[i];
    pos_ += take;
    in += take;
    len -= take;
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::finish() noexcept {
  auto* bytes = reinterpret_cast<std::uint8_t*>(state_);
  bytes[pos_] ^= domain_;
  bytes[rate_ - 1] ^= 0x80;
  keccak_f1600(state_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) finish();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(state_);
  std::size_t done = 0;
  while (done < out.size()) {
    if (pos_ == rate_) {
      keccak_f1600(state_);
      pos_ = 0;
    }
    std::size_t take = std::min(out.size() - done, rate_ - pos_);
    std::memcpy(out.data() + done, bytes + pos_, take);
    pos_ += take;
    done += take;
  }
}

}  // namespace quarnel::crypto::pq
