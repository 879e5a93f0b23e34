// The download mark's text over arbitrary stream contents (capped as the
// reader caps it): reading never goes out of bounds, and the answer does not
// depend on whether the lines end in CR LF or LF alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "process/provenance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::process;
  if (size > kZoneIdentifierMaxBytes) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool internet = zone_text_from_internet(text);
  std::string crlf;
  for (const char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  if (zone_text_from_internet(crlf) != internet) std::abort();
  return 0;
}
