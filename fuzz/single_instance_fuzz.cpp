// The hand-over message a second launch sends the running instance over its
// socket: NUL-separated arguments, of which the "quarnel:" links within the
// argument and byte limits are kept. The first two bytes pick the limits
// (zero: the defaults), the rest is the message as read. Every link kept
// starts with "quarnel:", holds no NUL, and stands in the message in order
// with its terminating NUL inside the byte limit; no more links than the
// argument limit are kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::shell;
  if (size < 2) return 0;
  SingleInstanceLimits limits;
  if (data[0] != 0) limits.max_args = data[0] % 40;
  if (data[1] != 0) limits.max_bytes = std::size_t{data[1]} * 16;
  // The instance reads one byte past the cap, so a longer message is known cut.
  const std::string_view raw(reinterpret_cast<const char*>(data + 2), std::min(size - 2, limits.max_bytes + 1));
  const auto links = forwarded_links(raw, limits);
  if (links.size() > limits.max_args) std::abort();
  const std::string_view within = raw.substr(0, std::min(raw.size(), limits.max_bytes));
  std::size_t at = 0;
  for (const std::string& link : links) {
    if (!link.starts_with("quarnel:") || link.find('\0') != std::string::npos) std::abort();
    // Each link is a whole argument: it starts the message or follows a NUL
    // (the same bytes may also end a longer argument before it).
    const std::string whole = link + '\0';
    std::size_t found = within.find(whole, at);
    while (found != std::string_view::npos && found != 0 && within[found - 1] != '\0')
      found = within.find(whole, found + 1);
    if (found == std::string_view::npos) std::abort();
    at = found + whole.size();
  }
  return 0;
}
