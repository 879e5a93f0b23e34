// The simulated DNS client cache's state file over arbitrary contents:
// reading never goes out of bounds, a state that reads is written back to a
// file that reads to the same state, and printing it as the cache listing
// does not fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "os/dns_cache_sim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::os;
  if (size > kDnsClientCacheStateMaxBytes) return 0;
  auto state = parse_dns_client_cache_state(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  auto again = parse_dns_client_cache_state(render_dns_client_cache_state(*state));
  if (!again || !(*again == *state)) std::abort();
  (void)render_displaydns(*state);
  return 0;
}
