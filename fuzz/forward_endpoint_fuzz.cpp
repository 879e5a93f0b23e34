// Fuzz target: the SIEM and webhook endpoint texts the operator (or a shared
// settings file) gives, which decide where flow events are sent. Checks that
// no text reads out of bounds, and that an endpoint that parses is rebuilt
// (endpoint_url, the URL requests are made from) into a text that parses to
// the very same parts: the host and port the internal-host guard screened are
// the ones that are used.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "monitors/forward_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  if (size > monitors::kMaxEndpointBytes + 16) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)monitors::shown_endpoint(text);
  (void)monitors::is_internal_host(text);
  const auto endpoint = monitors::parse_forward_endpoint(text);
  if (!endpoint) return 0;
  (void)monitors::is_internal_host(endpoint->host);
  const std::string url = monitors::endpoint_url(*endpoint);
  const auto again = monitors::parse_forward_endpoint(url);
  if (!again || *again != *endpoint) std::abort();
  return 0;
}
