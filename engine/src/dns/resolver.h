// The two interfaces the DNS protection is built around.
//
// `DnsResolver` is one step of the resolver chain (block lists, hot swap,
// upstream registry, the lite proxy's own resolver): it turns a query message
// into an answer message or an error. `DnsQueryHandler` is what the server's
// listeners call with raw query bytes. Both are shared by reference counting
// and called from many query tasks at once.
//
// Operations are Asio coroutines. A caller abandons one by cancelling it
// (terminal cancellation through the awaiting coroutine's cancellation slot),
// and an implementation must then stop its work and release what it holds:
// this is how the handler's 3-second budget reaches every upstream exchange
// beneath it. Operations are awaited on a strand (or a single-threaded
// executor): implementations may spawn child operations on the awaiting
// executor and share plain state with them without locks. `Task` is only
// named here (common/task.h): Asio stays in the .cpp files that run it.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "common/task.h"
#include "dns/message.h"

namespace quarnel::dns {

template <typename T>
using Task = common::Task<T>;

class DnsResolver {
 public:
  virtual ~DnsResolver() = default;
  virtual Task<common::Result<Message>> resolve(Message query) = 0;
  // Ends the resolver's own threads for good (see UpstreamProvider::close),
  // for an engine that stops while others still hold the resolver. Closing
  // twice is harmless. No thread: nothing to do.
  virtual void close() {}
};

class DnsQueryHandler {
 public:
  virtual ~DnsQueryHandler() = default;
  // `query` must stay valid until the operation completes.
  virtual Task<common::Result<Bytes>> handle(std::span<const std::uint8_t> query) = 0;
};

}  // namespace quarnel::dns
