// Keccak-f[1600] sponge with SHA3-256, SHA3-512, SHAKE128 and SHAKE256.
//
// ML-DSA and ML-KEM read their matrices and noise from SHAKE output of no
// fixed length, pulled a few bytes at a time; OpenSSL 3.0 cannot squeeze step
// by step, so the sponge is ours. Absorb any number of times, then squeeze any
// number of times; squeezed bytes are the same however the requests are cut.
// The state is wiped on destruction, since it often holds secret seeds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarnel::crypto::pq {

void keccak_f1600(std::uint64_t state[25]);

class KeccakSponge {
 public:
  // rate in bytes (168 for SHAKE128 ... 72 for SHA3-512); domain is the
  // padding byte that carries the suffix bits (0x06 SHA3, 0x1f SHAKE).
  KeccakSponge(std::size_t rate, std::uint8_t domain) noexcept : rate_(rate), domain_(domain) {}
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  void absorb(std::span<const std::uint8_t> data) noexcept;
  void absorb_byte(std::uint8_t b) noexcept { absorb(std::span<const std::uint8_t>(&b, 1)); }
  // The first squeeze closes absorption; absorbing afterwards is a misuse.
  void squeeze(std::span<std::uint8_t> out) noexcept;
  void reset() noexcept;

 private:
  void finish() noexcept;

  std::uint64_t state_[25] = {};
  std::size_t rate_;
  std::size_t pos_ = 0;
  std::uint8_t domain_;
  bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 168;
  Shake128() noexcept : KeccakSponge(kRate, 0x1f) {}
};

class Shake256 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 136;
  Shake256() noexcept : KeccakSponge(kRate, 0x1f) {}
};

class Sha3_256 : public KeccakSponge {
 public:
  static constexpr std::size_t kDigest = 32;
  Sha3_256() noexcept : KeccakSponge(136, 0x06) {}
  std::array<std::uint8_t, kDigest> digest() noexcept {
    std::array<std::uint8_t, kDigest> d;
    squeeze(d);
    return d;
  }
};

class Sha3_512 : public KeccakSponge {
 public:
  static constexpr std::size_t kDigest = 64;
  Sha3_512() noexcept : KeccakSponge(72, 0x06) {}
  std::array<std::uint8_t, kDigest> digest() noexcept {
    std::array<std::uint8_t, kDigest> d;
    squeeze(d);
    return d;
  }
};

}  // namespace quarnel::crypto::pq
