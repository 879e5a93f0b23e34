// Fuzz target (json_fuzz): arbitrary bytes into the JSON cursor and the profiles.json
// reader. Checks that no input reads out of bounds, recurses without limit
// or hangs; that every refusal carries a place inside the document; and that
// a profile list that reads writes back to a text that reads to the same list
// and writes to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_read.h"
#include "common/json_reader.h"
#include "config/app_profile_json.h"

namespace {

void check_place(std::string_view text, const quarnel::common::JsonError& e) {
  if (e.message.empty() || e.position.line == 0 || e.position.offset > text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  common::JsonReader reader(text);
  auto st = reader.skip_value();
  if (st) st = reader.finish();
  if (!st) check_place(text, st.error());

  auto profiles = config::read_app_profile_list_json(text);
  if (profiles) {
    const std::string written = config::write_app_profiles_json(*profiles);
    auto again = config::read_app_profile_list_json(written);
    if (!again || *again != *profiles) std::abort();
    if (config::write_app_profiles_json(*again) != written) std::abort();
  } else if (profiles.error().message.find(" at line ") == std::string::npos) {
    std::abort();
  }

  common::JsonReader l7(text);
  (void)config::read_optional_l7_protocol_json(l7);
  return 0;
}
