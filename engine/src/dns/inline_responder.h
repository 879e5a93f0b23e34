// InlineResponder: answers that the server's receive loop makes itself,
// before the response cache and without leaving the loop.
//
// The block lists plug in here: a blocked name gets its NXDOMAIN straight
// from the loop (written from the query's own bytes), an allow-listed or
// unlisted one passes on to the cache. The order matters for correctness, not
// only speed: whenever the resolver chain applies block lists, they must be
// checked here as well, or a name cached before it was blocked would still be
// answered from the cache. An implementation runs on every receive thread at
// once, so it must not block, allocate or take a lock that a writer holds for
// long (atomically swapped, immutable sets are the intended shape).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dns/wire_answer.h"

namespace quarnel::dns {

class InlineResponder {
 public:
  enum class Verdict {
    Pass,      // not this responder's: go on to the cache
    Answered,  // `out` holds the reply, `length` bytes; its RCODE goes to the query log
    Resolve,   // must go through the resolver chain: skip the cache
  };
  virtual ~InlineResponder() = default;
  // `out` holds at least 512 bytes.
  virtual Verdict answer_inline(const QueryView& query, std::span<std::uint8_t> out, std::size_t& length) noexcept = 0;
};

}  // namespace quarnel::dns
