// Fuzz target: the state file of the simulated interface DNS settings, read
// by the engine's simulator on every command it answers. Checks that no text
// reads out of bounds or recurses without limit, and that a state that reads
// renders to a text that reads to the same state and renders to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "os/interface_dns_sim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::os;
  if (size > kInterfaceDnsStateMaxBytes) return 0;
  auto first = parse_interface_dns_state(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first) return 0;
  const std::string rendered = render_interface_dns_state(*first);
  auto again = parse_interface_dns_state(rendered);
  if (!again || !(*again == *first)) std::abort();
  if (render_interface_dns_state(*again) != rendered) std::abort();
  return 0;
}
