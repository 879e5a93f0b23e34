#include "shell/ui_host/events.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/ui_host/connection_io.h"
#include "shell/ui_host/routing.h"

namespace quarnel::shell {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPacketEventName = "packet-event";
constexpr auto kKeepAliveEvery = 15s;

}  // namespace

bool EventStreamQueue::push(UiEvent event) {
  auto queue = queue_.lock();
  const bool was_empty = queue->empty();
  if (queue->size() >= capacity_ && !queue->empty()) {
    auto victim = std::ranges::find(*queue, kPacketEventName, &UiEvent::name);
    if (victim == queue->end()) victim = queue->begin();
    queue->erase(victim);
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  queue->push_back(std::move(event));
  return was_empty;
}

std::vector<UiEvent> EventStreamQueue::take_all() { return take_front(SIZE_MAX); }

std::vector<UiEvent> EventStreamQueue::take_front(std::size_t max) {
  auto queue = queue_.lock();
  const auto end = queue->begin() + static_cast<std::ptrdiff_t>(std::min(max, queue->size()));
  std::vector<UiEvent> out(std::make_move_iterator(queue->begin()), std::make_move_iterator(end));
  queue->erase(queue->begin(), end);
  return out;
}

std::size_t EventStreamQueue::size() const { return queue_.lock()->size(); }

void append_sse(std::string& out, const UiEvent& e) {
  out += "event: ";
  for (const char c : e.name) out += (c == '\n' || c == '\r') ? ' ' : c;
  out += '\n';
  std::size_t start = 0;
  for (;;) {
    const auto nl = e.payload.find_first_of("\r\n", start);
    out += "data: ";
    out.append(e.payload, start, nl == std::string::npos ? std::string::npos : nl - start);
    out += '\n';
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  out += '\n';
}

struct UiEventStreams::Slot {
  Slot(asio::any_io_executor ex, std::size_t capacity) : queue(capacity), wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  EventStreamQueue queue;
  asio::steady_timer wake;  // cancelled to wake the writer
};

UiEventStreams::UiEventStreams(EventHub& hub, asio::io_context& io, std::size_t max_streams, std::size_t queue)
    : hub_(hub), io_(io), max_streams_(max_streams), queue_(queue) {}

asio::awaitable<void> UiEventStreams::serve(boost::beast::tcp_stream& stream, const UiRequest& req,
                                            std::chrono::milliseconds stall, WriteProgress* progress,
                                            const std::atomic<bool>& stopping) {
  std::shared_ptr<Slot> slot;
  {
    auto open = streams_.lock();
    if (open->size() < max_streams_) {
      slot = std::make_shared<Slot>(stream.get_executor(), queue_);
      open->push_back(slot);
    }
  }
  if (!slot) {
    UiResponse early = ui_refusal(req, false, http::status::service_unavailable, "too many event streams");
    (void)co_await send_ui_answer(stream, early, stall, progress);
    co_return;
  }

  // The head alone: no length, the stream runs until the connection ends.
  UiResponse head{http::status::ok, req.version()};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-store");
  head.keep_alive(false);
  boost::beast::error_code ec = co_await send_ui_answer(stream, head, stall, progress);
  std::string out;
  const std::uint64_t hub_dropped_at_open = hub_.dropped();
  std::uint64_t lost_reported = 0;
  while (!ec && !stopping.load()) {
    // Events queued while the last write was under way woke nobody (the
    // timer was not waiting then): send them without waiting.
    if (slot->queue.size() == 0) {
      // No read or write is pending meanwhile: nothing to time out.
      stream.expires_never();
      slot->wake.expires_after(kKeepAliveEvery);
      (void)co_await slot->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (stopping.load()) break;
    out.clear();
    for (const auto& e : slot->queue.take_all()) append_sse(out, e);
    if (const std::uint64_t lost = slot->queue.dropped() + (hub_.dropped() - hub_dropped_at_open); lost != lost_reported) {
      lost_reported = lost;
      append_sse(out, UiEvent{std::string(kUiStreamDroppedEvent), fmt::format("{{\"dropped\":{}}}", lost)});
    }
    if (out.empty()) out = ": keep-alive\n\n";
    // Built before the co_await: g++ 12 cannot keep a braced list's array
    // in a coroutine's frame.
    std::vector<asio::const_buffer> pieces;
    pieces.push_back(asio::buffer(out));
    ec = co_await write_progressing(stream, std::move(pieces), stall, progress);
  }
  auto open = streams_.lock();
  dropped_closed_.fetch_add(slot->queue.dropped());
  open->remove(slot);
}

void UiEventStreams::fan_out(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto event = hub_.pop(200ms);
    if (!event) continue;
    auto open = streams_.lock();
    for (const auto& slot : *open) {
      if (slot->queue.push(*event)) asio::post(io_, [slot] { slot->wake.cancel(); });
    }
  }
}

void UiEventStreams::wake_all() {
  auto open = streams_.lock();
  for (const auto& slot : *open) slot->wake.cancel();
}

std::uint64_t UiEventStreams::dropped() const {
  auto open = streams_.lock();
  std::uint64_t n = dropped_closed_.load();
  for (const auto& s : *open) n += s->queue.dropped();
  return n;
}

std::size_t UiEventStreams::open() const { return streams_.lock()->size(); }

}  // namespace quarnel::shell
