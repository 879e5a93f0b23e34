// Fuzz target: the router-advertisement baselines file, read once per
// process from the data directory, and the simulated network list's demo
// file. Checks that no text reads out of bounds or recurses without limit,
// and that baselines that read render to a text that reads to the same
// baselines and renders to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "monitors/ra_baselines.h"
#include "os/network_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size <= os::kNetworkListMaxBytes) (void)os::parse_network_list(text);
  if (size > monitors::kRaBaselinesMaxBytes) return 0;
  auto first = monitors::parse_ra_baselines(text);
  if (!first) return 0;
  const std::string rendered = monitors::render_ra_baselines(*first);
  auto again = monitors::parse_ra_baselines(rendered);
  if (!again || monitors::render_ra_baselines(*again) != rendered) std::abort();
  return 0;
}
