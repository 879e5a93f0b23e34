// Fuzz target: the desktop stores whose bytes anyone with write access to the
// data directory could change — settings.json and rules.sidecar.json. The
// first byte picks the reader. Checks that no text reads out of bounds or
// recurses without limit, and that a text that reads renders to one that
// reads to the same record and renders to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "state/engine_settings.h"
#include "state/rule_store.h"

namespace {

template <typename Parse, typename Render>
void round_trip(std::string_view text, Parse parse, Render render) {
  auto first = parse(text);
  if (!first) return;
  const std::string rendered = render(*first);
  auto again = parse(rendered);
  if (!again || !(*again == *first)) std::abort();
  if (render(*again) != rendered) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::state;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    round_trip(text, parse_on_disk_settings, render_on_disk_settings);
  else
    round_trip(text, parse_rule_sidecar, render_rule_sidecar);
  return 0;
}
