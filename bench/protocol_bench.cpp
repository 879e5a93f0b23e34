// First-payload parsing: TLS fingerprints per ClientHello and QUIC Initial decryption.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "protocol/http_request.h"
#include "protocol/http_tls_fields.h"
#include "protocol/quic_initial.h"
#include "protocol/tls_fingerprint.h"

namespace {
using namespace quarnel::protocol;
using Bytes = std::vector<std::uint8_t>;

Bytes client_hello() {
  std::ifstream in(BENCH_DATA_DIR "/openssl_client_hello.bin", std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

void BM_ClientHelloAllFingerprints(benchmark::State& state) {
  const Bytes ch = client_hello();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tls_record_ja3(ch));
    benchmark::DoNotOptimize(tls_record_ja4(ch));
    benchmark::DoNotOptimize(tls_record_sni(ch));
    benchmark::DoNotOptimize(tls_record_version_alpn(ch));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientHelloAllFingerprints);

void BM_Ja4Only(benchmark::State& state) {
  const Bytes ch = client_hello();
  for (auto _ : state) benchmark::DoNotOptimize(tls_record_ja4(ch));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ja4Only);

void BM_Ja4h(benchmark::State& state) {
  const std::string req = "GET /index.html HTTP/1.1\r\nHost: example.com\r\nUser-Agent: bench\r\nAccept: */*\r\n"
                          "Accept-Language: en-US,en\r\nCookie: a=1; b=2\r\n\r\n";
  const Bytes b(req.begin(), req.end());
  for (auto _ : state) benchmark::DoNotOptimize(ja4h_fingerprint(b));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ja4h);

// A client Initial carrying the captured ClientHello in one CRYPTO frame.
Bytes quic_initial() {
  const Bytes rec = client_hello();
  Bytes frame{0x06, 0x00};
  const std::size_t len = rec.size() - 5;
  frame.push_back(static_cast<std::uint8_t>(0x40 | (len >> 8)));
  frame.push_back(static_cast<std::uint8_t>(len));
  frame.insert(frame.end(), rec.begin() + 5, rec.end());
  frame.resize(1162, 0);
  const Bytes dcid{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  const auto keys = *derive_quic_initial_keys(dcid);
  Bytes header{0xc3, 0, 0, 0, 1, 8};
  header.insert(header.end(), dcid.begin(), dcid.end());
  header.insert(header.end(), {0, 0, static_cast<std::uint8_t>(0x40 | ((4 + 1162 + 16) >> 8)),
                               static_cast<std::uint8_t>(4 + 1162 + 16), 0, 0, 0, 2});
  auto nonce = keys.iv;
  nonce[11] ^= 2;
  Bytes ct(frame.size()), tag(16);
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, nullptr, &n, header.data(), static_cast<int>(header.size()));
  EVP_EncryptUpdate(ctx, ct.data(), &n, frame.data(), static_cast<int>(frame.size()));
  EVP_EncryptFinal_ex(ctx, nullptr, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  Bytes packet = header;
  packet.insert(packet.end(), ct.begin(), ct.end());
  packet.insert(packet.end(), tag.begin(), tag.end());
  // Header protection.
  unsigned char mask[16];
  ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, keys.hp.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, mask, &n, packet.data() + 18 + 4, 16);  // sample: 4 bytes past the packet number start
  EVP_CIPHER_CTX_free(ctx);
  packet[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) packet[18 + i] ^= mask[1 + i];
  return packet;
}

void BM_QuicInitialDecrypt(benchmark::State& state) {
  const Bytes packet = quic_initial();
  if (!decrypt_quic_initial(packet).sni) {
    state.SkipWithError("test packet did not decrypt");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(decrypt_quic_initial(packet));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuicInitialDecrypt);

}  // namespace

namespace {
void BM_Sha256Hex12(benchmark::State& state) {
  const std::string text = "0005,000a,000b,000d,0015,0016,0017,0023,002b,002d,0031,0033_0403,0503,0603";
  for (auto _ : state) benchmark::DoNotOptimize(sha256_hex12(text));
}
BENCHMARK(BM_Sha256Hex12);
}  // namespace
