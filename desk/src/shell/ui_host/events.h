// The headless UI host's event streams: /__events as server-sent events fed
// from the event hub.
//
// At most a few streams are open at once, each with a bounded queue that
// drops its oldest "packet-event" first when the reader falls behind, and
// keeps the order of what it sends. A stream is written only as fast as its
// reader takes it (the write is awaited), so a page that cannot keep up
// slows its stream instead of its own input, and the events it loses are
// counted to it (kUiStreamDroppedEvent). A reader that takes nothing for
// the send stall is cut, as any other answer's reader.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "common/poison_lock.h"
#include "shell/app_host.h"
#include "shell/ui_host/connection_io.h"
#include "shell/ui_host/http_frame.h"

namespace quarnel::shell {

// Sent on an event stream after the events of a write whenever the count of
// events lost to it (dropped by its queue or by the hub while it was open)
// has grown: {"dropped": <total>}. The page shows the count.
inline constexpr std::string_view kUiStreamDroppedEvent = "quarnel-stream-dropped";

// A bounded queue of events for one stream: when full, the oldest
// "packet-event" goes first (the oldest event of any kind when none is
// queued); order is kept. Thread-safe.
class EventStreamQueue {
 public:
  explicit EventStreamQueue(std::size_t capacity) : capacity_(capacity) {}
  // Returns true when the queue was empty before (the reader may be asleep).
  bool push(UiEvent event);
  std::vector<UiEvent> take_all();
  // The oldest `max` events at most, in order.
  std::vector<UiEvent> take_front(std::size_t max);
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable common::PoisonMutex<std::deque<UiEvent>> queue_;
  std::atomic<std::uint64_t> dropped_{0};
};

// One event as server-sent-event text; a line break inside a payload starts
// another data line, so no payload can end the block early.
void append_sse(std::string& out, const UiEvent& e);

class UiEventStreams {
 public:
  UiEventStreams(EventHub& hub, boost::asio::io_context& io, std::size_t max_streams, std::size_t queue);

  // Serves one stream whose head was admitted (secret and origin checked)
  // until the connection ends, its reader stalls or the host stops.
  boost::asio::awaitable<void> serve(boost::beast::tcp_stream& stream, const UiRequest& req,
                                     std::chrono::milliseconds stall, WriteProgress* progress,
                                     const std::atomic<bool>& stopping);
  // Moves events from the hub to the open streams (the thread "ui-events").
  void fan_out(std::stop_token stop);
  // Wakes every stream (on the io thread), so each sees the host stopping.
  void wake_all();

  std::uint64_t dropped() const;
  std::size_t open() const;

 private:
  struct Slot;
  EventHub& hub_;
  boost::asio::io_context& io_;
  const std::size_t max_streams_;
  const std::size_t queue_;
  std::atomic<std::uint64_t> dropped_closed_{0};
  mutable common::PoisonMutex<std::list<std::shared_ptr<Slot>>> streams_;
};

}  // namespace quarnel::shell
