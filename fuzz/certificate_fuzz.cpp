// Fuzz target: the device identity files of the data directory, which its
// owner (or anything running as them) can change: `device_cert.json` and
// `device_ca.key`. The first byte picks the file. Checks that no text reads
// out of bounds or recurses without limit; that a certificate that reads
// renders to a text that reads to the same certificate and renders to itself,
// and that its signing body is built without fault; that a CA key file that
// decodes gives keys no larger than its text, and imports only at the key
// length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/ca_key_file.h"
#include "crypto/identity.h"

namespace {

void check_certificate(std::string_view text) {
  using namespace quarnel::crypto;
  if (text.size() > kDeviceCertMaxBytes) return;
  auto first = parse_certificate(text);
  if (!first) return;
  (void)certificate_signing_body(*first);
  const std::string rendered = render_certificate(*first);
  auto again = parse_certificate(rendered);
  if (!again || !(*again == *first)) std::abort();
  if (render_certificate(*again) != rendered) std::abort();
}

void check_ca_key(std::string_view text) {
  using namespace quarnel::crypto;
  if (text.size() > kDeviceCaKeyMaxBytes) return;
  auto decoded = decode_stored_ca_key(text);
  if (!decoded) return;
  if (decoded->signing_key.size() > text.size() || decoded->public_key.size() > text.size()) std::abort();
  namespace slhdsa = quarnel::crypto::pq::slhdsa;
  auto key = slhdsa::KeyPair::import(slhdsa::ParameterSet::Sha2_128s, decoded->signing_key);
  if (key.has_value() != (decoded->signing_key.size() == kSlhDsaPrivateKeyBytes)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    check_certificate(text);
  else
    check_ca_key(text);
  return 0;
}
