// Fuzz target: the small desktop stores (dns-lists.json,
// detection-overrides.json, flow-resolutions.json, the webhooks envelope)
// and the command argument records, all texts from outside the process. The
// first byte picks the reader. Checks that no text reads out of bounds or
// recurses without limit, and that a store text that reads renders to a text
// that reads again and renders to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_read.h"
#include "common/json_writer.h"
#include "state/command_args.h"
#include "state/desktop_stores.h"

namespace {

using quarnel::common::JsonWriter;

template <typename T, typename Render>
void round_trip(std::string_view text, Render render) {
  auto first = quarnel::common::read_json_record<T>(text);
  if (!first) return;
  JsonWriter once(JsonWriter::Style::pretty);
  render(once, *first);
  auto again = quarnel::common::read_json_record<T>(once.text());
  if (!again) std::abort();
  JsonWriter twice(JsonWriter::Style::pretty);
  render(twice, *again);
  if (twice.text() != once.text()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::state;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      round_trip<OnDiskDnsLists>(text, serialize_dns_lists_file);
      break;
    case 1:
      round_trip<OnDiskDetectionOverrides>(text, serialize_detection_overrides_file);
      break;
    case 2:
      round_trip<FlowResolutionsFile>(text, serialize_flow_resolutions_file);
      break;
    case 3:
      (void)quarnel::common::read_json_record<OnDiskWebhooks>(text);
      break;
    case 4:
      (void)read_command_args<ExplainArgs>("engine_explain", text);
      (void)read_command_args<RegisterFeedArgs>("register_feed", text);
      break;
    default:
      (void)read_command_args<SetAppProfilesArgs>("set_app_profiles", text);
      (void)read_command_args<SaveDetectionOverrideArgs>("save_detection_override", text);
      break;
  }
  return 0;
}
