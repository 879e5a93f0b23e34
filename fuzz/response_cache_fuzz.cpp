// The response cache over an arbitrary upstream answer and an arbitrary
// query: the answer is stored under its first question, then the query is
// looked up both ways the server has. Checks that storing and the inline
// fit never read out of bounds, and that the receive loop's inline hit is
// byte for byte the stored answer fitted to the query, and hits exactly when
// that fit succeeds.
//
// Input: two bytes (big-endian) giving the answer's length, the answer, and
// the query in the rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "common/clock.h"
#include "dns/codec.h"
#include "dns/response_cache.h"
#include "dns/wire_answer.h"

using namespace quarnel;
using namespace quarnel::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t answer_size = std::min<std::size_t>((std::size_t{data[0]} << 8) | data[1], size - 2);
  const std::span<const std::uint8_t> answer_bytes(data + 2, answer_size);
  const std::span<const std::uint8_t> query(data + 2 + answer_size, size - 2 - answer_size);

  auto answer = parse_message(answer_bytes);
  if (!answer || answer->questions.empty()) return 0;
  const Question& question = answer->questions.front();

  auto clock = std::make_shared<common::ManualClock>();
  ResponseCache cache(clock, 4);
  cache.response_cache_insert(question.name, question.type, *answer);
  const bool kept = answer->header.rcode == ResponseCode::NoError || answer->header.rcode == ResponseCode::NXDomain;
  if (cache.entry_count() != (kept ? 1u : 0u)) std::abort();

  const auto view = view_simple_query(query);
  if (!view) return 0;

  // The query's own buffer as the output, as the receive loop has it, and a
  // separate one: both give the same reply.
  static std::uint8_t inline_out[4096];
  static std::uint8_t expected_out[4096];
  const auto hit = cache.answer_inline(*view, cache.now_ns(), inline_out);

  const auto stored = cache.response_cache_get(question.name, question.type);
  if (stored.has_value() != kept) std::abort();
  std::size_t expected = 0;
  if (stored) {
    if (auto wire = make_wire_answer(*stored)) expected = fit_wire_answer(*wire, *view, expected_out);
  }
  if (hit.has_value() != (expected != 0)) std::abort();
  if (!hit) return 0;
  if (hit->size != expected || hit->rcode != stored->header.rcode) std::abort();
  if (expected <= sizeof inline_out && std::memcmp(inline_out, expected_out, expected) != 0) std::abort();
  // A fitted reply parses and carries the query's ID.
  if (expected <= sizeof inline_out) {
    auto reply = parse_message(std::span<const std::uint8_t>(inline_out, expected));
    if (!reply || reply->header.id != view->id()) std::abort();
  }

  // Once expired, the inline path lets the query through to the handler.
  clock->advance(std::chrono::seconds(ResponseCache::kTtlCeilingSecs + 1));
  if (cache.answer_inline(*view, cache.now_ns(), inline_out)) std::abort();
  return 0;
}
