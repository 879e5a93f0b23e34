#include "monitors/webhooks_forwarder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/ascii.h"
#include "common/log.h"
#include "monitors/forward_batch.h"

namespace quarnel::monitors {
namespace {

struct Destination {
  std::string id;
  std::string url;
  std::string auth_header;
  std::string event_filter;
  std::uint32_t batch_size = 0;
};

std::uint64_t now_ms(const WebhooksForwarderOptions& o) {
  const auto ms = (o.clock ? o.clock : common::system_clock())->wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Whether the operator still wants `dest` fed: present, enabled, and at the
// URL the flush copied (a changed URL is a new destination).
bool still_wanted(const WebhooksForwarderOptions& options, const Destination& dest) {
  auto shell = options.shell->lock();
  if (shell.poisoned()) return false;
  const auto it = shell->webhooks.find(dest.id);
  return it != shell->webhooks.end() && it->second.enabled && it->second.url == dest.url;
}

// While one destination's chunks are posted, looks every 200 ms whether the
// forwarder is stopping or the destination was disabled, removed or moved,
// and then ends the POST in flight: a receiver that never answers would
// otherwise hold every chunk for the request's whole time limit after the
// operator turned it off.
class PostWatch {
 public:
  PostWatch(const WebhooksForwarderOptions& options, const Destination& dest, const common::CancellationToken& token)
      : abort_(std::make_shared<std::atomic<bool>>(false)),
        stopping_(token.on_cancel([abort = abort_] { abort->store(true); })),
        thread_([this, &options, &dest](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any wake;
          std::unique_lock lock(mu);
          for (;;) {
            (void)wake.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
            if (stop.stop_requested() || abort_->load()) return;
            if ((options.net.abort && options.net.abort->load()) || !still_wanted(options, dest)) {
              abort_->store(true);
              return;
            }
          }
        }) {}
  std::shared_ptr<const std::atomic<bool>> abort() const { return abort_; }

 private:
  std::shared_ptr<std::atomic<bool>> abort_;
  common::CancelRegistration stopping_;
  std::jthread thread_;  // last: stopped and joined before the flag goes
};

}  // namespace

bool webhook_event_matches(std::string_view filter, std::string_view verdict) {
  if (filter != "blocks") return true;
  return common::eq_ignore_case(verdict, "block") || common::eq_ignore_case(verdict, "drop");
}

void append_webhook_body(std::string& out, std::span<const wire::WirePacketEvent* const> events) {
  out += '[';
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    wire::serialize_wire_packet_event_without_payload(*events[i], out);
  }
  out += ']';
}

void flush_webhooks_batch(std::span<const wire::SharedPacketEvent> batch, const WebhooksForwarderOptions& options,
                          const common::CancellationToken& token) {
  if (batch.empty() || !options.shell) return;
  std::vector<Destination> destinations;
  {
    auto shell = options.shell->lock();
    if (shell.poisoned()) return;
    for (const auto& [id, c] : shell->webhooks)
      if (c.enabled && !c.url.empty()) destinations.push_back({id, c.url, c.auth_header, c.event_filter, c.batch_size});
  }
  std::vector<const wire::WirePacketEvent*> passing;
  passing.reserve(batch.size());
  std::string body;
  const std::uint64_t channel_full =
      options.switches ? options.switches->webhooks_channel_full.load(std::memory_order_relaxed) : 0;
  for (const auto& dest : destinations) {
    passing.clear();
    for (const auto& event : batch)
      if (webhook_event_matches(dest.event_filter, event->verdict)) passing.push_back(event.get());
    if (passing.empty()) continue;
    const std::size_t chunk = std::clamp<std::size_t>(dest.batch_size, 1, kWebhooksBatchMax);
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
    std::optional<std::string> last_error;
    std::optional<PostWatch> watch;
    ForwardNet net = options.net;
    bool wanted = true;
    for (std::size_t at = 0; at < passing.size(); at += chunk) {
      const auto part = std::span(passing).subspan(at, std::min(chunk, passing.size() - at));
      // A stopping forwarder posts no more, nor does a destination the
      // operator turned off: what is left is counted, not lost.
      if (token.is_cancelled()) {
        failed += part.size();
        last_error = "the forwarder stopped before this chunk was posted";
        continue;
      }
      if (wanted) wanted = still_wanted(options, dest) && !(watch && watch->abort()->load());
      if (!wanted) {
        failed += part.size();
        last_error = "the destination was disabled or changed before this chunk was posted";
        continue;
      }
      if (!watch) {
        watch.emplace(options, dest, token);
        net.abort = watch->abort();
      }
      body.clear();
      append_webhook_body(body, part);
      if (auto posted = post_webhook(dest.url, dest.auth_header, body, net)) {
        sent += part.size();
      } else {
        failed += part.size();
        last_error = std::move(posted.error());
      }
    }
    auto shell = options.shell->lock();
    if (shell.poisoned()) continue;
    auto& stats = shell->webhook_stats[dest.id];
    stats.channel_full = channel_full;
    if (sent > 0) {
      stats.sent = state::saturating_add(stats.sent, sent);
      stats.last_ok = now_ms(options);
    }
    if (failed > 0) stats.dropped = state::saturating_add(stats.dropped, failed);
    if (last_error) {
      stats.last_err = state::cut_error_chars(*last_error, kWebhookErrorChars);
    } else {
      stats.last_err.reset();
    }
  }
}

void run_webhooks_forwarder(common::Receiver<wire::SharedPacketEvent> rx, const WebhooksForwarderOptions& options,
                            const common::CancellationToken& token) {
  LOG_INFO(kWebhooksLogTarget, "forwarder thread starting (JSON POST, 2s flush)");
  // A stop aborts the POST in flight: a receiver that never answers must
  // not hold the shutdown for the request's whole time limit.
  auto abort = std::make_shared<std::atomic<bool>>(false);
  const auto stopping = token.on_cancel([abort] { abort->store(true); });
  WebhooksForwarderOptions own = options;
  own.net.abort = abort;
  ForwardBatchLoop loop;
  loop.idle_flush = options.idle_flush;
  loop.reserve = kWebhooksBatchMax;
  loop.full = [](std::size_t size) { return size >= kWebhooksBatchMax; };
  loop.flush = [&](ForwardBatch batch) { flush_webhooks_batch(batch, own, token); };
  // A flush under a cancelled token posts nothing and counts every chunk
  // of every destination as dropped.
  common::CancellationToken stopped;
  stopped.cancel();
  loop.drop = [&](ForwardBatch batch) { flush_webhooks_batch(batch, own, stopped); };
  run_forward_batch_loop(rx, loop, token);
}

}  // namespace quarnel::monitors
