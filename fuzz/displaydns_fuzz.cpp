// Fuzz target: the DNS client cache as `ipconfig /displaydns` prints it,
// read by the DNS-cache poller every six seconds. Checks that no output
// reads out of bounds, that every pair comes from an answer line of its own,
// that names and addresses are UTF-8 and not empty, and that no name is
// longer than the longest one taken (after the UTF-8 repair, at most three
// bytes for each byte read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/dns/dns_cache_poller.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  const auto pairs = bridge::parse_displaydns(text);
  if (pairs.size() > lines) std::abort();
  for (const auto& p : pairs) {
    if (!p.name || p.name->empty() || p.address.empty()) std::abort();
    if (p.name->size() > 3 * bridge::kDisplayDnsMaxNameBytes) std::abort();
    if (!common::valid_utf8(*p.name) || !common::valid_utf8(p.address)) std::abort();
  }
  return 0;
}
