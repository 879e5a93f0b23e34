// Fuzz target: the engine's own records through TOML: config.toml into the
// engine configuration and rules.toml into the rule list, with the parse
// report masking that runs on every refused configuration. Checks that no
// input reads out of bounds or recurses without limit; that a masked report
// keeps the report's lines (it replaces characters, never adds or drops a
// line); and that a rule list that
// reads writes to a text that reads back to the same list and writes to the
// same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/engine_config.h"
#include "config/rules_toml_reader.h"
#include "config/rules_toml_writer.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t lines(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto cfg = read_engine_config_toml(text); !cfg) {
    const std::string& report = cfg.error().message;
    const std::string masked = mask_secrets_in_report(report);
    check(lines(masked) == lines(report));
    check(mask_secrets_in_report(masked) == masked);
  }

  if (auto rules = read_rules_toml(text)) {
    auto written = render_rules_toml(*rules);
    if (written) {
      auto again = read_rules_toml(*written);
      check(again && *again == *rules);
      auto rewritten = render_rules_toml(*again);
      check(rewritten && *rewritten == *written);
    }
  }
  return 0;
}
