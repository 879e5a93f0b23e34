// Fuzz target: GUID texts of the filtering platform's keys, as they come
// from the sublayer and filter records the engine reads back. Checks that no
// text reads out of bounds, that a text that reads is the canonical form in
// some letter case, and that the canonical form reads back to the same key.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "os/wfp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quarnel::os::WfpGuid;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto guid = WfpGuid::parse(text);
  if (!guid) return 0;
  const std::string canonical = guid->text();
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered != canonical) std::abort();
  auto back = WfpGuid::parse(canonical);
  if (!back || !(*back == *guid)) std::abort();
  if (guid->is_zero() != (canonical == "{00000000-0000-0000-0000-000000000000}")) std::abort();
  return 0;
}
