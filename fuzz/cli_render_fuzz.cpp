// The command-line client's rendering of a control-pipe reply over any JSON
// value: the script form reads back as the same value, the table form and
// the health lines never throw or read out of bounds, and the rule walker
// ends after at most one row per element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "render/render.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::render;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;

  const std::string script = render_reply(value, true);
  const auto back = nlohmann::json::parse(script, nullptr, false);
  if (back.is_discarded() || back != value) std::abort();
  (void)render_reply(value, false);

  (void)render_interception_line(value);
  (void)render_narration_line(value);
  (void)render_conservation_line(value);

  for (const auto& rules : {value, value.is_object() && value.contains("rules") ? value["rules"] : nlohmann::json()}) {
    auto rows = format_rule_rows(rules);
    std::size_t n = 0;
    while (rows.next()) {
      if (++n > rules.size()) std::abort();
    }
  }
  return 0;
}
