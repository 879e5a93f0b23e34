// Fuzz target: the signature sidecar of the signed stores (`<store>.sig`), a
// file anyone with write access to the data directory can replace. Checks
// that no text reads out of bounds or recurses without limit, and that a
// sidecar that reads renders to a text that reads to the same record and
// renders to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/policy_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::crypto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sig = parse_store_signature(text);
  if (!sig) return 0;
  const std::string rendered = render_store_signature(*sig);
  auto again = parse_store_signature(rendered);
  if (!again || !(*again == *sig)) std::abort();
  if (render_store_signature(*again) != rendered) std::abort();
  return 0;
}
