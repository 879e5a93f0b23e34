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
//
// The loop asks through a `Session`, one per receive thread, opened when the
// thread starts and told when each batch of queries begins and ends. A
// responder whose state is shared takes it once per batch there rather than
// once per query: taking a swapped set writes the set's cell, and a write
// per query to a line every receive thread writes costs more than the
// lookup. The session lets go at the end of the batch, so a thread waiting
// for datagrams holds nothing, and a set swapped in during a batch is used
// from the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
  // `out` holds at least 512 bytes. It may be the query's own buffer, from
  // the query's first byte on (the receive loop sends each reply from the
  // buffer its query came in): read what the reply needs of the query before
  // writing over it, and leave it as it was unless the verdict is Answered.
  virtual Verdict answer_inline(const QueryView& query, std::span<std::uint8_t> out, std::size_t& length) noexcept = 0;

  // One receive thread's way in; used by that thread alone.
  class Session {
   public:
    virtual ~Session() = default;
    virtual void begin_batch() noexcept {}
    virtual void end_batch() noexcept {}
    // Between begin_batch and end_batch only; as the responder's `answer_inline`.
    virtual Verdict answer_inline(const QueryView& query, std::span<std::uint8_t> out, std::size_t& length) noexcept = 0;
  };
  // The default session asks `answer_inline` of the responder per query.
  virtual std::unique_ptr<Session> open_session();
};

}  // namespace quarnel::dns
