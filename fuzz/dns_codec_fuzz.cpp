// The DNS codec on arbitrary bytes: parsing never reads out of bounds or
// loops, and whatever parses survives a round trip through the writer
// unchanged (names, record data, EDNS and the extended response code).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dns/codec.h"
#include "dns/replies.h"

using namespace quarnel::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)build_servfail_reply(bytes);
  (void)build_truncated_reply(bytes);
  (void)build_formerr_reply(bytes);

  auto parsed = parse_message(bytes);
  if (!parsed) return 0;
  for (const auto& q : parsed->questions) {
    auto again = Name::from_text(q.name.to_text());
    if (!again || !(*again == q.name)) std::abort();
  }
  auto written = serialize_message(*parsed);
  if (!written) return 0;  // e.g. grew past 65,535 bytes once decompressed
  auto reparsed = parse_message(*written);
  if (!reparsed || !(*reparsed == *parsed)) std::abort();
  return 0;
}
