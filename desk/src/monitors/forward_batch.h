// The collecting loop both forwarders share: wait for the next event at
// most `idle_flush`, append it, flush when the caller says the batch is full
// or when the channel has been quiet for `idle_flush` (the timer restarts
// with every event, so under steady traffic only the size flushes). It ends
// when the channel closes or the token is cancelled; a batch gathered and
// not yet flushed, with every event still queued in the channel (whose
// receiving end is then closed), is handed to `drop`, so the statistics
// count it.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <vector>

#include "common/cancel.h"
#include "common/channel.h"
#include "wire/packet_event.h"

namespace quarnel::monitors {

using ForwardBatch = std::span<const wire::SharedPacketEvent>;

struct ForwardBatchLoop {
  std::chrono::milliseconds idle_flush{2000};
  std::size_t reserve = 256;
  // Called for every event received, before it is appended.
  std::function<void()> on_event;
  // Whether a batch of this many events is flushed now.
  std::function<bool(std::size_t size)> full;
  std::function<void(ForwardBatch)> flush;
  // Called once at the end with the events gathered or queued and never
  // flushed (never with none): they are counted as dropped, not lost in
  // silence.
  std::function<void(ForwardBatch)> drop;
};

void run_forward_batch_loop(common::Receiver<wire::SharedPacketEvent>& rx, const ForwardBatchLoop& loop,
                            const common::CancellationToken& token);

}  // namespace quarnel::monitors
