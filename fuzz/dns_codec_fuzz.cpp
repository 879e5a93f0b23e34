// The DNS codec on arbitrary bytes: parsing never reads out of bounds or
// loops, and whatever parses survives a round trip through the writer
// unchanged (names, record data, EDNS and the extended response code).
// The receive loop's reading of a query (wire_answer.h) agrees with the
// codec: a query it takes as simple parses to the same single question and
// EDNS presence, and an answer fitted to it parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dns/codec.h"
#include "dns/replies.h"
#include "dns/wire_answer.h"

using namespace quarnel::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)build_servfail_reply(bytes);
  (void)build_truncated_reply(bytes);
  (void)build_formerr_reply(bytes);

  std::uint8_t out[2048];
  (void)classify_query(bytes);
  (void)write_notimp_reply(bytes, out);
  (void)write_truncated_reply(bytes, out);
  const auto view = view_simple_query(bytes);

  auto parsed = parse_message(bytes);
  if (view) {
    if (!parsed || parsed->questions.size() != 1 || parsed->edns.has_value() != view->has_opt) std::abort();
    if (parsed->questions[0].name.wire() != view->name_wire()) std::abort();
    if (static_cast<std::uint16_t>(parsed->questions[0].type) != view->qtype) std::abort();
    // Answered with itself as the stored answer: the fit parses back.
    if (auto stored = make_wire_answer(*parsed)) {
      const std::size_t n = fit_wire_answer(*stored, *view, out);
      if (n == 0) std::abort();
      if (n <= sizeof out && !parse_message(std::span<const std::uint8_t>(out, n))) std::abort();
    }
  }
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
