// Fuzz target: the DNS sentinel file the engine reads at start-up to put
// back the DNS servers a crashed run had replaced; anyone who can write the
// data directory can write it. Checks that no text reads out of bounds or
// recurses without limit, and that a sentinel that reads writes back (in the
// current form) to a text that reads to the same interface and server lists
// and writes to itself again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/dns_redirect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::platform;
  if (size > kDnsSentinelMaxBytes) return 0;
  auto first = parse_dns_sentinel(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first) return 0;
  const auto servers = sentinel_original_servers(*first);
  if (first->v >= 2 && servers.size() != first->original_v4.size() + first->original_v6.size()) std::abort();
  const std::string written = render_dns_sentinel(first->if_index, first->original_v4, first->original_v6);
  auto again = parse_dns_sentinel(written);
  if (!again || again->v != 2 || again->if_index != first->if_index || again->original_v4 != first->original_v4 ||
      again->original_v6 != first->original_v6 || !again->original_servers.empty())
    std::abort();
  if (render_dns_sentinel(again->if_index, again->original_v4, again->original_v6) != written) std::abort();
  return 0;
}
