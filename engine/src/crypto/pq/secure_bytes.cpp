#include "crypto/pq/secure_bytes.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>

namespace quarnel::crypto::pq {

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

PqResult<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pq_fail(PqErrc::RandomUnavailable);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

bool ct_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quarnel::crypto::pq
