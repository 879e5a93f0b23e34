// Fuzz target: mcp.json, the local API's switch, port and token, read at
// start-up from the user's data folder (anyone who can write there chooses
// its bytes). Checks that no text reads out of bounds, and that a file that
// reads is written to a text that reads back to the same settings and is
// written to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "monitors/local_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  // The file is read with this cap; larger ones never reach the parser.
  if (size > monitors::kMcpConfigMaxBytes) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = monitors::parse_mcp_config(text);
  if (!config) return 0;
  const std::string written = monitors::format_mcp_config(*config);
  const auto again = monitors::parse_mcp_config(written);
  if (!again || *again != *config || monitors::format_mcp_config(*again) != written) std::abort();
  return 0;
}
