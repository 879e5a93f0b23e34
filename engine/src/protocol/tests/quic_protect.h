// Test helper: protects a QUIC Initial the way a client does, so tests and
// the fuzz target can feed decrypt_quic_initial packets whose payload they
// chose (a fuzzer's bytes would never pass the AEAD check on their own).
// Header-only; only tests and fuzz targets include it.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "protocol/quic_initial.h"
#include "protocol/tests/protocol_test_util.h"

namespace quarnel::protocol::test {

// The client's Destination Connection ID of RFC 9001 Appendix A.
inline const Bytes kDcid = from_hex("8394c8f03e515708");

inline Bytes aes_ecb(const Bytes& key, const Bytes& block) {
  Bytes out(32);
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &len, block.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

// Protects an Initial the way a client does (RFC 9001 5.3 and 5.4), with a
// 4-byte packet number; `version` and `first` let tests build odd packets.
inline Bytes protect_initial(const QuicInitialKeys& keys, const Bytes& payload, std::uint32_t pn,
                             const Bytes& version = {0, 0, 0, 1}, std::uint8_t first = 0xc3) {
  Bytes header{first};
  test::append(header, version);
  header.push_back(static_cast<std::uint8_t>(kDcid.size()));
  test::append(header, kDcid);
  header.push_back(0);  // SCID length
  header.push_back(0);  // token length
  test::put16(header, 0x4000 | (4 + payload.size() + 16));
  const std::size_t pn_offset = header.size();
  for (int i = 3; i >= 0; --i) header.push_back(static_cast<std::uint8_t>(pn >> (8 * i)));

  Bytes nonce(keys.iv.begin(), keys.iv.end());
  for (int i = 0; i < 4; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));
  Bytes ct(payload.size()), tag(16);
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, keys.key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, nullptr, &len, header.data(), static_cast<int>(header.size()));
  EVP_EncryptUpdate(ctx, ct.data(), &len, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(ctx, nullptr, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);

  Bytes packet = header + ct + tag;
  const Bytes sample(packet.begin() + static_cast<long>(pn_offset) + 4, packet.begin() + static_cast<long>(pn_offset) + 20);
  const Bytes mask = aes_ecb(Bytes(keys.hp.begin(), keys.hp.end()), sample);
  packet[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return packet;
}

}  // namespace quarnel::protocol::test
