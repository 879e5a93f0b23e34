#include "protocol/quic_initial.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>

#include "common/log.h"
#include "protocol/http_tls_fields.h"
#include "protocol/md_ctx.h"
#include "protocol/tls_fingerprint.h"
#include "protocol/wire_read.h"

namespace quarnel::protocol {
namespace {

constexpr std::uint8_t kV1InitialSalt[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Algorithms are fetched once: OpenSSL 3 would otherwise look them up again
// on every datagram, which costs more than the work itself.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_CIPHER* aes128_ecb() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return c;
}
const EVP_CIPHER* aes128_gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return c;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The contexts a key derivation and a decryption need, made once per thread
// and reused for every datagram that thread reads. They hold no secret
// between calls that matters (each call sets its own key), and nothing is
// shared between threads.
struct QuicCryptoContexts {
  MdCtx md{EVP_MD_CTX_new()};
  CipherCtx ecb{EVP_CIPHER_CTX_new()};
  CipherCtx gcm{EVP_CIPHER_CTX_new()};
};

QuicCryptoContexts& crypto_contexts() {
  thread_local QuicCryptoContexts contexts;
  return contexts;
}

using Sha256 = std::array<std::uint8_t, 32>;

// HMAC-SHA-256 (RFC 2104) of the concatenated `parts` under `key`, on the
// thread's digest context. OpenSSL's HKDF, and the one-shot HMAC it is built
// on, look the MAC and the digest up by name on every call, and each look-up
// takes the read lock of OpenSSL's algorithm store: sixteen locks for every
// QUIC connection's first datagram. Made from the digest fetched once, a
// derivation takes none.
bool hmac_sha256(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts,
                 Sha256& out) {
  EVP_MD_CTX* ctx = crypto_contexts().md.get();
  const EVP_MD* md = sha256();
  if (!ctx || !md) return false;
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> block{};
  unsigned int len = 0;
  if (key.size() > kBlock) {
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, key.data(), key.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, block.data(), &len) != 1)
      return false;
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<std::uint8_t, kBlock> pad;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  Sha256 inner;
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, pad.data(), pad.size()) != 1) return false;
  for (const auto& part : parts)
    if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) return false;
  if (EVP_DigestFinal_ex(ctx, inner.data(), &len) != 1 || len != inner.size()) return false;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  return EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, pad.data(), pad.size()) == 1 &&
         EVP_DigestUpdate(ctx, inner.data(), inner.size()) == 1 && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 &&
         len == out.size();
}

// HKDF-Extract (RFC 5869) into `out` (32 bytes).
bool hkdf_extract(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt, std::span<std::uint8_t> out) {
  Sha256 prk;
  if (out.size() != prk.size() || !hmac_sha256(salt, {key}, prk)) return false;
  std::copy(prk.begin(), prk.end(), out.begin());
  return true;
}

// HKDF-Expand (RFC 5869): `out.size()` bytes from the pseudorandom key and `info`.
bool hkdf_expand(std::span<const std::uint8_t> key, std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  if (out.size() > 255 * Sha256{}.size()) return false;
  Sha256 t;
  std::size_t t_len = 0;
  std::uint8_t counter = 1;
  for (std::size_t done = 0; done < out.size(); ++counter) {
    if (!hmac_sha256(key, {std::span<const std::uint8_t>(t.data(), t_len), info, std::span(&counter, 1)}, t))
      return false;
    t_len = t.size();
    const std::size_t n = std::min(t.size(), out.size() - done);
    std::copy_n(t.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  return true;
}

// TLS 1.3 HKDF-Expand-Label with an empty context, into `out` (its size is
// the output length). Labels longer than the one-byte length allows fail.
bool expand_label_into(std::span<const std::uint8_t> secret, std::string_view label, std::span<std::uint8_t> out) {
  constexpr std::string_view kPrefix = "tls13 ";
  if (label.size() > 255 - kPrefix.size() || out.size() > 0xFFFF) return false;
  std::array<std::uint8_t, 2 + 1 + 255 + 1> info{};
  std::size_t n = 0;
  info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
  info[n++] = static_cast<std::uint8_t>(out.size());
  info[n++] = static_cast<std::uint8_t>(kPrefix.size() + label.size());
  for (char ch : kPrefix) info[n++] = static_cast<std::uint8_t>(ch);
  for (char ch : label) info[n++] = static_cast<std::uint8_t>(ch);
  info[n++] = 0;  // empty context
  return hkdf_expand(secret, std::span<const std::uint8_t>(info.data(), n), out);
}

bool aes128_ecb_block(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t> in16,
                      std::uint8_t out[16]) {
  EVP_CIPHER_CTX* ctx = crypto_contexts().ecb.get();
  int len = 0;
  return ctx && aes128_ecb() && EVP_EncryptInit_ex(ctx, aes128_ecb(), nullptr, key.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &len, in16.data(), 16) == 1 &&
         len == 16;
}

bool aes128_gcm_open(const QuicInitialKeys& keys, std::span<const std::uint8_t, 12> nonce,
                     std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                     std::span<const std::uint8_t> tag, std::vector<std::uint8_t>& plain) {
  EVP_CIPHER_CTX* ctx = crypto_contexts().gcm.get();
  if (!ctx || !aes128_gcm()) return false;
  plain.resize(ciphertext.size());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, aes128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, keys.key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx, plain.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) != 1) {
    return false;
  }
  int final_len = 0;
  return EVP_DecryptFinal_ex(ctx, plain.data() + len, &final_len) == 1;
}

// Reads a varint at `pos`, advancing it; false when it does not fit.
bool varint_at(std::span<const std::uint8_t> d, std::size_t& pos, std::uint64_t& value) {
  if (pos > d.size()) return false;
  const auto v = read_quic_varint(d.subspan(pos));
  if (!v) return false;
  value = v->first;
  pos += v->second;
  return true;
}

QuicInitialFacts facts_from_client_hello(std::span<const std::uint8_t> c) {
  QuicInitialFacts facts;
  const std::size_t h = c.size();
  facts.sni = client_hello_sni(c, h);
  if (h > 3 && c[0] == 1) {
    const std::size_t body_len = be24(c, 1);
    if (h >= body_len + 4) {
      const auto body = c.subspan(4, body_len);
      facts.ja4 = ja4_fingerprint(body, 'q');
      if (auto va = client_hello_version_alpn(body, body_len)) facts.alpn = std::move(va->alpn);
    }
  }
  return facts;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::size_t>> read_quic_varint(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::size_t size = std::size_t{1} << (bytes[0] >> 6);
  if (bytes.size() < size) return std::nullopt;
  std::uint64_t value = bytes[0] & 0x3F;
  for (std::size_t i = 1; i < size; ++i) value = value << 8 | bytes[i];
  return std::pair{value, size};
}

std::optional<QuicInitialKeys> derive_quic_initial_keys(std::span<const std::uint8_t> dcid) {
  std::array<std::uint8_t, 32> initial_secret{};
  std::array<std::uint8_t, 32> client{};
  QuicInitialKeys keys;
  if (!hkdf_extract(dcid, kV1InitialSalt, initial_secret) ||
      !expand_label_into(initial_secret, "client in", client) || !expand_label_into(client, "quic key", keys.key) ||
      !expand_label_into(client, "quic iv", keys.iv) || !expand_label_into(client, "quic hp", keys.hp)) {
    return std::nullopt;
  }
  return keys;
}

std::optional<std::span<const std::uint8_t>> quic_initial_client_hello(std::span<const std::uint8_t> d) {
  // The header and the decrypted payload, in buffers this thread keeps:
  // every QUIC connection's first datagram is opened here.
  thread_local std::vector<std::uint8_t> header;
  thread_local std::vector<std::uint8_t> plain;
  const std::size_t n = d.size();
  if (n < 6 || d[0] < 0xC0 || (d[0] & 0x30) != 0) return {};
  if (d[1] != 0 || d[2] != 0 || d[3] != 0 || d[4] != 1) return {};
  const std::size_t dcid_len = d[5];
  if (n < dcid_len + 6) return {};
  const auto dcid = d.subspan(6, dcid_len);
  std::size_t pos = 6 + dcid_len;
  if (pos >= n) return {};
  pos += 1 + d[pos];  // source connection id
  std::uint64_t token_len = 0, length = 0;
  if (!varint_at(d, pos, token_len) || token_len > n - pos) return {};
  pos += token_len;
  if (!varint_at(d, pos, length) || length > n - pos) return {};
  const std::size_t pn = pos;
  const std::size_t packet_end = pn + length;

  const auto keys = derive_quic_initial_keys(dcid);
  if (!keys) return {};
  if (pn + 4 + 16 > packet_end) return {};
  std::uint8_t mask[16];
  if (!aes128_ecb_block(keys->hp, d.subspan(pn + 4, 16), mask)) return {};

  header.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(pn) + 4);
  header[0] ^= mask[0] & 0x0F;
  const std::size_t pn_len = (header[0] & 3) + 1;
  std::uint64_t packet_number = 0;
  for (std::size_t i = 0; i < pn_len; ++i) {
    header[pn + i] ^= mask[1 + i];
    packet_number = packet_number << 8 | header[pn + i];
  }
  header.resize(pn + pn_len);
  if (packet_end - (pn + pn_len) < 16) return {};

  std::array<std::uint8_t, 12> nonce = keys->iv;
  for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<std::uint8_t>(packet_number >> (56 - 8 * i));
  const auto ciphertext = d.subspan(pn + pn_len, packet_end - 16 - (pn + pn_len));
  const auto tag = d.subspan(packet_end - 16, 16);
  if (!aes128_gcm_open(*keys, nonce, header, ciphertext, tag, plain)) return {};

  std::size_t f = 0;
  while (f < plain.size() && (plain[f] == 0x00 || plain[f] == 0x01)) ++f;
  if (f >= plain.size() || plain[f] != 0x06) return {};
  ++f;
  std::uint64_t offset = 0, crypto_len = 0;
  if (!varint_at(plain, f, offset)) return {};
  if (offset != 0) {
    LOG_TRACE("quarnel_engine::protocol::quic_initial",
              "R-74: QUIC ClientHello CRYPTO frame does not start at offset 0 (fragmented across multiple Initial "
              "packets) \u2014 SNI/JA4-Q lost for this connection, not reassembled crypto_offset={}",
              offset);
    return {};
  }
  if (!varint_at(plain, f, crypto_len) || crypto_len > plain.size() - f) return {};
  return std::span<const std::uint8_t>(plain).subspan(f, crypto_len);
}

QuicInitialFacts decrypt_quic_initial(std::span<const std::uint8_t> d) {
  const auto hello = quic_initial_client_hello(d);
  if (!hello) return {};
  return facts_from_client_hello(*hello);
}

}  // namespace quarnel::protocol
