// Every payload extractor on arbitrary bytes: the first byte picks the
// application protocol whose extractors run (through the same dispatch the
// classifier uses), the rest is the payload. Nothing may read out of bounds,
// and every text stored must be valid UTF-8, since the fields travel into
// JSON records and rule matching.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/utf8.h"
#include "protocol/content_summary.h"
#include "protocol/extractor_dispatch.h"
#include "protocol/messaging_extractors.h"
#include "protocol/session_extractors.h"

using namespace quarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto l7 = static_cast<config::L7Protocol>(data[0] % 107);
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  core::FlowMetadata meta;
  protocol::apply_udp_extractors(meta, l7, payload);
  protocol::store_payload_preview(meta, payload);
  protocol::store_content_summary(meta, payload, l7);
  if (auto banner = protocol::ssh_banner_line(payload)) meta.set_ssh_banner(*banner);
  if (auto cookie = protocol::rdp_cookie_value(payload)) meta.set_rdp_cookie(*cookie);
  for (std::size_t i = 0; i < core::kMetaTextCount; ++i) {
    auto text = meta.texts.get(static_cast<core::MetaText>(i));
    if (text && !common::valid_utf8(*text)) std::abort();
  }
  return 0;
}
