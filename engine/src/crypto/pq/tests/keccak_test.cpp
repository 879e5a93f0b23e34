#include "crypto/pq/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "crypto/pq/tests/test_support.h"

namespace quarnel::crypto::pq {
namespace {

using testing::hex;

std::vector<std::uint8_t> openssl_digest(const char* name, const std::vector<std::uint8_t>& msg,
                                         std::size_t out_len) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_get_digestbyname(name);
  std::vector<std::uint8_t> out(out_len);
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, msg.data(), msg.size());
  if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
  } else {
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(Keccak, KnownDigestsOfEmptyInput) {
  EXPECT_EQ(hex(Sha3_256().digest()), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  Shake128 s;
  std::array<std::uint8_t, 32> out;
  s.squeeze(out);
  EXPECT_EQ(hex(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
}

// Lengths around the rates (72, 136, 168) with absorb and squeeze cut into
// uneven pieces must match OpenSSL's one-shot digests.
TEST(Keccak, MatchesOpenSslAcrossBlockBoundaries) {
  std::mt19937_64 rng(7);
  for (std::size_t len : {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 500, 1000}) {
    auto msg = testing::random_bytes(rng, len);
    auto feed = [&](KeccakSponge& k) {
      std::size_t pos = 0, step = 1;
      while (pos < msg.size()) {
        std::size_t take = std::min(step, msg.size() - pos);
        k.absorb({msg.data() + pos, take});
        pos += take;
        step = step * 3 + 1;
      }
    };
    auto squeeze_cut = [&](KeccakSponge& k, std::size_t total) {
      std::vector<std::uint8_t> out(total);
      std::size_t pos = 0, step = 5;
      while (pos < total) {
        std::size_t take = std::min(step, total - pos);
        k.squeeze({out.data() + pos, take});
        pos += take;
        step = step * 2 + 3;
      }
      return out;
    };
    Sha3_256 a;
    feed(a);
    EXPECT_EQ(squeeze_cut(a, 32), openssl_digest("SHA3-256", msg, 32)) << len;
    Sha3_512 b;
    feed(b);
    EXPECT_EQ(squeeze_cut(b, 64), openssl_digest("SHA3-512", msg, 64)) << len;
    Shake128 c;
    feed(c);
    EXPECT_EQ(squeeze_cut(c, 600), openssl_digest("SHAKE128", msg, 600)) << len;
    Shake256 d;
    feed(d);
    EXPECT_EQ(squeeze_cut(d, 600), openssl_digest("SHAKE256", msg, 600)) << len;
  }
}

TEST(Keccak, ResetStartsAfresh) {
  Shake256 s;
  s.absorb_byte(1);
  std::array<std::uint8_t, 16> first, second;
  s.squeeze(first);
  s.reset();
  s.absorb_byte(1);
  s.squeeze(second);
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace quarnel::crypto::pq
