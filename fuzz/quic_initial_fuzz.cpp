// Fuzz target: QUIC Initial payloads after decryption. The fuzzer's bytes
// become the plaintext of a client Initial protected with the real Initial
// keys, so decrypt_quic_initial gets past the AEAD check and its frame walk,
// CRYPTO handling and ClientHello reading see every input. Checks that no
// payload reads out of bounds, overflows or hangs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/quic_initial.h"
#include "protocol/tests/quic_protect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::protocol;
  static const QuicInitialKeys keys = *derive_quic_initial_keys(test::kDcid);
  if (size > 4096) return 0;
  // Clients pad Initials to 1200 bytes; zero bytes are PADDING frames.
  std::vector<std::uint8_t> payload(data, data + size);
  if (payload.size() < 1162) payload.resize(1162, 0);
  (void)decrypt_quic_initial(test::protect_initial(keys, payload, 2));
  return 0;
}
